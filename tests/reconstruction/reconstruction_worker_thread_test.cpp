#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <murvex/camera.hpp>
#include <opencv2/core.hpp>
#include <unistd.h>

#include "box_scene.hpp"
#include "caller_bitmap.hpp"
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

// The key frame with a frame set of its own whose colour frame, the depth camera's view, holds
// `picture` (none when null: the mapper's outputs after the first that lists a key frame).
murvex::mapping::KeyFrame withColourFrame(murvex::mapping::KeyFrame keyFrame, std::shared_ptr<const murvex::Bitmap> picture) {
    auto frameSet = std::make_shared<box_scene::TestFrameSet>();
    frameSet->primaryFrame = keyFrame.frameSet->primaryFrame;
    auto rgb = std::make_shared<murvex::mapping::Frame>(*frameSet->primaryFrame);
    murvex::Matrix3d k{};
    k[0][0] = k[1][1] = 0.78 * 64;
    k[0][2] = 32;
    k[1][2] = 24;
    k[2][2] = 1;
    rgb->cameraPose.camera = murvex::Camera::buildPinhole(k, 64, 48);
    rgb->image = std::move(picture);
    frameSet->rgbFrame = rgb;
    keyFrame.frameSet = frameSet;
    return keyFrame;
}

std::shared_ptr<const murvex::Bitmap> uniformPicture(const cv::Scalar &rgb) {
    const cv::Mat pixels(48, 64, CV_8UC3, rgb);
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(pixels);
    pixels.copyTo(bitmap->getMat());
    return bitmap;
}

