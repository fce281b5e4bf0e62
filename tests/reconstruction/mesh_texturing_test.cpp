#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <lodepng.h>
#include <murvex/camera.hpp>
#include <opencv2/core.hpp>

#include "box_scene.hpp"
#include "caller_bitmap.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "util/bitmap.hpp"

namespace {

// A checkerboard of 0.2 m squares on the plane z = 0, seen from above.
constexpr float kSquare = 0.2f;
constexpr std::array<std::uint8_t, 3> kLight = {230, 200, 40};
constexpr std::array<std::uint8_t, 3> kDark = {30, 60, 200};
constexpr float kPlaneHalf = 1.5f;

std::array<std::uint8_t, 3> checkerColor(float x, float y) {
    const int parity = static_cast<int>(std::floor(x / kSquare)) + static_cast<int>(std::floor(y / kSquare));
    return parity % 2 == 0 ? kLight : kDark;
}

// Distance of (x, y) to the nearest line between squares.
float checkerEdgeDistance(float x, float y) {
    auto edge = [](float c) {
        const float f = c / kSquare - std::floor(c / kSquare);
        return std::min(f, 1.0f - f) * kSquare;
    };
    return std::min(edge(x), edge(y));
}

struct PlaneView {
    Eigen::Matrix3f rotation;
    Eigen::Vector3f position;

    // Camera x right, y down, z forward.
    PlaneView(const Eigen::Vector3f &position, const Eigen::Vector3f &target) : position(position) {
        const Eigen::Vector3f forward = (target - position).normalized();
        const Eigen::Vector3f right = forward.cross(Eigen::Vector3f::UnitY()).normalized();
        const Eigen::Vector3f down = forward.cross(right);
        rotation << right, down, forward;
    }

    // World point of the plane seen through camera ray (x, y, 1), or none.
    bool hit(const Eigen::Vector3f &ray, Eigen::Vector3f &world) const {
        const Eigen::Vector3f d = rotation * ray;
        if (d[2] >= 0.0f) return false;
        world = position - position[2] / d[2] * d;
        return std::abs(world[0]) <= kPlaneHalf && std::abs(world[1]) <= kPlaneHalf;
    }
};

// Depth cloud of 64 x 48 points and a colour image of width x height pixels from one place; the
// colour camera sits at the depth camera, its view narrowed by `zoom`.
reconstruction::JobKeyFrame planeKeyFrame(
    std::int64_t id, const PlaneView &view, int width, int height, int channels = 3, float zoom = 1.0f) {
    auto cloud = std::make_shared<box_scene::TestPointCloud>();
    constexpr int kDepthWidth = 64;
    constexpr int kDepthHeight = 48;
    const float depthFocal = 0.78f * kDepthWidth;
    Eigen::Vector3f world;
    for (int y = 0; y < kDepthHeight; ++y) {
        for (int x = 0; x < kDepthWidth; ++x) {
            const Eigen::Vector3f ray(
                (x + 0.5f - kDepthWidth / 2.0f) / depthFocal, (y + 0.5f - kDepthHeight / 2.0f) / depthFocal, 1.0f);
            if (!view.hit(ray, world)) continue;
            cloud->add(view.rotation.transpose() * (world - view.position),
                view.rotation.transpose() * Eigen::Vector3f::UnitZ(), {128, 128, 128});
        }
    }
    const float focal = zoom * 0.78f * width;
    cv::Mat pixels(height, width, CV_8UC(channels), cv::Scalar::all(0));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Eigen::Vector3f ray((x + 0.5f - width / 2.0f) / focal, (y + 0.5f - height / 2.0f) / focal, 1.0f);
            if (!view.hit(ray, world)) continue;
            const auto rgb = checkerColor(world[0], world[1]);
            for (int c = 0; c < std::min(channels, 3); ++c) pixels.ptr<std::uint8_t>(y)[x * channels + c] = rgb[c];
        }
    }
    auto bitmap = util::Bitmap::createLike(pixels);
    pixels.copyTo(bitmap->getMat());

    murvex::Matrix3d k{};
    k[0][0] = focal;
    k[1][1] = focal;
    k[0][2] = width / 2.0;
    k[1][2] = height / 2.0;
    k[2][2] = 1.0;
    const Eigen::Quaterniond q(view.rotation.cast<double>());
    auto primary = std::make_shared<murvex::mapping::Frame>();
    primary->cameraPose.pose.position = {view.position[0], view.position[1], view.position[2]};
    primary->cameraPose.pose.orientation = {q.x(), q.y(), q.z(), q.w()};
    auto rgb = std::make_shared<murvex::mapping::Frame>(*primary);
    rgb->cameraPose.camera = murvex::Camera::buildPinhole(k, width, height);
    rgb->image = std::move(bitmap);
    auto frameSet = std::make_shared<box_scene::TestFrameSet>();
    frameSet->primaryFrame = primary;
    frameSet->rgbFrame = rgb;
    reconstruction::JobKeyFrame job;
    job.keyFrame.id = id;
    job.keyFrame.frameSet = frameSet;
    job.keyFrame.pointCloud = cloud;
    job.rgbFrame = rgb;
    return job;
}

