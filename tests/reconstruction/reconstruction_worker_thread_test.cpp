#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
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
    ASSERT_NE(worker->latestMesh(), nullptr);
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

} // namespace