// The colour of the key frame's rgbFrame picture in the output, as a mapper callback reads it;
// none without a picture.
std::optional<cv::Vec3b> pictureColour(const murvex::mapping::MapperOutput &output, std::int64_t id) {
    const auto &rgb = output.map->keyFrames.at(id)->frameSet->rgbFrame;
    if (!rgb || !rgb->image) return std::nullopt;
    EXPECT_EQ(rgb->image->getColorFormat(), murvex::ColorFormat::RGB);
    return dynamic_cast<const util::Bitmap &>(*rgb->image).getMat().at<cv::Vec3b>(0, 0);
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

// A mesh that cannot be written fails finish with one message naming the path; the destructor,
// which cannot throw, prints that message instead.
TEST(ReconstructionWorker, AMeshThatCannotBeWrittenIsAnError) {
    const std::string plainFile = temporaryObjPath("plain");
    std::ofstream(plainFile) << "x";
    const auto keyFrames = box_scene::circleKeyFrames(8);
    for (const std::string &path : {plainFile + "/sub/mesh.obj", std::string("/dev/full")}) {
        SCOPED_TRACE(path);
        odometry::Parameters parameters = enabledParameters();
        parameters.slam.reconstructionMeshOutputPath = path;
        const auto runJob = [&] {
            auto worker = reconstruction::createAsyncReconstruction(parameters);
            reconstruction::handOverMapperOutput(*worker, parameters, box_scene::mapperOutput(keyFrames, true));
            worker->waitUntilDone();
            return worker;
        };
        std::string message;
        testing::internal::CaptureStderr();
        {
            auto worker = runJob();
            try {
                worker->finish();
            } catch (const std::runtime_error &e) {
                message = e.what();
            }
            // Finished: the destructor writes nothing again.
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(message.rfind("reconstructionMeshOutputPath " + path + ": the mesh could not be written: ", 0), 0u)
            << message;

        testing::internal::CaptureStderr();
        runJob().reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex ERROR: " + message + "\n");
    }
    std::remove(plainFile.c_str());
}

// Without a finished mesh nothing is written; a finished empty one (a job whose key frames
// brought no points, as a stereo run without depth) is an OBJ without lines.
TEST(ReconstructionWorker, EmptyMeshIsWrittenWithoutLinesAndNoMeshNotAtAll) {
    odometry::Parameters parameters = enabledParameters();
    const std::string path = temporaryObjPath("empty");
    parameters.slam.reconstructionMeshOutputPath = path;
    for (const bool pointlessJob : {false, true}) {
        SCOPED_TRACE(pointlessJob);
        std::remove(path.c_str());
        testing::internal::CaptureStderr();
        {
            auto worker = reconstruction::createAsyncReconstruction(parameters);
            if (pointlessJob) {
                auto keyFrames = box_scene::circleKeyFrames(2);
                for (auto &keyFrame : keyFrames) keyFrame.pointCloud = nullptr;
                reconstruction::handOverMapperOutput(*worker, parameters, box_scene::mapperOutput(keyFrames, true));
                worker->waitUntilDone();
                ASSERT_NE(worker->latestMesh(), nullptr);
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            pointlessJob ? "Murvex WARN: reconstruction made an empty mesh, " + path + " has no lines\n"
                         : "Murvex WARN: reconstruction made no mesh, nothing written to " + path + "\n");
        EXPECT_EQ(std::ifstream(path).good(), pointlessJob);
        EXPECT_EQ(readFile(path), "");
    }
    std::remove(path.c_str());
    // Without a path nothing is said.
    const odometry::Parameters withoutPath = enabledParameters(); // the worker keeps a reference
    testing::internal::CaptureStderr();
    { auto worker = reconstruction::createAsyncReconstruction(withoutPath); }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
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

// Outputs after the first that lists a key frame hold its colour frame without picture: the copy
// staged from the first becomes the rgbFrame of the output that carries the key frame into a
// job, which a mapper callback run after the hand-over receives.
TEST(ReconstructionWorker, StagedColourFrameIsTheRgbFrameOfTheHandedOverOutput) {
    odometry::Parameters parameters = enabledParameters();
    parameters.slam.reconstructionTexturing = true;
    auto worker = reconstruction::createAsyncReconstruction(parameters);
    const auto keyFrames = box_scene::circleKeyFrames(3);
    const auto redFirst = withColourFrame(keyFrames[1], uniformPicture({200, 100, 50}));
    // A caller's own blue-first picture is staged in red-first order.
    const auto blueFirst = withColourFrame(keyFrames[2],
        std::make_shared<box_scene::CallerBitmap>(cv::Mat(48, 64, CV_8UC3, cv::Scalar(50, 100, 200)), murvex::ColorFormat::BGR));
    worker->addKeyFrame(redFirst);
    worker->addKeyFrame(blueFirst);

    const auto output = box_scene::mapperOutput(
        {withColourFrame(keyFrames[0], nullptr), withColourFrame(keyFrames[1], nullptr), withColourFrame(keyFrames[2], nullptr)},
        false);
    reconstruction::handOverMapperOutput(*worker, parameters, output);
    EXPECT_EQ(pictureColour(*output, 1), std::nullopt);
    EXPECT_EQ(pictureColour(*output, 2), cv::Vec3b(200, 100, 50));
    EXPECT_EQ(pictureColour(*output, 3), cv::Vec3b(200, 100, 50));
    const auto &attached = output->map->keyFrames.at(2)->frameSet->rgbFrame;
    EXPECT_NE(attached->image, redFirst.frameSet->rgbFrame->image);
    EXPECT_EQ(attached->cameraPose.camera, redFirst.frameSet->rgbFrame->cameraPose.camera);
    worker->waitUntilDone();
    // Textured from the staged pictures: without them the mesh would stay empty.
    ASSERT_NE(worker->latestMesh(), nullptr);
    EXPECT_FALSE(worker->latestMesh()->empty());
}

TEST(ReconstructionWorker, StagedFramesWaitForTheirKeyFramesAndStaleOnesAreDropped) {
    odometry::Parameters parameters = enabledParameters();
    parameters.slam.reconstructionTexturing = true;
    auto worker = reconstruction::createAsyncReconstruction(parameters);
    const auto keyFrames = box_scene::circleKeyFrames(5);
    const auto withoutPictures = [&](const std::vector<std::int64_t> &ids) {
        std::vector<murvex::mapping::KeyFrame> out;
        for (std::int64_t id : ids) out.push_back(withColourFrame(keyFrames.at(id - 1), nullptr));
        return box_scene::mapperOutput(out, false);
    };
    // Key frame 2 staged twice: the first copy stays.
    worker->addKeyFrame(withColourFrame(keyFrames[1], uniformPicture({10, 20, 30})));
    worker->addKeyFrame(withColourFrame(keyFrames[1], uniformPicture({90, 90, 90})));
    worker->addKeyFrame(withColourFrame(keyFrames[3], uniformPicture({40, 50, 60})));
    worker->addKeyFrame(withColourFrame(keyFrames[4], uniformPicture({70, 80, 90})));

    // Key frames 4 and 5 are not in the map yet: their frames wait.
    const auto first = withoutPictures({1, 2, 3});
    worker->updateKeyFrames(first);
    worker->waitUntilDone();
    EXPECT_EQ(pictureColour(*first, 2), cv::Vec3b(10, 20, 30));
    // Key frame 4 left the map before reaching it: a map holding 5 drops its frame.
    const auto second = withoutPictures({1, 2, 3, 5});
    worker->updateKeyFrames(second);
    worker->waitUntilDone();
    EXPECT_EQ(pictureColour(*second, 5), cv::Vec3b(70, 80, 90));
    // Attached frames leave the table too: nothing is left for any id.
    const auto third = withoutPictures({1, 2, 3, 4, 5});
    worker->updateKeyFrames(third);
    worker->waitUntilDone();
    for (std::int64_t id = 1; id <= 5; ++id) EXPECT_EQ(pictureColour(*third, id), std::nullopt) << id;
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
        keyFrame = withColourFrame(keyFrame, uniformPicture(cv::Scalar::all(grey)));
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