std::vector<reconstruction::JobKeyFrame> planeJob(std::int64_t firstId, int width, int height, float zoom = 1.0f) {
    std::vector<reconstruction::JobKeyFrame> job;
    const std::array<Eigen::Vector3f, 4> places = {Eigen::Vector3f(-0.3f, -0.2f, 1.4f), Eigen::Vector3f(0.3f, -0.2f, 1.5f),
        Eigen::Vector3f(0.3f, 0.3f, 1.4f), Eigen::Vector3f(-0.2f, 0.3f, 1.6f)};
    for (std::size_t i = 0; i < places.size(); ++i) {
        const Eigen::Vector3f target(0.2f * places[i][0], 0.2f * places[i][1], 0.0f);
        job.push_back(
            planeKeyFrame(firstId + static_cast<std::int64_t>(i), PlaneView(places[i], target), width, height, 3, zoom));
    }
    return job;
}

struct TexturingFixture : ::testing::Test {
    void SetUp() override {
        parameters.slam.reconstructionTexturing = true;
        // Four 160 x 120 slots per side.
        parameters.slam.reconstructionTextureSize = 640;
        folder = ::testing::TempDir() + "mesh_texturing_" + std::to_string(::getpid()) + "/";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Writes the mesh and checks, through the PNG, that every face well inside a square shows
    // that square's colour. Returns the number of faces checked.
    int checkTexturedPlane(const reconstruction::Mesh &mesh, const std::string &stem, float within = 0.6f) {
        EXPECT_TRUE(mesh.writeObj(folder + stem + ".obj"));
        EXPECT_TRUE(std::ifstream(folder + stem + ".mtl").good());
        std::vector<unsigned char> png;
        unsigned width = 0;
        unsigned height = 0;
        EXPECT_EQ(lodepng::decode(png, width, height, folder + stem + "_1.png", LCT_RGB, 8), 0u);
        EXPECT_EQ(width, static_cast<unsigned>(mesh.textures.at(1).cols));
        EXPECT_EQ(mesh.faceTexCoords.size(), mesh.faces.size());
        int checked = 0;
        for (std::size_t f = 0; f < mesh.faces.size() && !png.empty(); ++f) {
            EXPECT_EQ(mesh.faceTextureIds[f], 1);
            Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
            Eigen::Vector2f uv = Eigen::Vector2f::Zero();
            for (int k = 0; k < 3; ++k) {
                centroid += mesh.vertices[mesh.faces[f][k]] / 3.0f;
                uv += mesh.texCoords[mesh.faceTexCoords[f][k]] / 3.0f;
            }
            // Faces near the edges of the squares or of the seen plane mix colours.
            if (checkerEdgeDistance(centroid[0], centroid[1]) < 0.05f || centroid.head<2>().cwiseAbs().maxCoeff() > within) {
                continue;
            }
            const int x = static_cast<int>(uv[0] * static_cast<float>(width));
            const int y = static_cast<int>((1.0f - uv[1]) * static_cast<float>(height));
            const unsigned char *pixel = &png[3 * (static_cast<std::size_t>(y) * width + x)];
            const auto expected = checkerColor(centroid[0], centroid[1]);
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(pixel[c], expected[c], kColorTolerance) << "face " << f << " at " << centroid.transpose();
            }
            ++checked;
        }
        return checked;
    }

    // The mesh lies within about a centimetre of the plane, a colour pixel covers about 1.5 cm,
    // and resizing or blending mixes only neighbouring pixels: 5 cm inside a square the colour is
    // the square's up to rounding of the blend weights.
    static constexpr int kColorTolerance = 12;
    odometry::Parameters parameters;
    std::string folder;
};

