/*
 * Exercises the mapping wrappers that expose internal point clouds, meshes and frame sets through
 * the public murvex::mapping types. Point cloud and mesh wrappers are checked for element access,
 * range errors, null data pointers when a part is missing, and OBJ writing. FrameSetWrapper is
 * checked for undistorting frames into centred pinholes, with the undistorter reused per camera
 * through the shared MappingCaches, and for reprojecting a depth frame onto another camera by
 * splatting. Helpers build pinhole cameras from a focal length and principal point, frames with a
 * given image and depth scale, and a grey image whose value is its column.
 */
#include "slam/mapping/mapping_objects.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "reconstruction/mesh.hpp"
#include "slam/mapping/aligner.hpp"
#include "slam/mapping/undistorter.hpp"
#include "support/temporary_working_directory.hpp"
#include "util/bitmap.hpp"
#include "util/point_cloud.hpp"

namespace {

using murvex::mapping::Frame;

// Builds K with the same focal length f on both axes, principal point (cx, cy) and zero skew.
std::shared_ptr<const murvex::Camera> objectsPinhole(double f, double cx, double cy, int width, int height) {
    murvex::Matrix3d k{};
    k[0][0] = k[1][1] = f;
    k[0][2] = cx;
    k[1][2] = cy;
    k[2][2] = 1;
    return murvex::Camera::buildPinhole(k, width, height);
}

std::shared_ptr<Frame> objectsFrame(
    std::shared_ptr<const murvex::Camera> camera, std::shared_ptr<util::Bitmap> image, double depthScale = -1) {
    auto frame = std::make_shared<Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

// Each pixel holds its column cast to 8 bits, so columns 256 and above wrap; the undistortion test
// reads source columns back from these values.
std::shared_ptr<util::Bitmap> gradientImage(int width, int height) {
    std::shared_ptr<util::Bitmap> image = util::Bitmap::createFilled(width, height, murvex::ColorFormat::GRAY);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image->getMat().at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(x);
    return image;
}

// Each call gets a fresh MappingCaches, so no cached undistorter carries over between sets.
slam::FrameSetWrapper emptyFrameSet(bool depthSharesPrimary = false) {
    return slam::FrameSetWrapper(depthSharesPrimary, std::make_shared<slam::MappingCaches>());
}

TEST(MappingPointCloud, ReadsPositionsNormalsAndGreyColoursAsRgb) {
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->points = {{1, 2, 3}, {4, 5, 6}};
    cloud->normals = {{0, 0, 1}, {0, 1, 0}};
    // Grey colours are stored one value per point and must come back as three equal RGB bytes.
    cloud->colors.addGray(7);
    cloud->colors.addGray(200);
    const slam::PointCloudWrapper wrapper(cloud);

    EXPECT_EQ(wrapper.size(), 2u);
    EXPECT_TRUE(wrapper.hasNormals());
    EXPECT_TRUE(wrapper.hasColors());
    EXPECT_EQ(wrapper.getPosition(1).y, 5.0f);
    EXPECT_EQ(wrapper.getNormal(1).y, 1.0f);
    EXPECT_THROW(wrapper.getPosition(2), std::out_of_range);
    EXPECT_THROW(wrapper.getNormal(2), std::out_of_range);
    // Positions are packed x, y, z per point, so index 5 is the second point's z.
    EXPECT_EQ(wrapper.getPositionData()[5], 6.0f);
    const std::uint8_t *rgb = wrapper.getRGB24Data();
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(std::string(rgb, rgb + 6), std::string({7, 7, 7, char(200), char(200), char(200)}));
    EXPECT_EQ(wrapper.getRGB24(1), (std::array<std::uint8_t, 3>{200, 200, 200}));
}

TEST(MappingPointCloud, WithoutNormalsOrColoursGivesNullData) {
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->points = {{1, 2, 3}};
    const slam::PointCloudWrapper wrapper(cloud);
    EXPECT_FALSE(wrapper.hasColors());
    EXPECT_EQ(wrapper.getRGB24Data(), nullptr);
    EXPECT_EQ(wrapper.getNormalData(), nullptr);
    const slam::PointCloudWrapper none(std::make_shared<util::PointCloud>());
    EXPECT_TRUE(none.empty());
    // An empty cloud reports empty() and returns null position data.
    EXPECT_EQ(none.getPositionData(), nullptr);
}

class MappingMesh : public test_support::TemporaryWorkingDirectory {};

TEST_F(MappingMesh, FacesAndEmptyMeshWritesNothing) {
    auto mesh = std::make_shared<reconstruction::Mesh>();
    const std::unique_ptr<murvex::mapping::Mesh> empty = std::make_unique<slam::MeshWrapper>(mesh);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(empty->getPositionData(), nullptr);
    // writeObj on an empty mesh reports success yet creates no file.
    EXPECT_TRUE(empty->writeObj("empty.obj"));
    EXPECT_FALSE(std::ifstream("empty.obj").good());

    mesh->vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh->faces = {{0, 1, 2}};
    const slam::MeshWrapper wrapper(mesh);
    EXPECT_EQ(wrapper.vertexCount(), 3u);
    EXPECT_EQ(wrapper.faceCount(), 1u);
    EXPECT_FALSE(wrapper.hasNormals());
    EXPECT_EQ(wrapper.getFaceNormals(), nullptr);
    const murvex::mapping::Mesh::Face face = wrapper.getFace(0);
    EXPECT_EQ(face.positions[1].x, 1.0f);
    // Without vertex normals a face still returns normals, all zero.
    EXPECT_EQ(face.normals[2].z, 0.0f);
    EXPECT_THROW(wrapper.getFace(1), std::out_of_range);
    EXPECT_TRUE(wrapper.writeObj("mesh.obj"));
    EXPECT_TRUE(std::ifstream("mesh.obj").good());
}

TEST(MappingUndistortedFrame, CentredPinholeIsReturnedItself) {
    const slam::FrameSetWrapper set = emptyFrameSet();
    const auto frame = objectsFrame(objectsPinhole(300, 320, 240, 640, 480), gradientImage(640, 480));
    // A pinhole whose principal point is the image centre needs no resampling, so the same frame
    // object comes back.
    EXPECT_EQ(set.getUndistortedFrame(frame), frame);
}

TEST(MappingUndistortedFrame, OnePixelOffPrincipalPointIsShiftedAndZoomed) {
    // cx one pixel right of the centre: borders land at x = -1 and 638 of the centred pinhole;
    // with the 2-pixel margins the bottom border limits: 240 / 236.
    const auto camera = objectsPinhole(300, 321, 240, 640, 480);
    const slam::Undistorter undistorter(camera, 640, 480);
    EXPECT_TRUE(undistorter.isDistorted());
    // The focal scale is the zoom that keeps the limiting border inside the picture, here 240 /
    // 236, about 1.01695.
    EXPECT_NEAR(undistorter.getFocalScale(), 240.0 / 236.0, 1e-5);

    const slam::FrameSetWrapper set = emptyFrameSet();
    const auto frame = objectsFrame(camera, gradientImage(640, 480));
    const auto undistorted = set.getUndistortedFrame(frame);
    ASSERT_NE(undistorted, frame);
    const murvex::Matrix3d k = undistorted->cameraPose.camera->getIntrinsicMatrix();
    // The undistorted camera is centred at x 320 and its focal length grows by the same scale.
    EXPECT_EQ(k[0][2], 320);
    EXPECT_NEAR(k[0][0], 300 * 240.0 / 236.0, 1e-3);
    // The centre pixel comes from source column 321; others from (x - 320) / scale + 321.
    const auto &out = dynamic_cast<const util::Bitmap &>(*undistorted->image).getMat();
    // 321 % 256 = 65 because the gradient wraps at 256.
    EXPECT_EQ(out.at<std::uint8_t>(240, 320), 321 % 256);
    // Column 438 samples (438 - 320) * 236 / 240 + 321, about 437.03, which wraps to about 181.03;
    // interpolation is allowed one grey level.
    EXPECT_NEAR(out.at<std::uint8_t>(240, 438), (438 - 320) * 236.0 / 240.0 + 321 - 256, 1.0);
    // An undistorted frame is already centred, and the undistorter is reused for the camera.
    EXPECT_EQ(set.getUndistortedFrame(undistorted), undistorted);
    // A second frame on the same camera gets the very same undistorted camera object, so the
    // undistorter was reused.
    EXPECT_EQ(set.getUndistortedFrame(objectsFrame(camera, gradientImage(640, 480)))->cameraPose.camera,
        undistorted->cameraPose.camera);
}

// Null images and null frames throw invalid_argument, and after a 640 x 480 frame on this camera a
// 320 x 240 image on it throws too.
TEST(MappingUndistortedFrame, RefusesNullFramesAndOtherImageSizes) {
    const slam::FrameSetWrapper set = emptyFrameSet();
    const auto camera = objectsPinhole(300, 321, 240, 640, 480);
    try {
        set.getUndistortedFrame(objectsFrame(camera, nullptr));
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "getUndistortedFrame called with null distortedFrame");
    }
    EXPECT_THROW(set.getUndistortedFrame(nullptr), std::invalid_argument);
    set.getUndistortedFrame(objectsFrame(camera, gradientImage(640, 480)));
    EXPECT_THROW(set.getUndistortedFrame(objectsFrame(camera, gradientImage(320, 240))), std::invalid_argument);
}

// A lens whose image circle (radius in pixels about the picture's centre) is smaller than the
// picture: pixels outside it do not unproject.
class ImageCircleCamera : public murvex::Camera {
public:
    explicit ImageCircleCamera(double radius) : radius(radius) {}
    // Pixels farther than radius from (320, 240) fail and leave a zero ray; inside, the ray is the
    // plain pinhole one at z 1.
    bool pixelToRay(const murvex::PixelCoordinates &pixel, murvex::Vector3d &ray) const override {
        const double x = (pixel.x - kCx) / kF, y = (pixel.y - kCy) / kF;
        ray = {0, 0, 0};
        if (std::hypot(pixel.x - kCx, pixel.y - kCy) > radius) return false;
        ray = {x, y, 1};
        return true;
    }
    bool rayToPixel(const murvex::Vector3d &ray, murvex::PixelCoordinates &pixel) const override {
        // Rays at or behind the camera plane, or with a NaN z, have no pixel.
        if (!(ray.z > 0)) return false;
        pixel = {static_cast<float>(kF * ray.x / ray.z + kCx), static_cast<float>(kF * ray.y / ray.z + kCy)};
        return true;
    }
    murvex::Matrix3d getIntrinsicMatrix() const override {
        murvex::Matrix3d k{};
        k[0][0] = kF;
        k[1][1] = kF * 1.01; // not a centred pinhole
        k[0][2] = kCx;
        k[1][2] = kCy;
        k[2][2] = 1;
        return k;
    }
    murvex::Matrix4d getProjectionMatrixOpenGL(double, double) const override { return {}; }

private:
    static constexpr double kF = 300, kCx = 320, kCy = 240;
    double radius;
};

// Border pixels that land nowhere useful are refused rather than stopping the process.
TEST(MappingUndistortedFrame, CameraWithoutUsableBordersIsRefused) {
    // The circle of radius 200 leaves the corners, 400 pixels from the centre (hypot of 320 and
    // 240), without a ray; each camera gets a fresh set so no cached undistorter is involved.
    const std::shared_ptr<const murvex::Camera> cameras[] = {
        std::make_shared<ImageCircleCamera>(200),
        objectsPinhole(300, 2000, 240, 640, 480), // principal point far right of the picture
    };
    for (const auto &camera : cameras) {
        const slam::FrameSetWrapper set = emptyFrameSet();
        try {
            set.getUndistortedFrame(objectsFrame(camera, gradientImage(640, 480)));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "getUndistortedFrame: the camera's border pixels do not unproject to a picture");
        }
    }
}

