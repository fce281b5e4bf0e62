#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <murvex/camera.hpp>
#include <opencv2/core.hpp>
#include <unistd.h>

#include "box_scene.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/reconstruction.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "util/bitmap.hpp"

namespace {

std::string readFile(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string temporaryObjPath(const char *name) {
    return (testing::TempDir() + "/" + name + std::to_string(::getpid()) + ".obj");
}

// The OBJ text of the mesh the synchronous reconstructor makes of these key frames.
std::string expectedObj(const odometry::Parameters &parameters, const std::vector<murvex::mapping::KeyFrame> &keyFrames) {
    reconstruction::Mesh mesh;
    reconstruction::SyncReconstruction::create(parameters)->reconstruct(box_scene::asJob(keyFrames), mesh);
    const std::string path = temporaryObjPath("expected");
    EXPECT_TRUE(mesh.writeObj(path));
    std::string text = readFile(path);
    std::remove(path.c_str());
    return text;
}

odometry::Parameters enabledParameters() {
    odometry::Parameters parameters;
    parameters.slam.reconstructionEnabled = true;
    return parameters;
}

TEST(ReconstructionWorker, DisabledGivesNoWorker) {
    odometry::Parameters parameters;
    EXPECT_EQ(reconstruction::createAsyncReconstruction(parameters), nullptr);
}

TEST(ReconstructionWorker, PublishesTheMeshOfTheJobAndSkipsOutputsWhileBusy) {
    odometry::Parameters parameters = enabledParameters();
    auto worker = reconstruction::createAsyncReconstruction(parameters);
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->latestMesh(), nullptr);
    EXPECT_FALSE(worker->isBusy());

    const auto keyFrames = box_scene::circleKeyFrames(8);
    reconstruction::handOverMapperOutput(*worker, parameters, box_scene::mapperOutput(keyFrames, false));
    EXPECT_TRUE(worker->isBusy());
    // Handed over while the first job is pending or running: skipped, not queued.
    reconstruction::handOverMapperOutput(
        *worker, parameters, box_scene::mapperOutput({keyFrames.begin(), keyFrames.begin() + 2}, false));
    worker->waitUntilDone();
    EXPECT_FALSE(worker->isBusy());
    const auto mesh = worker->latestMesh();
    ASSERT_NE(mesh, nullptr);

    reconstruction::Mesh expected;
    reconstruction::SyncReconstruction::create(parameters)->reconstruct(box_scene::asJob(keyFrames), expected);
    EXPECT_EQ(mesh->vertices, expected.vertices);
    EXPECT_EQ(mesh->faces, expected.faces);
    // Nothing further was queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(worker->latestMesh(), mesh);
}

TEST(ReconstructionWorker, FinalOutputIsReconstructedAndWrittenAtShutDown) {
    odometry::Parameters parameters = enabledParameters();
    parameters.slam.reconstructionMeshOutputPath = temporaryObjPath("final");
    const auto keyFrames = box_scene::circleKeyFrames(8);
    const std::vector<murvex::mapping::KeyFrame> firstKeyFrames(keyFrames.begin(), keyFrames.begin() + 3);
    {
        auto worker = reconstruction::createAsyncReconstruction(parameters);
        reconstruction::handOverMapperOutput(*worker, parameters, box_scene::mapperOutput(firstKeyFrames, false));
        // Arrives while the first job runs; waits for it, then becomes the last job, which the
        // shut-down right after still finishes.
        reconstruction::handOverMapperOutput(*worker, parameters, box_scene::mapperOutput(keyFrames, true));
    }
    EXPECT_EQ(readFile(parameters.slam.reconstructionMeshOutputPath), expectedObj(parameters, keyFrames));
    std::remove(parameters.slam.reconstructionMeshOutputPath.c_str());
}

TEST(ReconstructionWorker, NothingWrittenWithoutPathOrMesh) {
    odometry::Parameters parameters = enabledParameters();
    parameters.slam.reconstructionMeshOutputPath = temporaryObjPath("unwritten");
    { auto worker = reconstruction::createAsyncReconstruction(parameters); }
    EXPECT_FALSE(std::ifstream(parameters.slam.reconstructionMeshOutputPath).good());
}

TEST(ReconstructionWorker, StagesColourFramesOnlyWhenPresent) {
    odometry::Parameters parameters = enabledParameters();
    parameters.slam.reconstructionTexturing = true;
    auto worker = reconstruction::createAsyncReconstruction(parameters);
    auto keyFrames = box_scene::circleKeyFrames(3);
    // A grey rig: no colour frame at all, and a colour frame without a picture.
    auto withEmptyColour = std::make_shared<box_scene::TestFrameSet>();
    withEmptyColour->primaryFrame = keyFrames[1].frameSet->primaryFrame;
    withEmptyColour->rgbFrame = std::make_shared<murvex::mapping::Frame>();
    keyFrames[1].frameSet = withEmptyColour;
    reconstruction::handOverMapperOutput(*worker, parameters, box_scene::mapperOutput(keyFrames, false));
    worker->addKeyFrame(keyFrames[1]);

    // A padded picture is copied row by row.
    auto colour = std::make_shared<box_scene::TestFrameSet>();
    colour->primaryFrame = keyFrames[2].frameSet->primaryFrame;
    auto rgb = std::make_shared<murvex::mapping::Frame>();
    cv::Mat padded(4, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat view = padded(cv::Rect(0, 0, 5, 4));
    rgb->image = std::shared_ptr<murvex::Bitmap>(util::Bitmap::createReference(view).release());
    colour->rgbFrame = rgb;
    keyFrames[2].frameSet = colour;
    worker->addKeyFrame(keyFrames[2]);
    worker->waitUntilDone();
    // The first job had no colour picture: texturing leaves its mesh empty.
    ASSERT_NE(worker->latestMesh(), nullptr);
    EXPECT_TRUE(worker->latestMesh()->empty());
    // The next job carries the staged picture.
    reconstruction::handOverMapperOutput(*worker, parameters, box_scene::mapperOutput(keyFrames, false));
    worker->waitUntilDone();
    EXPECT_FALSE(worker->latestMesh()->empty());
}

TEST(ReconstructionWorker, LatestMeshReadWhileJobsFinish) {
    odometry::Parameters parameters = enabledParameters();
    auto worker = reconstruction::createAsyncReconstruction(parameters);
    const auto keyFrames = box_scene::circleKeyFrames(3);
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        std::shared_ptr<const reconstruction::Mesh> last;
        while (!done) {
            auto mesh = worker->latestMesh();
            if (mesh && mesh != last) {
                EXPECT_FALSE(mesh->empty());
                ++seen;
                last = mesh;
            }
        }
    });
    for (int i = 0; i < 3; ++i) {
        reconstruction::handOverMapperOutput(*worker, parameters, box_scene::mapperOutput(keyFrames, false));
        worker->waitUntilDone();
    }
    done = true;
    reader.join();
    EXPECT_GE(seen.load(), 1);
}