using MeshTexturing = TexturingFixture;

TEST_F(MeshTexturing, TexturedPlaneShowsTheKeyFrameColours) {
    auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    reconstruction->reconstruct(planeJob(1, 160, 120), mesh);
    ASSERT_GT(mesh.faces.size(), 200u);
    ASSERT_EQ(mesh.textures.size(), 2u);
    EXPECT_TRUE(mesh.textures[0].empty());
    EXPECT_EQ(mesh.textures[1].size(), cv::Size(640, 480));
    EXPECT_GT(checkTexturedPlane(mesh, "first"), 100);
    const std::string obj = [&] {
        std::ifstream in(folder + "first.obj");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_NE(obj.find("mtllib first.mtl\n"), std::string::npos);
    EXPECT_NE(obj.find("usemtl texture1\n"), std::string::npos);

    // New key frames with larger images are resized into the slots of the first size.
    reconstruction->reconstruct(planeJob(11, 240, 180), mesh);
    EXPECT_EQ(mesh.textures.at(1).size(), cv::Size(640, 480));
    EXPECT_GT(checkTexturedPlane(mesh, "second"), 100);
}

// Key frames whose colour pictures count how often the renderer took them.
struct CountedKeyFrames {
    std::map<std::int64_t, reconstruction::JobKeyFrame> keyFrames;
    std::map<std::int64_t, std::shared_ptr<const box_scene::CallerBitmap>> pictures;

    void add(std::int64_t id, const Eigen::Vector3f &place, float zoom = 1.0f) {
        reconstruction::JobKeyFrame job = planeKeyFrame(id, PlaneView(place, Eigen::Vector3f(0, 0, 0)), 160, 120, 3, zoom);
        auto picture = std::make_shared<box_scene::CallerBitmap>(
            dynamic_cast<const util::Bitmap &>(*job.rgbFrame->image).getMat(), murvex::ColorFormat::RGB);
        auto rgb = std::make_shared<murvex::mapping::Frame>(*job.rgbFrame);
        rgb->image = picture;
        job.rgbFrame = rgb;
        keyFrames[id] = job;
        pictures[id] = picture;
    }
    std::vector<reconstruction::JobKeyFrame> job(const std::vector<std::int64_t> &ids) const {
        std::vector<reconstruction::JobKeyFrame> out;
        for (std::int64_t id : ids) out.push_back(keyFrames.at(id));
        return out;
    }
    std::map<std::int64_t, int> reads() const {
        std::map<std::int64_t, int> out;
        for (const auto &entry : pictures) out[entry.first] = entry.second->reads;
        return out;
    }
};

// The renderer keeps the pictures of the latest job's key frames that the image budget leaves;
// a released picture is taken again by the next job that holds its key frame.
TEST_F(MeshTexturing, PicturesFollowTheKeyFramesOfTheLatestJobAndTheImageBudget) {
    CountedKeyFrames scene;
    scene.add(1, {-0.3f, -0.2f, 1.4f});
    // Far above, through a narrow view: the best view of hardly any face, so the picture the
    // budget (half of three key frames, rounded down) releases.
    scene.add(2, {0.0f, 0.0f, 3.0f}, 3.0f);
    scene.add(3, {0.3f, 0.3f, 1.4f});
    scene.add(4, {-0.2f, 0.3f, 1.6f});
    auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    struct Job {
        std::vector<std::int64_t> ids;
        std::map<std::int64_t, int> reads; // pictures taken during the job
    };
    int round = 0;
    for (const Job &job : {Job{{1, 2, 3}, {{1, 1}, {2, 1}, {3, 1}, {4, 0}}},
             // 2 was released by the budget, 4 is new.
             Job{{2, 3, 4}, {{1, 0}, {2, 1}, {3, 0}, {4, 1}}},
             // 1 was released when it left the job.
             Job{{1, 3, 4}, {{1, 1}, {2, 0}, {3, 0}, {4, 0}}}}) {
        SCOPED_TRACE(round);
        const auto before = scene.reads();
        reconstruction->reconstruct(scene.job(job.ids), mesh);
        std::map<std::int64_t, int> taken;
        for (const auto &entry : scene.reads()) taken[entry.first] = entry.second - before.at(entry.first);
        EXPECT_EQ(taken, job.reads);
        EXPECT_GT(checkTexturedPlane(mesh, "job" + std::to_string(round++), 0.5f), 50);
    }
}

TEST_F(MeshTexturing, WithoutBlendingFacesMapStraightIntoTheKeyFrameImages) {
    parameters.slam.reconstructionBlendViews = false;
    auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    reconstruction->reconstruct(planeJob(1, 160, 120), mesh);
    EXPECT_GT(checkTexturedPlane(mesh, "unblended"), 100);
}

TEST_F(MeshTexturing, ColourFallbackPaintsFacesWithoutViewsWithVertexColours) {
    // The colour pictures see only the middle of what the depth clouds see.
    reconstruction::Mesh dropped;
    reconstruction::SyncReconstruction::create(parameters)->reconstruct(planeJob(1, 160, 120, 2.0f), dropped);
    EXPECT_GT(checkTexturedPlane(dropped, "dropped", 0.25f), 10);
    parameters.slam.reconstructionColorFallback = true;
    reconstruction::Mesh painted;
    reconstruction::SyncReconstruction::create(parameters)->reconstruct(planeJob(1, 160, 120, 2.0f), painted);
    // Faces whose views faded out towards a coverage border now stay too, with vertex colours.
    EXPECT_GT(painted.faces.size(), dropped.faces.size() + 100);
    // Painted faces point at 2 x 2 colour cells after the four pictures' slots (atlas rows from
    // 120 on); a cell's first pixel is the face's first vertex colour.
    const cv::Mat &texture = painted.textures.at(1);
    std::size_t cells = 0;
    for (std::size_t f = 0; f < painted.faces.size(); ++f) {
        const Eigen::Vector2f uv = painted.texCoords[painted.faceTexCoords[f][0]];
        const cv::Point pixel(static_cast<int>(uv[0] * static_cast<float>(texture.cols)),
            static_cast<int>((1.0f - uv[1]) * static_cast<float>(texture.rows)));
        if (pixel.y < 120) continue;
        std::uint8_t rgb[3];
        painted.colors.getRgb(rgb, painted.faces[f][0]);
        EXPECT_EQ(texture.at<cv::Vec3b>(pixel), cv::Vec3b(rgb[2], rgb[1], rgb[0])) << f;
        ++cells;
    }
    EXPECT_EQ(cells, painted.faces.size() - dropped.faces.size());
}

// Eight pictures in the smallest atlas: slots end up below a pixel, the texture is what it can
// be, and every face stays as in an atlas with room for all.
TEST_F(MeshTexturing, AtlasTooSmallForItsPicturesKeepsEveryFace) {
    std::vector<reconstruction::JobKeyFrame> job = planeJob(1, 160, 120);
    for (auto &keyFrame : planeJob(11, 120, 90)) job.push_back(keyFrame);
    reconstruction::Mesh roomy;
    reconstruction::SyncReconstruction::create(parameters)->reconstruct(job, roomy);
    ASSERT_GT(roomy.faces.size(), 200u);
    parameters.slam.reconstructionTextureSize = 2;
    reconstruction::Mesh cramped;
    reconstruction::SyncReconstruction::create(parameters)->reconstruct(job, cramped);
    EXPECT_EQ(cramped.faces.size(), roomy.faces.size());
    EXPECT_EQ(cramped.faceTexCoords.size(), cramped.faces.size());
    EXPECT_EQ(cramped.textures.at(1).size(), cv::Size(2, 2));
    EXPECT_TRUE(cramped.writeObj(folder + "cramped.obj"));
}

TEST_F(MeshTexturing, WithoutColourImagesTheMeshStaysEmpty) {
    auto job = planeJob(1, 160, 120);
    for (auto &keyFrame : job) keyFrame.rgbFrame = nullptr;
    reconstruction::Mesh mesh;
    testing::internal::CaptureStderr();
    reconstruction::SyncReconstruction::create(parameters)->reconstruct(job, mesh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex WARN: no color data for texturization\n");
    EXPECT_TRUE(mesh.empty());
}

TEST_F(MeshTexturing, TwoChannelColourImageIsRefused) {
    auto job = planeJob(1, 160, 120);
    job[0] = planeKeyFrame(1, PlaneView({0.0f, 0.0f, 1.5f}, {0.0f, 0.0f, 0.0f}), 160, 120, 2);
    reconstruction::Mesh mesh;
    EXPECT_THROW(reconstruction::SyncReconstruction::create(parameters)->reconstruct(job, mesh), std::runtime_error);
}

} // namespace