// Both cameras share a pose, so a depth pixel maps to twice its offset from the centre: pixel (1,
// 1) lands at 4 * (1 - 2) / 2 + 4 = 2 on both axes.
class MappingAlignedDepth : public testing::Test {
protected:
    // Depth 4 x 4 (f 2) seen at twice the resolution by a target 8 x 8 (f 4) at the same place.
    std::shared_ptr<util::Bitmap> depthImage = util::Bitmap::createFilled(4, 4, murvex::ColorFormat::GRAY16);
    std::shared_ptr<Frame> depth = objectsFrame(objectsPinhole(2, 2, 2, 4, 4), depthImage, 0.001);
    std::shared_ptr<Frame> target =
        objectsFrame(objectsPinhole(4, 4, 4, 8, 8), util::Bitmap::createFilled(8, 8, murvex::ColorFormat::GRAY));
    slam::FrameSetWrapper set = emptyFrameSet();

    // The depth frame is attached in SetUp so tests can change the depth image or the target pose
    // before aligned() reprojects.
    void SetUp() override { set.depthFrame = depth; }
    // Keeps the result in a member so the returned Mat reference stays valid after the call.
    const cv::Mat &aligned() {
        result = set.getAlignedDepthFrame(target);
        return dynamic_cast<const util::Bitmap &>(*result->image).getMat();
    }
    std::shared_ptr<const Frame> result;
};

