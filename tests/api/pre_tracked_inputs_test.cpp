/*
 * Builds a real engine from a two-camera calibration and a YAML configuration, but swaps in a
 * FakeControl that keeps each frame set it receives in place of odometry. This lets tests check
 * what the pre-tracked inputs become: mono or stereo feature lists, aligned or unaligned depth,
 * and RGB-D frames. Tests cover which inputs useStereo admits, the exact invalid_argument
 * messages, that refused inputs are not recorded, the images, depth and colour copies each frame
 * set carries, and the visualisation panels drawn for it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/builder_data.hpp"
#include "api/engine.hpp"
#include "cameras/frame_set.hpp"
#include "tracker/image.hpp"
#include "api/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "support/fake_control.hpp"

namespace {

// Matches camera 0: imageWidth 64, with principal point (32, 20) at the image centre.
constexpr int kPreTrackedWidth = 64;
constexpr int kPreTrackedHeight = 40;

// Camera 1 serves as the depth camera (32x20) and as the second stereo camera (64x40): its
// calibration gives no image size.
const std::string kCalibration =
    R"({"cameras":[)"
    R"({"model":"pinhole","focalLengthX":50,"focalLengthY":50,"principalPointX":32,"principalPointY":20,)"
    R"("imageWidth":64,"imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]},)"
    R"({"model":"pinhole","focalLengthX":25,"focalLengthY":25,"principalPointX":16,"principalPointY":10,)"
    R"("imuToCamera":[[1,0,0,0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})";

// control points into the FakeControl that the engine owns. It stays null until the factory below
// runs, so frameSets() relies on that call having happened.
struct PreTrackedEngine {
    test_support::FakeControl *control = nullptr;
    std::unique_ptr<api::InternalAPI> engine;

    explicit PreTrackedEngine(const std::string &yaml, const std::string &recordingFolder = "") {
        auto builder = murvex::Vio::builder().setCalibrationJSON(kCalibration).setConfigurationYAML(yaml);
        // An empty folder means no recording is set up.
        if (!recordingFolder.empty()) builder = builder.setRecordingFolder(recordingFolder);
        // The reference dynamic_cast throws std::bad_cast if the builder's data is not a
        // BuilderData.
        auto &data = dynamic_cast<api::BuilderData &>(*builder.getData());
        // The factory ignores the parameters, the output callback and the output processor, and
        // hands over a FakeControl while keeping a raw pointer to it.
        engine = api::createEngine(api::prepareEngine(data),
            [this](const odometry::Parameters &, const odometry::Control::OutputCallback &, api::OutputProcessor *) {
                auto fake = std::make_unique<test_support::FakeControl>();
                control = fake.get();
                return fake;
            });
    }

    const std::vector<std::shared_ptr<tracker::FrameSet>> &frameSets() const { return control->frameSets; }
};

// Three mono features and two stereo features, all inside the 64x40 image.
const std::vector<murvex::MonocularFeature> kMonoFeatures = {{1, 10.f, 12.f}, {2, 30.5f, 20.f}, {3, 50.f, 8.f}};
const std::vector<murvex::StereoFeature> kStereoFeatures = {{7, 10.f, 12.f, 8.f, 12.f}, {8, 40.f, 30.f, 37.f, 30.f}};

// One byte per pixel, every pixel set to the same value.
std::vector<std::uint8_t> grey(int width, int height, std::uint8_t value) {
    return std::vector<std::uint8_t>(static_cast<size_t>(width * height), value);
}

std::vector<std::uint16_t> depth16(int width, int height, std::uint16_t value) {
    return std::vector<std::uint16_t>(static_cast<size_t>(width * height), value);
}

// Passes 16-bit depth through byte-pointer parameters. The samples keep the machine's native byte
// order.
const std::uint8_t *bytes(const std::vector<std::uint16_t> &v) { return reinterpret_cast<const std::uint8_t *>(v.data()); }

// Fails the test if call returns normally. An exception other than invalid_argument propagates and
// fails the test through gtest.
void expectThrowsWith(const std::function<void()> &call, const std::string &text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// Each row gives the exact error expected with useStereo on and off, and an empty text means the
// input is accepted. Mono features need stereo off, stereo features need stereo on, and mono
// features with aligned depth are accepted either way.
TEST(PreTrackedInputs, StereoSettingGatesMonoAndStereoFeatures) {
    const std::string mono = "Must set parameter `useStereo: False` if using monocular input.";
    const std::string stereo = "Must set parameter `useStereo: True` if using stereo input.";
    const auto depth = depth16(kPreTrackedWidth, kPreTrackedHeight, 1000);
    struct Case {
        const char *name;
        std::function<void(api::InternalAPI &)> call;
        // Points into mono and stereo above, which outlive the loop.
        const char *stereoOn;  // error text with useStereo true, empty when accepted
        const char *stereoOff; // with useStereo false
    };
    const Case cases[] = {
        {"addMonoFeatures",
            [&](api::InternalAPI &e) { e.addMonoFeatures(1.0, kPreTrackedWidth, kPreTrackedHeight, kMonoFeatures.data(), 3, 0); },
            mono.c_str(), ""},
        {"addStereoFeatures",
            [&](api::InternalAPI &e) { e.addStereoFeatures(1.0, kPreTrackedWidth, kPreTrackedHeight, kStereoFeatures.data(), 2, 0); },
            "", stereo.c_str()},
        {"addStereoFeaturesWithFrames",
            [&](api::InternalAPI &e) {
                const auto left = grey(kPreTrackedWidth, kPreTrackedHeight, 50), right = grey(kPreTrackedWidth, kPreTrackedHeight, 60);
                e.addStereoFeaturesWithFrames(1.0, kPreTrackedWidth, kPreTrackedHeight, kStereoFeatures.data(), 2, left.data(),
                    right.data(), murvex::ColorFormat::GRAY, 0);
            },
            "", stereo.c_str()},
        {"addMonoFeaturesWithFrame",
            [&](api::InternalAPI &e) {
                e.addMonoFeaturesWithFrame(1.0, kPreTrackedWidth, kPreTrackedHeight, kMonoFeatures.data(), 3, bytes(depth),
                    murvex::ColorFormat::GRAY16, nullptr, nullptr, murvex::ColorFormat::NONE, 0.001, 0);
            },
            "", ""},
    };
    for (const Case &c : cases) {
        for (const bool useStereo : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (useStereo ? " stereo" : " mono"));
            // A fresh engine for each case and setting, so the frame-set count starts at zero.
            PreTrackedEngine e(useStereo ? "useStereo: true\n" : "useStereo: false\n");
            const std::string expected = useStereo ? c.stereoOn : c.stereoOff;
            if (expected.empty()) {
                c.call(*e.engine);
                // An accepted call yields exactly one frame set. A refused call yields none.
                EXPECT_EQ(e.frameSets().size(), 1u);
            } else {
                expectThrowsWith([&] { c.call(*e.engine); }, expected);
                EXPECT_TRUE(e.frameSets().empty());
            }
        }
    }
}

TEST(PreTrackedInputs, RefusedInputsAreNotRecorded) {
    // Cleared both before and after, so lines from an earlier run cannot be counted.
    const auto folder = std::filesystem::path(testing::TempDir()) / "pre_tracked_refused";
    std::filesystem::remove_all(folder);
    const auto depth = grey(kPreTrackedWidth, kPreTrackedHeight, 0);
    {
        PreTrackedEngine e("useStereo: false\n", folder.string());
        expectThrowsWith([&] { e.engine->addStereoFeatures(1.0, kPreTrackedWidth, kPreTrackedHeight, kStereoFeatures.data(), 2, 0); },
            "Must set parameter `useStereo: True` if using stereo input.");
        // A depth image must be GRAY or GRAY16: RGB is format 2.
        expectThrowsWith(
            [&] {
                e.engine->addMonoFeaturesWithFrame(1.0, kPreTrackedWidth, kPreTrackedHeight, kMonoFeatures.data(), 3, depth.data(),
                    murvex::ColorFormat::RGB, nullptr, nullptr, murvex::ColorFormat::NONE, 0.001, 0);
            },
            "Unsupported depth format 2");
        expectThrowsWith(
            [&] {
                e.engine->addRgbdFrameSameSize(1.0, kPreTrackedWidth, kPreTrackedHeight, depth.data(), depth.data(),
                    murvex::ColorFormat::GRAY, murvex::ColorFormat::FLOAT32, 0.001, 0);
            },
            "Unsupported depth format 8");
        // A null feature pointer with a count of 3 is refused, and so is a frame number of -1.
        EXPECT_THROW(e.engine->addMonoFeatures(1.0, kPreTrackedWidth, kPreTrackedHeight, nullptr, 3, 0), std::invalid_argument);
        EXPECT_THROW(e.engine->addMonoFeatures(1.0, kPreTrackedWidth, kPreTrackedHeight, kMonoFeatures.data(), 3, -1),
            std::invalid_argument);
        // An empty feature list is a valid frame.
        e.engine->addMonoFeatures(2.0, kPreTrackedWidth, kPreTrackedHeight, nullptr, 0, 1);
        // Only the empty-list frame got through.
        EXPECT_EQ(e.frameSets().size(), 1u);
    }
    // Read after the engine's block has closed, so the engine has been destroyed before the file
    // is scanned.
    std::ifstream file(folder / "data.jsonl");
    int frameLines = 0;
    // Counts the lines that mention "frames". Only the single accepted frame may appear.
    for (std::string line; std::getline(file, line);) frameLines += line.find("\"frames\"") != std::string::npos;
    EXPECT_EQ(frameLines, 1);
    std::filesystem::remove_all(folder);
}

TEST(PreTrackedInputs, EmptyDepthImagesAreRefusedWithVisualisationOn) {
    // Visualisation is switched on for both the configuration and the engine.
    PreTrackedEngine e("useStereo: true\nvisualizationColor: true\n");
    e.engine->setVisualizationEnabled(true);
    const auto colour = grey(kPreTrackedWidth, kPreTrackedHeight, 50);
    const auto depth = depth16(kPreTrackedWidth, kPreTrackedHeight, 1000);
    // Zero width, zero height and negative height are each refused, with the given size quoted in
    // the message, e.g. "Depth image of invalid size 64x0.".
    for (const auto &[width, height] : {std::pair{0, 0}, std::pair{kPreTrackedWidth, 0}, std::pair{0, -3}}) {
        const std::string text =
            "Depth image of invalid size " + std::to_string(width) + "x" + std::to_string(height) + ".";
        expectThrowsWith(
            [&] {
                e.engine->addRgbdFrame(1.0, kPreTrackedWidth, kPreTrackedHeight, width, height, colour.data(),
                    bytes(depth), murvex::ColorFormat::GRAY, murvex::ColorFormat::GRAY16, 0.001, 0);
            },
            text);
        expectThrowsWith(
            [&] {
                e.engine->addMonoFeaturesWithUnalignedDepth(1.0, kPreTrackedWidth, kPreTrackedHeight,
                    kMonoFeatures.data(), 3, width, height, bytes(depth), murvex::ColorFormat::GRAY16, 0.001, nullptr,
                    murvex::ColorFormat::NONE, 0);
            },
            text);
    }
    // None of the six refused calls left a frame set behind.
    EXPECT_TRUE(e.frameSets().empty());
}

// Mono features give one image for camera 0 and none for camera 1. The image is pre-tracked, has
// no bitmap, and takes the given width.
TEST(PreTrackedInputs, MonoFeaturesBecomeOnePreTrackedImage) {
    PreTrackedEngine e("useStereo: false\n");
    e.engine->addMonoFeatures(1.5, kPreTrackedWidth, kPreTrackedHeight, kMonoFeatures.data(), kMonoFeatures.size(), 4);
    ASSERT_EQ(e.frameSets().size(), 1u);
    const tracker::FrameSet &set = *e.frameSets()[0];
    EXPECT_EQ(set.time, 1.5);
    ASSERT_TRUE(set.images[0]);
    EXPECT_FALSE(set.images[1]);
    EXPECT_TRUE(set.images[0]->isPreTracked());
    EXPECT_FALSE(set.images[0]->hasBitmap());
    EXPECT_EQ(set.images[0]->getWidth(), kPreTrackedWidth);
    tracker::Image::Points found;
    // A pre-tracked image hands back the supplied features, three here, rather than detecting them
    // from pixels.
    set.images[0]->detectFeatures({}, 1, found, nullptr);
    ASSERT_EQ(found.size(), kMonoFeatures.size());
}

TEST(PreTrackedInputs, AlignedDepthWithoutSlamUsesFeaturesAndDepthOnly) {
    // Auto exposure waits for convergence: a frame that fed it would be dropped.
    PreTrackedEngine e("useStereo: true\naeEnabled: true\n");
    const auto depth = depth16(kPreTrackedWidth, kPreTrackedHeight, 2000);
    const auto image = grey(kPreTrackedWidth, kPreTrackedHeight, 90);
    e.engine->addMonoFeaturesWithFrame(1.0, kPreTrackedWidth, kPreTrackedHeight, kMonoFeatures.data(), 3, bytes(depth),
        murvex::ColorFormat::GRAY16, image.data(), nullptr, murvex::ColorFormat::GRAY, 0.001, 0);
    ASSERT_EQ(e.frameSets().size(), 1u);
    const tracker::FrameSet &set = *e.frameSets()[0];
    ASSERT_TRUE(set.images[0] && set.images[1]);
    EXPECT_FALSE(set.images[0]->hasBitmap());
    EXPECT_TRUE(set.images[0]->hasDepth());
    // Every depth sample is 2000 and the scale is 0.001, so the centre pixel reads 2000 × 0.001 =
    // 2.0.
    EXPECT_NEAR(set.images[0]->getDistance({32.f, 20.f}), 2.0, 1e-6);
    // Aligned: the depth is seen by camera 0.
    EXPECT_EQ(set.images[0]->getDepthCamera(), set.images[0]->getCamera());
}

TEST(PreTrackedInputs, UnalignedDepthIsSeenByTheSecondCamera) {
    PreTrackedEngine e("useStereo: true\n");
    // The 32x20 size matches camera 1, whose principal point is (16, 10).
    const auto depth = depth16(32, 20, 1500);
    e.engine->addMonoFeaturesWithUnalignedDepth(1.0, kPreTrackedWidth, kPreTrackedHeight, kMonoFeatures.data(), 3, 32, 20, bytes(depth),
        murvex::ColorFormat::GRAY16, 0.001, nullptr, murvex::ColorFormat::NONE, 0);
    ASSERT_EQ(e.frameSets().size(), 1u);
    const tracker::FrameSet &set = *e.frameSets()[0];
    ASSERT_TRUE(set.images[0] && set.images[1]);
    ASSERT_TRUE(set.images[0]->getDepthCamera());
    // The depth belongs to camera 1, not camera 0, and keeps its own 32x20 bitmap.
    EXPECT_NE(set.images[0]->getDepthCamera(), set.images[0]->getCamera());
    EXPECT_EQ(set.images[0]->getSharedDepthBitmap()->getWidth(), 32);
}

TEST(PreTrackedInputs, StereoFeaturesWithFramesKeepColourCopies) {
    // storeColorFrames keeps a colour copy of each frame passed with the features.
    PreTrackedEngine e("useStereo: true\nstoreColorFrames: true\n");
    const auto left = grey(kPreTrackedWidth, kPreTrackedHeight, 50), right = grey(kPreTrackedWidth, kPreTrackedHeight, 60);
    e.engine->addStereoFeaturesWithFrames(1.0, kPreTrackedWidth, kPreTrackedHeight, kStereoFeatures.data(), kStereoFeatures.size(),
        left.data(), right.data(), murvex::ColorFormat::GRAY, 3);
    e.engine->addStereoFeatures(2.0, kPreTrackedWidth, kPreTrackedHeight, kStereoFeatures.data(), kStereoFeatures.size(), 4);
    ASSERT_EQ(e.frameSets().size(), 2u);
    const tracker::FrameSet &withFrames = *e.frameSets()[0];
    ASSERT_TRUE(withFrames.images[0] && withFrames.images[1]);
    EXPECT_TRUE(withFrames.images[0]->hasBitmap());
    ASSERT_TRUE(withFrames.images[1]->getColorBitmap());
    const cv::Mat &copy = withFrames.images[1]->getColorBitmap()->getMat();
    EXPECT_EQ(copy.channels(), 3);
    // The grey right image with value 60 becomes a three-channel copy of (60, 60, 60).
    EXPECT_EQ(copy.at<cv::Vec3b>(5, 5), cv::Vec3b(60, 60, 60));
    const tracker::FrameSet &featuresOnly = *e.frameSets()[1];
    // The features-only frame carries neither a bitmap nor a colour copy.
    EXPECT_FALSE(featuresOnly.images[0]->hasBitmap());
    EXPECT_FALSE(featuresOnly.images[0]->getColorBitmap());
    tracker::Image::Points found;
    featuresOnly.images[0]->detectFeatures({}, 1, found, nullptr);
    EXPECT_EQ(found.size(), kStereoFeatures.size());
}

TEST(PreTrackedInputs, RgbdFramesUseDepthOnlyWithStereo) {
    const auto depth = depth16(kPreTrackedWidth, kPreTrackedHeight, 1000);
    std::vector<std::uint8_t> bgr(kPreTrackedWidth * kPreTrackedHeight * 3);
    // Each pixel is stored blue first: 200, 100, 10.
    for (size_t i = 0; i < bgr.size(); i += 3) {
        bgr[i] = 200; // blue
        bgr[i + 1] = 100;
        bgr[i + 2] = 10; // red
    }
    {
        // With stereo off, the RGB-D frame gives a single image and its depth is ignored.
        PreTrackedEngine e("useStereo: false\n");
        e.engine->addRgbdFrame(1.0, kPreTrackedWidth, kPreTrackedHeight, kPreTrackedWidth, kPreTrackedHeight, bgr.data(), bytes(depth),
            murvex::ColorFormat::BGR, murvex::ColorFormat::GRAY16, 0.001, 0);
        ASSERT_EQ(e.frameSets().size(), 1u);
        const tracker::FrameSet &set = *e.frameSets()[0];
        ASSERT_TRUE(set.images[0]);
        EXPECT_FALSE(set.images[1]);
        EXPECT_FALSE(set.images[0]->hasDepth());
    }
    {
        PreTrackedEngine e("useStereo: true\nstoreColorFrames: true\n");
        e.engine->addRgbdFrameSameSize(1.0, kPreTrackedWidth, kPreTrackedHeight, bgr.data(), bytes(depth), murvex::ColorFormat::BGR,
            murvex::ColorFormat::GRAY16, 0.001, 0);
        ASSERT_EQ(e.frameSets().size(), 1u);
        const tracker::FrameSet &set = *e.frameSets()[0];
        ASSERT_TRUE(set.images[0] && set.images[1]);
        EXPECT_TRUE(set.images[0]->hasDepth());
        // Depth 1000 with scale 0.001 gives a distance of 1.0.
        EXPECT_NEAR(set.images[0]->getDistance({32.f, 20.f}), 1.0, 1e-6);
        ASSERT_TRUE(set.images[0]->getColorBitmap());
        // The colour copy is red first.
        EXPECT_EQ(set.images[0]->getColorBitmap()->getMat().at<cv::Vec3b>(3, 3), cv::Vec3b(10, 100, 200));
    }
}

// One frame each of aligned-depth mono features, a stereo pair and same-size RGB-D. Each gets a
// visualisation two images wide, 128x40 here.
TEST(PreTrackedInputs, VisualisationDrawsDepthPairsAndColourWithDepth) {
    PreTrackedEngine e("useStereo: true\n");
    e.engine->setVisualizationEnabled(true);
    const auto depth = depth16(kPreTrackedWidth, kPreTrackedHeight, 1000);
    const auto left = grey(kPreTrackedWidth, kPreTrackedHeight, 50), right = grey(kPreTrackedWidth, kPreTrackedHeight, 60);
    e.engine->addMonoFeaturesWithFrame(1.0, kPreTrackedWidth, kPreTrackedHeight, kMonoFeatures.data(), 3, bytes(depth),
        murvex::ColorFormat::GRAY16, nullptr, nullptr, murvex::ColorFormat::NONE, 0.001, 0);
    e.engine->addStereoFeaturesWithFrames(2.0, kPreTrackedWidth, kPreTrackedHeight, kStereoFeatures.data(), 2, left.data(), right.data(),
        murvex::ColorFormat::GRAY, 1);
    e.engine->addRgbdFrameSameSize(3.0, kPreTrackedWidth, kPreTrackedHeight, left.data(), bytes(depth), murvex::ColorFormat::GRAY,
        murvex::ColorFormat::GRAY16, 0.001, 2);
    ASSERT_EQ(e.frameSets().size(), 3u);
    // frameNumber is streamed out to name the set that lacks a visualisation.
    for (const auto &set : e.frameSets()) ASSERT_TRUE(set->visualization) << set->frameNumber;

    // Depth in grey (1 m is 64) left of the black depth panel.
    const cv::Mat &depthView = e.frameSets()[0]->visualization->image;
    ASSERT_EQ(depthView.size(), cv::Size(2 * kPreTrackedWidth, kPreTrackedHeight));
    EXPECT_EQ(depthView.at<cv::Vec3b>(1, 1), cv::Vec3b(64, 64, 64));
    EXPECT_EQ(depthView.at<cv::Vec3b>(1, kPreTrackedWidth + 1), cv::Vec3b(0, 0, 0));

    // The stereo pair is drawn side by side: the left image with value 50, then the right with
    // value 60.
    const FrameVisualization &pair = *e.frameSets()[1]->visualization;
    ASSERT_EQ(pair.image.size(), cv::Size(2 * kPreTrackedWidth, kPreTrackedHeight));
    EXPECT_EQ(pair.image.at<cv::Vec3b>(1, 1), cv::Vec3b(50, 50, 50));
    EXPECT_EQ(pair.image.at<cv::Vec3b>(1, kPreTrackedWidth + 1), cv::Vec3b(60, 60, 60));

    const FrameVisualization &rgbd = *e.frameSets()[2]->visualization;
    ASSERT_EQ(rgbd.image.size(), cv::Size(2 * kPreTrackedWidth, kPreTrackedHeight));
    // The RGB-D view has four channels with opaque alpha: colour on the left and depth on the
    // right, where 1 m is drawn as 64.
    EXPECT_EQ(rgbd.image.at<cv::Vec4b>(1, 1), cv::Vec4b(50, 50, 50, 255));
    EXPECT_EQ(rgbd.image.at<cv::Vec4b>(1, kPreTrackedWidth + 1), cv::Vec4b(64, 64, 64, 255));
    // The second rectangle is left empty for the RGB-D view.
    EXPECT_EQ(rgbd.rects[1], cv::Rect(0, 0, 0, 0));
}

} // namespace