// Box key frames with ids from firstId whose colour pictures are all of one grey level.
std::vector<murvex::mapping::KeyFrame> greyPictureKeyFrames(std::int64_t firstId, std::uint8_t grey) {
    auto keyFrames = box_scene::circleKeyFrames(3);
    for (auto &keyFrame : keyFrames) {
        keyFrame.id += firstId - 1;
        auto frameSet = std::make_shared<box_scene::TestFrameSet>();
        frameSet->primaryFrame = keyFrame.frameSet->primaryFrame;
        auto rgb = std::make_shared<murvex::mapping::Frame>(*frameSet->primaryFrame);
        murvex::Matrix3d k{};
        k[0][0] = k[1][1] = 0.78 * 64;
        k[0][2] = 32;
        k[1][2] = 24;
        k[2][2] = 1;
        rgb->cameraPose.camera = murvex::Camera::buildPinhole(k, 64, 48);
        cv::Mat pixels(48, 64, CV_8UC3, cv::Scalar::all(grey));
        auto bitmap = util::Bitmap::createLike(pixels);
        pixels.copyTo(bitmap->getMat());
        rgb->image = std::move(bitmap);
        frameSet->rgbFrame = rgb;
        keyFrame.frameSet = frameSet;
    }
    return keyFrames;
}

TEST(ReconstructionWorker, PublishedTexturesStayUnchangedWhileLaterJobsRender) {
    odometry::Parameters parameters = enabledParameters();
    parameters.slam.reconstructionTexturing = true;
    parameters.slam.reconstructionTextureSize = 512;
    auto worker = reconstruction::createAsyncReconstruction(parameters);
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        std::shared_ptr<const reconstruction::Mesh> held;
        double heldSum = 0;
        while (!done) {
            auto mesh = worker->latestMesh();
            if (!mesh || mesh == held || mesh->textures.size() < 2) continue;
            // The previous mesh's texture must not have been rendered over meanwhile.
            if (held) {
                EXPECT_EQ(cv::sum(held->textures[1])[0], heldSum);
            }
            held = mesh;
            heldSum = cv::sum(held->textures[1])[0];
            ++seen;
        }
    });
    for (int round = 0; round < 4; ++round) {
        const auto keyFrames = greyPictureKeyFrames(1 + 10 * round, static_cast<std::uint8_t>(40 + 50 * round));
        reconstruction::handOverMapperOutput(*worker, parameters, box_scene::mapperOutput(keyFrames, false));
        worker->waitUntilDone();
        ASSERT_NE(worker->latestMesh(), nullptr);
        EXPECT_FALSE(worker->latestMesh()->faces.empty());
    }
    done = true;
    reader.join();
    EXPECT_GE(seen.load(), 1);
}

} // namespace