TEST_F(MappingAlignedDepth, SplatsThreeByThreeAndTheNearerPointWins) {
    depthImage->getMat().at<std::uint16_t>(1, 1) = 2000; // lands on target (2, 2)
    depthImage->getMat().at<std::uint16_t>(1, 2) = 1000; // lands on target (4, 2)
    const cv::Mat &out = aligned();
    EXPECT_EQ(result->depthScale, 0.001);
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            const bool inRows = r >= 1 && r <= 3;
            // Radius-1 splats cover rows 1 to 3, columns 1 to 3 for the 2000 point and 3 to 5 for
            // the 1000 point; at column 3 they meet and the nearer 1000 wins, so 2000 remains only
            // at columns 1 and 2.
            const int expected = inRows && c >= 3 && c <= 5 ? 1000 : inRows && c >= 1 && c <= 2 ? 2000 : 0;
            EXPECT_EQ(out.at<std::uint16_t>(r, c), expected) << c << "," << r;
        }
    }
}

TEST_F(MappingAlignedDepth, FarPointsSaturateInsteadOfWrapping) {
    // The target 10 m behind the depth camera sees a 65.5 m point at 75.5 m.
    target->cameraPose.pose.position.z = -10;
    depthImage->getMat().at<std::uint16_t>(2, 2) = 65500;
    // The centre depth pixel (2, 2) maps to the target centre (4, 4); 75.5 m at 0.001 m per unit
    // is 75500, above the 16-bit maximum, so it is clamped to 65535.
    EXPECT_EQ(aligned().at<std::uint16_t>(4, 4), 65535);
}

TEST_F(MappingAlignedDepth, SharedPrimaryCameraAndRefusals) {
    try {
        set.getAlignedDepthFrame(nullptr);
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "getAlignedDepthFrame called with null target");
    }
    slam::FrameSetWrapper withoutDepth = emptyFrameSet();
    try {
        withoutDepth.getAlignedDepthFrame(target);
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "getAlignedDepthFrame called with null depth frame");
    }

    // With depthSharesPrimary set and the RGB frame on the depth camera, no reprojection is done
    // and the depth frame object itself comes back.
    slam::FrameSetWrapper shared = emptyFrameSet(true);
    shared.primaryFrame = objectsFrame(depth->cameraPose.camera, nullptr);
    shared.rgbFrame = objectsFrame(depth->cameraPose.camera, util::Bitmap::createFilled(4, 4, murvex::ColorFormat::RGB));
    shared.depthFrame = depth;
    EXPECT_EQ(shared.getAlignedDepthFrame(shared.rgbFrame), depth);
}

TEST(MappingAligner, SplatRadiusFollowsTheSizeRatio) {
    const auto camera = objectsPinhole(200, 320, 200, 640, 400);
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    // A size ratio of 2 gives a splat radius of 1 on each axis and a ratio of 1 gives 0, matching
    // the 3 x 3 splats above.
    EXPECT_EQ(slam::Aligner(camera, identity, 1280, 800, 640, 400).splatRadiusX(), 1);
    EXPECT_EQ(slam::Aligner(camera, identity, 1280, 800, 640, 400).splatRadiusY(), 1);
    EXPECT_EQ(slam::Aligner(camera, identity, 640, 400, 640, 400).splatRadiusX(), 0);
}

} // namespace
