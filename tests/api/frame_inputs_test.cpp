/*
 * Drives the engine's frame inputs through FakeEngine: its `engine` takes the calls, and the sets
 * in `control->frameSets` are read as what the engine took. Helpers build the stereo calibration
 * with or without image sizes, one-colour pictures in each byte order and InputFrames over them;
 * recordings go into a TempFolder and are counted by frames lines and by raw picture bytes. Tests
 * check which inputs each setting refuses and with which message, that refused calls leave nothing
 * collected or recorded, grey and colour copies, size bounds, that callers' buffers are not read
 * after a call, and what the visualisation draws.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include <murvex/frontend.hpp>

#include "api/frame_visualization.hpp"
#include "cameras/frame_set.hpp"
#include "recording/temp_folder.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "support/fake_engine.hpp"
#include "support/idle_frontend.hpp"

namespace {

using murvex::ColorFormat;
using test_support::FakeEngine;

// The half size, 80 × 50, appears in the error texts below; a full grey picture is 16000 bytes.
constexpr int kWidth = 160;
constexpr int kHeight = 100;

// The cameras' calibration with or without their image size.
std::string calibrationText(bool imageSize) {
    std::string text = test_support::stereoPinholeCalibration(kWidth, kHeight, 120, 0.1);
    const std::string width = "\"imageWidth\":" + std::to_string(kWidth) + ",";
    const std::string size = imageSize ? width + "\"imageHeight\":" + std::to_string(kHeight) + "," : "";
    // Each `"imageWidth":160,` becomes itself followed by `"imageHeight":100,`, or nothing. The
    // search resumes past the replacement's length: the replacement begins with the same width
    // text, so resuming at `at` would find it again without end.
    for (size_t at = text.find(width); at != std::string::npos; at = text.find(width, at + size.size())) {
        text.replace(at, width.size(), size);
    }
    return text;
}

// Returned by value. An empty YAML leaves the configuration unset, so the defaults hold, stereo
// included.
murvex::Vio::Builder builder(const std::string &yaml = "", bool imageSize = true) {
    auto b = murvex::Vio::builder().setCalibrationJSON(calibrationText(imageSize));
    return yaml.empty() ? b : b.setConfigurationYAML(yaml);
}

// One colour, red 200, green 100, blue 30, in the format's byte order; grey pictures 120.
std::vector<std::uint8_t> picture(ColorFormat format, int width = kWidth, int height = kHeight) {
    // Formats without a case below leave `pixel` empty, so the picture comes out as an empty
    // vector.
    std::vector<std::uint8_t> pixel;
    switch (format) {
    case ColorFormat::GRAY: pixel = {120}; break;
    case ColorFormat::RGB: pixel = {200, 100, 30}; break;
    case ColorFormat::BGR: pixel = {30, 100, 200}; break;
    case ColorFormat::RGBA: pixel = {200, 100, 30, 255}; break;
    case ColorFormat::BGRA: pixel = {30, 100, 200, 255}; break;
    default: break;
    }
    std::vector<std::uint8_t> out;
    // Bytes per pixel times pixel count; 160 × 100 RGB, for example, is 48000 bytes.
    out.reserve(pixel.size() * width * height);
    for (int i = 0; i < width * height; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

// Luminance of the colour above with the red, green and blue weights where they belong.
constexpr int kGreyOfColour = 122;

// Points at `pixels` without copying, so the vector must outlive the call that takes the frame;
// other fields keep their defaults.
murvex::InputFrame inputFrame(const std::vector<std::uint8_t> &pixels, ColorFormat format,
    int width = kWidth, int height = kHeight) {
    murvex::InputFrame frame;
    frame.data = pixels.data();
    frame.width = width;
    frame.height = height;
    frame.colorFormat = format;
    return frame;
}

// Reads one 8-bit pixel at (x, y) into as many of the four elements as the bitmap has channels and
// leaves the rest 0. A three-channel copy reads as its three stored bytes then 0; a grey bitmap's
// value lands in element 0.
cv::Vec4b pixelAt(const util::Bitmap &bitmap, int x, int y) {
    const cv::Mat &m = bitmap.getMat();
    cv::Vec4b out(0, 0, 0, 0);
    for (int c = 0; c < m.channels(); ++c) out[c] = m.ptr<std::uint8_t>(y)[x * m.channels() + c];
    return out;
}

// The empty YAML is the stereo case: the default configuration takes the pair and refuses mono
// input.
TEST(FrameInputs, UseStereoDecidesWhichInputsAreTaken) {
    const auto grey = picture(ColorFormat::GRAY);
    const std::string monoText = "Must set parameter `useStereo: False` if using monocular input.";
    const std::string stereoText = "Must set parameter `useStereo: True` if using stereo input.";
    for (const bool stereo : {true, false}) {
        FakeEngine e(builder(stereo ? "" : "useStereo: false\n"));
        auto mono = [&] { e.engine->addFrameMono(1.0, kWidth, kHeight, grey.data(), ColorFormat::GRAY, 0); };
        auto pair = [&] {
            e.engine->addFrameStereo(1.0, kWidth, kHeight, grey.data(), grey.data(), ColorFormat::GRAY, 0);
        };
        try {
            // The wrong input for the setting comes first: mono when stereo is on, the pair when
            // it is off.
            stereo ? mono() : pair();
            // FAIL ends the test at once, so on acceptance the other setting is not tried.
            FAIL() << "accepted against useStereo " << stereo;
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(error.what(), stereo ? monoText : stereoText);
        }
        // The refusal must not block the right input, which is taken as the first frame set with a
        // camera on every frame.
        stereo ? pair() : mono();
        ASSERT_EQ(e.control->frameSets.size(), 1u);
        const auto &set = *e.control->frameSets[0];
        EXPECT_EQ(set.frames.size(), stereo ? 2u : 1u);
        for (const auto &frame : set.frames) EXPECT_TRUE(frame->camera);
    }
}

TEST(FrameInputs, RefusesInputsThatCannotBeRead) {
    // Mono setting, so addFrameMono passes the useStereo check and reaches the checks listed
    // below.
    FakeEngine e(builder("useStereo: false\n"));
    const auto grey = picture(ColorFormat::GRAY);
    const auto frame = inputFrame(grey, ColorFormat::GRAY);
    // GRAY16 at 160 × 50 and FLOAT32 at 40 × 100 both read exactly the 16000-byte grey buffer (two
    // and four bytes a pixel), so only the format differs from a taken call.
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"null pixels", [&] { e.engine->addFrameMono(1.0, kWidth, kHeight, nullptr, ColorFormat::GRAY, 0); }},
        {"no width", [&] { e.engine->addFrameMono(1.0, 0, kHeight, grey.data(), ColorFormat::GRAY, 0); }},
        {"negative frame number", [&] { e.engine->addFrameMono(1.0, kWidth, kHeight, grey.data(), ColorFormat::GRAY, -1); }},
        // Auto exposure cannot measure these, and the engine does not convert them.
        {"16-bit picture", [&] { e.engine->addFrameMono(1.0, kWidth, kHeight / 2, grey.data(), ColorFormat::GRAY16, 0); }},
        {"float picture", [&] { e.engine->addFrameMono(1.0, kWidth / 4, kHeight, grey.data(), ColorFormat::FLOAT32, 0); }},
        {"no frames", [&] { e.engine->addFrameSet({&frame, 0, 1.0, 0}); }},
        {"null frame array", [&] { e.engine->addFrameSet({nullptr, 1, 1.0, 0}); }},
        {"visualisation", [&] { e.engine->createVisualization("VIDEO"); }},
    };
    // EXPECT_THROW continues after a failure, so a case that throws another type, or nothing,
    // fails alone.
    for (const auto &c : cases) EXPECT_THROW(c.second(), std::invalid_argument) << c.first;
    EXPECT_TRUE(e.control->frameSets.empty());
    // None of them was counted.
    e.engine->addFrameMono(2.0, kWidth, kHeight, grey.data(), ColorFormat::GRAY, 0);
    // A valid frame after all the refusals is collected alone, so none of them reached frameSets
    // or blocked later input.
    EXPECT_EQ(e.control->frameSets.size(), 1u);
}

TEST(FrameInputs, NoVisualisationTypeIsSupported) {
    FakeEngine e(builder());
    // The empty type is refused too, its message reading "Unsupported visualization type: .".
    for (const std::string type : {"VIDEO", "", "depth"}) {
        try {
            e.engine->createVisualization(type);
            ADD_FAILURE() << "accepted " << type;
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(error.what(), "Unsupported visualization type: " + type + ".");
        }
    }
}

TEST(FrameInputs, DepthFramesAreRefusedUnlessOnlyRecording) {
    // Default stereo configuration, not recording only.
    FakeEngine e(builder());
    const auto grey = picture(ColorFormat::GRAY);
    murvex::InputFrame frames[2] = {inputFrame(grey, ColorFormat::GRAY), inputFrame(grey, ColorFormat::GRAY)};
    frames[1].depth = true;
    try {
        e.engine->addFrameSet({frames, 2, 1.0, 0});
        FAIL() << "depth accepted";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "Depth inputs to VIO are currently not supported with `addFrameSet()`. "
                                   "To record, use `Vio::Builder::setRecordingOnly()`.");
    }
}

TEST(FrameInputs, InitialFramesOfAnyKindAreCountedAndIgnored) {
    // Mono setting with ignoreFirstFrames: 3. The first call is a frame set and the next two are
    // mono frames.
    FakeEngine e(builder("useStereo: false\nignoreFirstFrames: 3\n"));
    const auto grey = picture(ColorFormat::GRAY);
    const auto frame = inputFrame(grey, ColorFormat::GRAY);
    e.engine->addFrameSet({&frame, 1, 1.0, 0});
    e.engine->addFrameMono(2.0, kWidth, kHeight, grey.data(), ColorFormat::GRAY, 1);
    // After a frame set and a mono frame nothing has been handed on, so the frame-set call counts
    // among the initial frames.
    EXPECT_TRUE(e.control->frameSets.empty());
    e.engine->addFrameMono(3.0, kWidth, kHeight, grey.data(), ColorFormat::GRAY, 2);
    ASSERT_EQ(e.control->frameSets.size(), 1u);
    // The third call is handed on with its own time and frame number.
    EXPECT_EQ(e.control->frameSets[0]->time, 3.0);
    EXPECT_EQ(e.control->frameSets[0]->index, 2);
}

TEST(FrameInputs, FramesWaitForAutoExposureExceptWholeFrameSets) {
    // A mono setting with auto exposure on.
    FakeEngine e(builder("useStereo: false\naeEnabled: true\n"));
    const auto dark = std::vector<std::uint8_t>(kWidth * kHeight, 0);
    const auto target = std::vector<std::uint8_t>(kWidth * kHeight, 127);
    // Four black mono frames at times 0 to 0.6 are all held back.
    for (int i = 0; i < 4; ++i) e.engine->addFrameMono(0.2 * i, kWidth, kHeight, dark.data(), ColorFormat::GRAY, i);
    EXPECT_TRUE(e.control->frameSets.empty());
    // A picture of uniform 127 is handed on as the first frame set.
    e.engine->addFrameMono(1.0, kWidth, kHeight, target.data(), ColorFormat::GRAY, 4);
    EXPECT_EQ(e.control->frameSets.size(), 1u);
    // Converged once: later frames pass whatever their brightness.
    e.engine->addFrameMono(1.2, kWidth, kHeight, dark.data(), ColorFormat::GRAY, 5);
    EXPECT_EQ(e.control->frameSets.size(), 2u);

    // A separate engine, so the first engine's convergence does not carry over.
    FakeEngine sets(builder("useStereo: false\naeEnabled: true\n"));
    const auto frame = inputFrame(dark, ColorFormat::GRAY);
    // A black frame set is handed on at once, without the waiting the mono frames met.
    sets.engine->addFrameSet({&frame, 1, 0.0, 0});
    EXPECT_EQ(sets.control->frameSets.size(), 1u);
}

TEST(FrameInputs, ColourAndGreyCopiesKeepTheChannelOrderOfEveryFormat) {
    // copyChannels and copyPixel describe the tracker image's colour copy; grey is the value
    // expected in both grey copies.
    struct Case {
        ColorFormat format;
        int copyChannels;
        cv::Vec4b copyPixel;
        int grey;
    };
    // Grey 120 stays 120. Colour converts to kGreyOfColour, 122 with the common 0.299, 0.587,
    // 0.114 weights (59.8 + 58.7 + 3.4 ≈ 121.9); swapping red and blue would give about 90.5,
    // outside the ±1 tolerance. Colour copies keep red first, (200, 100, 30). Only RGBA keeps four
    // channels with alpha 255; the three-channel copies read 0 in element 3.
    const Case cases[] = {
        {ColorFormat::GRAY, 3, {120, 120, 120, 0}, 120},
        {ColorFormat::RGB, 3, {200, 100, 30, 0}, kGreyOfColour},
        {ColorFormat::BGR, 3, {200, 100, 30, 0}, kGreyOfColour},
        {ColorFormat::RGBA, 4, {200, 100, 30, 255}, kGreyOfColour},
        {ColorFormat::BGRA, 3, {200, 100, 30, 0}, kGreyOfColour},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        // A layout is either made of tracker images or of input frames: one engine for each.
        FakeEngine e(builder("useStereo: false\nstoreColorFrames: true\n"));
        FakeEngine sets(builder("useStereo: false\n"));
        const auto pixels = picture(c.format);
        e.engine->addFrameMono(1.0, kWidth, kHeight, pixels.data(), c.format, 0);
        const auto frame = inputFrame(pixels, c.format);
        sets.engine->addFrameSet({&frame, 1, 2.0, 1});
        ASSERT_EQ(e.control->frameSets.size(), 1u);
        ASSERT_EQ(sets.control->frameSets.size(), 1u);

        // The mono engine's set carries tracker images, and images[0] is camera 0's.
        tracker::Image &image = *e.control->frameSets[0]->images[0];
        const auto colour = image.getColorBitmap();
        ASSERT_TRUE(colour);
        EXPECT_EQ(colour->getChannelCount(), c.copyChannels);
        // The middle pixel, (80, 50).
        EXPECT_EQ(pixelAt(*colour, kWidth / 2, kHeight / 2), c.copyPixel);
        EXPECT_NEAR(pixelAt(*image.getBitmap(), kWidth / 2, kHeight / 2)[0], c.grey, 1);

        // The frame-set engine's set carries input frames, whose bitmap is the one-channel grey
        // copy.
        const util::Bitmap &grey = *sets.control->frameSets[0]->frames[0]->bitmap;
        EXPECT_EQ(grey.getChannelCount(), 1);
        EXPECT_NEAR(pixelAt(grey, 3, 3)[0], c.grey, 1);
    }
}

TEST(FrameInputs, PicturesOfChangingSizeAndFormatFitTheirPooledCopies) {
    struct Step {
        int width, height;
        ColorFormat format;
    };
    // Sizes shrink and grow in turn, from 16 × 10 up to 160 × 100, and the format changes at every
    // step.
    const Step steps[] = {{64, 40, ColorFormat::RGB}, {128, 80, ColorFormat::BGRA}, {32, 20, ColorFormat::GRAY},
        {160, 100, ColorFormat::RGBA}, {16, 10, ColorFormat::BGR}};
    // The frame-set input (whose camera keeps its first size) and the mono input that copies its
    // picture before camera set-up.
    for (const bool direct : {true, false}) {
        // A calibration without image sizes: the frames may have any.
        FakeEngine e(builder(direct ? "useStereo: false\n" : "useStereo: false\ndirectImageInput: false\n", false));
        int number = 0;
        for (const Step &step : steps) {
            // In the frame-set run every step keeps the first size, 64 × 40, and changes only the
            // format. In the mono run the size changes too.
            const Step s = direct ? Step{steps[0].width, steps[0].height, step.format} : step;
            SCOPED_TRACE(s.width);
            const auto pixels = picture(s.format, s.width, s.height);
            if (direct) {
                const auto frame = inputFrame(pixels, s.format, s.width, s.height);
                // Times 1 to 5 and frame numbers 0 to 4.
                e.engine->addFrameSet({&frame, 1, 1.0 + number, number});
            } else {
                e.engine->addFrameMono(1.0 + number, s.width, s.height, pixels.data(), s.format, number);
            }
            ++number;
            // back() is this step's set; at(0) throws if it holds no frame.
            const util::Bitmap &grey = *e.control->frameSets.back()->frames.at(0)->bitmap;
            EXPECT_EQ(grey.getWidth(), s.width);
            EXPECT_EQ(grey.getHeight(), s.height);
            EXPECT_EQ(grey.getChannelCount(), 1);
            const int expected = s.format == ColorFormat::GRAY ? 120 : kGreyOfColour;
            // The bottom-right pixel, the last of the picture, must hold the converted value as
            // well.
            EXPECT_NEAR(pixelAt(grey, s.width - 1, s.height - 1)[0], expected, 1);
        }
    }
}

TEST(FrameInputs, FrameSizesFollowTheCalibrationAndStayBounded) {
    const auto wrong = picture(ColorFormat::GRAY, 1, 1);
    const auto right = picture(ColorFormat::GRAY);
    const std::string wrongText = "Frame of camera 0 is 1x1 pixels, calibration.json gives 160x100.";
    const std::vector<murvex::MonocularFeature> features = {{1, 0.5f, 0.5f}};
    const std::vector<murvex::StereoFeature> stereoFeatures = {{1, 0.5f, 0.5f, 0.5f, 0.5f}};
    // Full-size GRAY16 depth, 32000 bytes, for the colour-with-depth input.
    const std::vector<std::uint8_t> depth(2 * kWidth * kHeight, 10);
    struct Case {
        const char *input;
        bool stereo;
        // Each add takes the engine, a picture, its width and height, and a number used as both
        // time and frame number.
        std::function<void(api::InternalAPI &, const std::vector<std::uint8_t> &, int, int, int)> add;
    };
    const std::vector<Case> cases = {
        {"mono", false,
            [](api::InternalAPI &vio, const auto &p, int w, int h, int n) {
                vio.addFrameMono(n, w, h, p.data(), ColorFormat::GRAY, n);
            }},
        {"frame set", false,
            [](api::InternalAPI &vio, const auto &p, int w, int h, int n) {
                const auto frame = inputFrame(p, ColorFormat::GRAY, w, h);
                vio.addFrameSet({&frame, 1, 1.0 * n, n});
            }},
        {"mono features", false,
            [&](api::InternalAPI &vio, const auto &, int w, int h, int n) {
                vio.addMonoFeatures(n, w, h, features.data(), features.size(), n);
            }},
        {"stereo", true,
            [](api::InternalAPI &vio, const auto &p, int w, int h, int n) {
                vio.addFrameStereo(n, w, h, p.data(), p.data(), ColorFormat::GRAY, n);
            }},
        {"stereo features", true,
            [&](api::InternalAPI &vio, const auto &, int w, int h, int n) {
                vio.addStereoFeatures(n, w, h, stereoFeatures.data(), stereoFeatures.size(), n);
            }},
        {"colour with depth", true,
            [&](api::InternalAPI &vio, const auto &p, int w, int h, int n) {
                vio.addRgbdFrameSameSize(n, w, h, p.data(), depth.data(), ColorFormat::GRAY, ColorFormat::GRAY16, 0.01, n);
            }},
    };
    // A fresh engine per input, so each refused call is the engine's first frame.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        FakeEngine e(builder(c.stereo ? "useStereo: true\n" : "useStereo: false\n"));
        // A first frame of another size than calibrated is refused, and then a right one is taken.
        try {
            // The message names camera 0, the 1x1 size given and the 160x100 calibrated.
            c.add(*e.engine, wrong, 1, 1, 0);
            ADD_FAILURE() << "a 1x1 frame was taken";
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(error.what(), wrongText);
        }
        // One row short, 160 × 99, is refused too. The buffer is larger than needed, so only the
        // size differs from a taken call.
        EXPECT_THROW(c.add(*e.engine, right, kWidth, kHeight - 1, 1), std::invalid_argument);
        // Neither refusal was handed on.
        EXPECT_TRUE(e.control->frameSets.empty());
        c.add(*e.engine, right, kWidth, kHeight, 2);
        c.add(*e.engine, right, kWidth, kHeight, 3);
        // Both right frames are taken.
        EXPECT_EQ(e.control->frameSets.size(), 2u);
    }

    // Scaled calibrations expect the scaled size.
    FakeEngine scaled(murvex::Vio::builder().setCalibrationJSONScaled(calibrationText(true), 80, 50)
                          .setConfigurationYAML("useStereo: false\n"));
    // Scaled to 80 × 50, the calibrated 160 × 100 is refused and 80 × 50 is taken; the buffer
    // holds more than the 4000 bytes that size reads.
    EXPECT_THROW(scaled.engine->addFrameMono(1.0, kWidth, kHeight, right.data(), ColorFormat::GRAY, 0),
        std::invalid_argument);
    scaled.engine->addFrameMono(2.0, 80, 50, right.data(), ColorFormat::GRAY, 1);
    EXPECT_EQ(scaled.control->frameSets.size(), 1u);

    // Without sizes in the calibration frames are still bounded, before any pixel is read.
    FakeEngine unsized(builder("useStereo: false\n", false));
    // 20000 bytes: one row of 20000 grey pixels.
    const std::vector<std::uint8_t> wide(20000, 7);
    try {
        // The side limit of 8192 refuses a width of 20000, with both limits named in the message.
        unsized.engine->addFrameMono(1.0, 20000, 1, wide.data(), ColorFormat::GRAY, 0);
        ADD_FAILURE() << "a frame 20000 pixels wide was taken";
    } catch (const std::invalid_argument &error) {
        EXPECT_EQ(std::string(error.what()), "Frame of camera 0 is 20000x1 pixels, larger than supported (at most "
                                             "8192 pixels a side and 16777216 pixels in all).");
    }
    // 4097 × 4097 = 16785409 pixels. Each side is within 8192, but the total exceeds 16777216
    // (4096 × 4096), so the total limit refuses it.
    const std::vector<std::uint8_t> large(4097 * 4097, 7);
    const auto frame = inputFrame(large, ColorFormat::GRAY, 4097, 4097);
    EXPECT_THROW(unsized.engine->addFrameSet({&frame, 1, 2.0, 1}), std::invalid_argument);
    EXPECT_TRUE(unsized.control->frameSets.empty());
}

// Without a size in the calibration, a frame-set picture of another size than its camera's first is
// refused at the call, as the stereo input refuses it, before it is recorded; the camera's own
// size goes on.
TEST(FrameInputs, FrameSetPicturesOfAnotherSizeThanTheirCamerasAreRefused) {
    test_support::TempFolder folder;
    const auto first = picture(ColorFormat::GRAY), other = picture(ColorFormat::GRAY, kWidth / 2, kHeight / 2);
    {
        // No image sizes in the calibration, so only each camera's first picture fixes its size.
        FakeEngine e(builder("useStereo: true\nrecordingBinaryVideo: true\n", false).setRecordingFolder(folder.path));
        // With otherCamera 0 or 1, that camera's frame is swapped for the 80 × 50 picture; -1
        // keeps both at full size.
        const auto add = [&](int number, int otherCamera) {
            murvex::InputFrame frames[2] = {inputFrame(first, ColorFormat::GRAY), inputFrame(first, ColorFormat::GRAY)};
            if (otherCamera >= 0) frames[otherCamera] = inputFrame(other, ColorFormat::GRAY, kWidth / 2, kHeight / 2);
            e.engine->addFrameSet({frames, 2, 1.0 + number, number});
        };
        // The first set fixes both cameras at 160 × 100.
        add(0, -1);
        for (const int camera : {0, 1}) {
            try {
                // Frame numbers 1 and 2 go to the refused sets, one for each camera, and both must
                // give the same message.
                add(1 + camera, camera);
                ADD_FAILURE() << "camera " << camera << " took a picture of another size";
            } catch (const std::invalid_argument &error) {
                EXPECT_STREQ(error.what(), "Input image size differs from the first image's.");
            }
        }
        // A full set after the refusals is still taken, giving 2 frame sets in all.
        add(3, -1);
        EXPECT_EQ(e.control->frameSets.size(), 2u);
    }
    // Read after the engine's scope has closed, so the engine is gone before its data.jsonl is
    // read.
    std::ifstream data(folder.file("data.jsonl"));
    int framesLines = 0;
    // Counts lines containing the quoted key "frames". The refused calls must add none, leaving 2.
    for (std::string line; std::getline(data, line);) framesLines += line.find("\"frames\"") != std::string::npos;
    EXPECT_EQ(framesLines, 2);
}

// Frames lines of a recording, and the pictures stream `stream` of its raw video holds.
int framesLines(const test_support::TempFolder &folder) {
    // Counts data.jsonl lines containing the quoted key "frames".
    std::ifstream data(folder.file("data.jsonl"));
    int count = 0;
    for (std::string line; std::getline(data, line);) count += line.find("\"frames\"") != std::string::npos;
    return count;
}

long picturesIn(const test_support::TempFolder &folder, int stream) {
    // Stream 0 is data.bin, stream 1 data2.bin, stream 2 data3.bin.
    const std::string name = stream == 0 ? "data.bin" : "data" + std::to_string(stream + 1) + ".bin";
    int height = 0, width = 0;
    char format[16] = {};
    const std::string side = folder.read(name + ".json");
    // The side file must read fps, height, pixelFormat, width in that order with no spaces; fps is
    // skipped and pixelFormat is read up to 15 characters.
    if (std::sscanf(side.c_str(), R"({"fps":%*d,"height":%d,"pixelFormat":"%15[^"]","width":%d})", &height, format,
            &width) != 3) {
        // -1 when the side file does not match that layout, so a caller expecting a count sees the
        // mismatch.
        return -1;
    }
    // Two bytes a pixel for gray16le, one otherwise. A 160 × 100 gray picture, for example, is
    // 16000 bytes, and a 48000-byte data.bin holds 3 pictures.
    const long bytes = static_cast<long>(width) * height * (std::string(format) == "gray16le" ? 2 : 1);
    // Integer division, so bytes short of a whole picture are not counted.
    return static_cast<long>(folder.read(name).size()) / bytes;
}

using test_support::IdleFrontend;

// What the engine would refuse it refuses at the call, before anything is recorded, whatever the
// settings that decide which check runs: the call throws (std::invalid_argument but for a frame
// beyond the calibration, std::out_of_range as camera set-up has it) and leaves no frames line and
// no picture in any stream; the calls around it are recorded and handed on. What the engine takes
// in some setting (pictures copied first, cameras not flowed against each other) is taken there.
TEST(FrameInputs, RefusedCallsLeaveNothingRecorded) {
    const auto grey = picture(ColorFormat::GRAY), half = picture(ColorFormat::GRAY, kWidth / 2, kHeight / 2);
    const auto colour = picture(ColorFormat::RGB);
    const std::vector<std::uint8_t> depth(2 * kWidth * kHeight, 10), halfDepth(kWidth * kHeight / 2, 10);
    const std::string otherSize = "Input image size differs from the first image's.";
    const std::vector<murvex::MonocularFeature> monoFeatures = {{1, 10.5f, 20.5f}};
    const std::vector<murvex::StereoFeature> stereoFeatures = {{1, 10.5f, 20.5f, 8.5f, 20.5f}};
    // Camera 1's picture at half size when `bad`; all pictures grey.
    const auto frameSet = [&](api::InternalAPI &vio, int n, bool bad, bool depthFrame) {
        murvex::InputFrame frames[2] = {inputFrame(grey, ColorFormat::GRAY), inputFrame(grey, ColorFormat::GRAY)};
        // Size and depth are never bad at once: a bad depth set keeps both pictures at full size.
        if (bad && !depthFrame) frames[1] = inputFrame(half, ColorFormat::GRAY, kWidth / 2, kHeight / 2);
        // Assigned on every call, so good calls carry depth false.
        frames[1].depth = bad && depthFrame;
        vio.addFrameSet({frames, 2, 1.0 + n, n});
    };
    // Two grey frames, or when `bad` camera 0's alone (`fewer`) or camera 1's without its picture.
    const auto shapedSet = [&](api::InternalAPI &vio, int n, bool bad, bool fewer) {
        murvex::InputFrame frames[2] = {inputFrame(grey, ColorFormat::GRAY), inputFrame(grey, ColorFormat::GRAY)};
        if (bad && !fewer) frames[1].data = nullptr;
        // Bad and fewer sends camera 0's frame alone; bad and not fewer sends two frames, camera
        // 1's without pixels.
        vio.addFrameSet({frames, bad && fewer ? 1u : 2u, 1.0 + n, n});
    };
    // Every picture of the call (depth included) at half size when `bad`.
    const auto side = [](bool bad, int full) { return bad ? full / 2 : full; };
    struct Setting {
        std::string yaml;
        bool frontEnd = false;
    };
    // `stereo` is the default configuration.
    const Setting mono{"useStereo: false\n"}, stereo{""}, rectified{"useRectification: true\n"};
    const Setting monoRectified{"useStereo: false\nuseRectification: true\n"};
    const Setting slam{"useSlam: true\n"};
    struct Case {
        const char *name;
        std::vector<Setting> settings; // the row holds in each
        std::function<void(api::InternalAPI &, int number, bool bad)> add;
        // The number of streams, from stream 0, whose raw pictures are counted; 0 counts none.
        int streams;
        std::string error; // empty: the bad call is taken
        int badCall = 1;   // of three calls
    };
    // When bad, 80 × 50 from the `half` buffer.
    const auto monoPicture = [&](api::InternalAPI &vio, int n, bool bad) {
        vio.addFrameMono(n, side(bad, kWidth), side(bad, kHeight), (bad ? half : grey).data(), ColorFormat::GRAY, n);
    };
    const auto stereoPair = [&](api::InternalAPI &vio, int n, bool bad) {
        const auto &p = bad ? half : grey;
        vio.addFrameStereo(n, side(bad, kWidth), side(bad, kHeight), p.data(), p.data(), ColorFormat::GRAY, n);
    };
    const auto colourWithDepth = [&](api::InternalAPI &vio, int n, bool bad) {
        vio.addRgbdFrameSameSize(n, side(bad, kWidth), side(bad, kHeight), (bad ? half : grey).data(),
            (bad ? halfDepth : depth).data(), ColorFormat::GRAY, ColorFormat::GRAY16, 0.01, n);
    };
    // Each case gives the settings it runs in, the call, the streams counted, the bad call's
    // message (empty if it is taken) and which of calls 0 to 2 is bad. In "frame sets of another
    // shape without stereo" the call passes n == 1 as `fewer`, so bad call 1 sends camera 0 alone.
    // Two cases make call 0 bad, so the two sizes arrive before any set is taken.
    const Case cases[] = {
        {"mono picture of another size", {mono, monoRectified, {mono.yaml, true}}, monoPicture, 1, otherSize},
        {"stereo pair of another size", {stereo, rectified, {"", true}}, stereoPair, 2, otherSize},
        // Copied pictures go into frame sets, which take any size. (A raw stream keeps its first
        // size, so the taken rows of two sizes count no pictures.)
        {"mono picture of another size, copied first", {{"useStereo: false\ndirectImageInput: false\n"}},
            monoPicture, 0, ""},
        {"stereo pair of another size, copied first", {{"directImageInput: false\n"}}, stereoPair, 0, ""},
        {"mono colour picture for a front end", {{mono.yaml, true}},
            [&](api::InternalAPI &vio, int n, bool bad) {
                // When bad, RGB at full size, so only the channel count differs.
                vio.addFrameMono(n, kWidth, kHeight, (bad ? colour : grey).data(),
                    bad ? ColorFormat::RGB : ColorFormat::GRAY, n);
            },
            1, "Frontend tracker requires single-channel images"},
        {"stereo colour pair for a front end", {{"", true}},
            [&](api::InternalAPI &vio, int n, bool bad) {
                // When bad, an RGB pair at full size.
                const auto &p = bad ? colour : grey;
                vio.addFrameStereo(n, kWidth, kHeight, p.data(), p.data(), bad ? ColorFormat::RGB : ColorFormat::GRAY, n);
            },
            2, "Frontend tracker requires single-channel images"},
        // Without stereo the colour picture is a mono picture; with stereo the RGB-D factory takes it.
        {"colour with depth of another size", {mono, stereo, rectified}, colourWithDepth, 2, otherSize},
        {"colour with unaligned depth of another size", {stereo},
            [&](api::InternalAPI &vio, int n, bool bad) {
                // Only the colour picture halves; the depth keeps its own 160 × 100 size.
                vio.addRgbdFrameUnalignedDepth(n, side(bad, kWidth), side(bad, kHeight), kWidth, kHeight,
                    (bad ? half : grey).data(), depth.data(), ColorFormat::GRAY, ColorFormat::GRAY16, 0.01, n);
            },
            2, otherSize},
        {"frame set with a depth frame", {stereo, mono},
            [&](api::InternalAPI &vio, int n, bool bad) { frameSet(vio, n, bad, true); }, 2,
            "Depth inputs to VIO are currently not supported with `addFrameSet()`. "
            "To record, use `Vio::Builder::setRecordingOnly()`."},
        // The features alone are recorded, after the pictures are checked.
        {"stereo features with pictures in a format the engine does not take", {stereo},
            [&](api::InternalAPI &vio, int n, bool bad) {
                // When bad, GRAY16 at 160 × 50, which reads exactly the grey buffer's 16000 bytes,
                // so only the format differs.
                vio.addStereoFeaturesWithFrames(n, kWidth, kHeight / (bad ? 2 : 1), stereoFeatures.data(),
                    stereoFeatures.size(), grey.data(), grey.data(), bad ? ColorFormat::GRAY16 : ColorFormat::GRAY, n);
            },
            0, "Frame input in unsupported color format 7."},
        {"stereo features with pictures of another size", {stereo},
            [&](api::InternalAPI &vio, int n, bool bad) {
                const auto &p = bad ? half : grey;
                vio.addStereoFeaturesWithFrames(n, side(bad, kWidth), side(bad, kHeight), stereoFeatures.data(),
                    stereoFeatures.size(), p.data(), p.data(), ColorFormat::GRAY, n);
            },
            0, otherSize},
        // SLAM takes the key-frame pictures beside mono features with depth; without it they are
        // recorded and not read.
        {"mono features with depth and pictures of another size", {slam},
            [&](api::InternalAPI &vio, int n, bool bad) {
                // The depth halves with the pictures: halfDepth holds 80 × 50 two-byte pixels,
                // 8000 bytes.
                const auto &p = bad ? half : grey;
                vio.addMonoFeaturesWithFrame(n, side(bad, kWidth), side(bad, kHeight), monoFeatures.data(),
                    monoFeatures.size(), (bad ? halfDepth : depth).data(), ColorFormat::GRAY16, p.data(), p.data(),
                    ColorFormat::GRAY, 0.01, n);
            },
            3, otherSize},
        {"mono features with depth and pictures of another size, without SLAM", {stereo},
            [&](api::InternalAPI &vio, int n, bool bad) {
                // The same call with stereo and no SLAM is taken, and no stream is counted.
                const auto &p = bad ? half : grey;
                vio.addMonoFeaturesWithFrame(n, side(bad, kWidth), side(bad, kHeight), monoFeatures.data(),
                    monoFeatures.size(), (bad ? halfDepth : depth).data(), ColorFormat::GRAY16, p.data(), p.data(),
                    ColorFormat::GRAY, 0.01, n);
            },
            0, ""},
        {"mono features with unaligned depth and a picture of another size", {slam},
            [&](api::InternalAPI &vio, int n, bool bad) {
                // Only the picture halves; the depth keeps its own 160 × 100 size.
                vio.addMonoFeaturesWithUnalignedDepth(n, side(bad, kWidth), side(bad, kHeight), monoFeatures.data(),
                    monoFeatures.size(), kWidth, kHeight, depth.data(), ColorFormat::GRAY16, 0.01,
                    (bad ? half : grey).data(), ColorFormat::GRAY, n);
            },
            2, otherSize},
        {"mono features with unaligned depth and a picture in a format the engine does not take", {stereo, slam},
            [&](api::InternalAPI &vio, int n, bool bad) {
                // When bad, the picture is passed as GRAY16 at 160 × 50.
                vio.addMonoFeaturesWithUnalignedDepth(n, kWidth, kHeight / (bad ? 2 : 1), monoFeatures.data(),
                    monoFeatures.size(), kWidth, kHeight, depth.data(), ColorFormat::GRAY16, 0.01, grey.data(),
                    bad ? ColorFormat::GRAY16 : ColorFormat::GRAY, n);
            },
            2, "Frame input in unsupported color format 7."},
        {"stereo frame set with a frame beyond the calibration", {stereo},
            [&](api::InternalAPI &vio, int n, bool bad) {
                const murvex::InputFrame frames[3] = {inputFrame(grey, ColorFormat::GRAY),
                    inputFrame(grey, ColorFormat::GRAY), inputFrame(grey, ColorFormat::GRAY)};
                // When bad, all three frames are passed. The third has no calibrated camera, and
                // its std::out_of_range is caught below as a std::exception.
                vio.addFrameSet({frames, bad ? 3u : 2u, 1.0 + n, n});
            },
            2, "Camera 2 is not in the calibration, which has 2 cameras."},
        {"stereo frame set of two sizes", {stereo},
            [&](api::InternalAPI &vio, int n, bool bad) { frameSet(vio, n, bad, false); }, 2,
            "Frame of camera 1 is 80x50 pixels, camera 0's is 160x100: "
            "cameras tracked against each other need pictures of one size.",
            0},
        // The layout of the first frame sets tracks both cameras, directly or through rectified
        // copies; without stereo it tracks only the first.
        {"stereo frame set with fewer frames than its layout", {stereo, rectified},
            [&](api::InternalAPI &vio, int n, bool bad) { shapedSet(vio, n, bad, true); }, 2,
            "frame set has 1 frames, fewer than the 2 of its layout"},
        {"stereo frame set without a picture its layout tracks", {stereo, rectified},
            [&](api::InternalAPI &vio, int n, bool bad) { shapedSet(vio, n, bad, false); }, 2,
            "frame 1 of the multi-camera frames has no image"},
        {"frame sets of another shape without stereo", {mono},
            [&](api::InternalAPI &vio, int n, bool bad) { shapedSet(vio, n, bad, n == 1); }, 1, ""},
        // Without overlaps each camera is tracked on its own, without stereo only the first, and
        // with rectification rectified copies of one size: two sizes from the start are taken.
        {"frame sets of two sizes, not flowed against each other",
            {{"cameraOverlapFraction: 0\n"}, mono, rectified},
            [&](api::InternalAPI &vio, int n, bool) { frameSet(vio, n, true, false); }, 2, "", 0},
    };
    for (const Case &c : cases) {
        for (const Setting &setting : c.settings) {
            SCOPED_TRACE(std::string(c.name) + " with \"" + setting.yaml + "\"" + (setting.frontEnd ? " and a front end" : ""));
            test_support::TempFolder folder;
            int taken = 0;
            {
                // Each run records raw video into its own folder, with a calibration without image
                // sizes.
                auto b = builder(setting.yaml + "recordingBinaryVideo: true\n", false).setRecordingFolder(folder.path);
                if (setting.frontEnd) b = b.setFrontend(std::make_unique<IdleFrontend>());
                FakeEngine e(b);
                for (int call = 0; call < 3; ++call) {
                    // The good calls are outside any try, so an exception from one of them escapes
                    // and fails the test.
                    if (call != c.badCall) {
                        c.add(*e.engine, call, false);
                        continue;
                    }
                    try {
                        c.add(*e.engine, call, true);
                        // Reached only when the bad call was taken, which is right only for cases
                        // with an empty error.
                        EXPECT_EQ(c.error, "") << "taken";
                    } catch (const std::exception &error) {
                        // Matched by message only, so both std::invalid_argument and the
                        // calibration case's std::out_of_range are checked here.
                        EXPECT_EQ(error.what(), c.error);
                    }
                }
                // Three calls are taken when the bad one is accepted, two when it is refused.
                taken = c.error.empty() ? 3 : 2;
                EXPECT_EQ(e.control->frameSets.size(), static_cast<std::size_t>(taken));
            }
            // Checked after the engine's scope has closed.
            EXPECT_EQ(framesLines(folder), taken);
            // A refused call must leave no picture in any counted stream, so each stream holds
            // exactly `taken`.
            for (int stream = 0; stream < c.streams; ++stream) EXPECT_EQ(picturesIn(folder, stream), taken) << stream;
        }
    }
}

// Inputs that set up camera 1 refuse it beyond a calibration of one camera at the call, with camera
// set-up's std::out_of_range, before anything is recorded; only recording, they are recorded.
TEST(FrameInputs, ASecondCameraBeyondTheCalibrationIsRefusedBeforeRecording) {
    const std::string two = calibrationText(false);
    // Cut before the second camera's object and closed again, keeping camera 0 alone.
    const std::string one = two.substr(0, two.find(",{\"model\"")) + "]}";
    const auto grey = picture(ColorFormat::GRAY);
    const std::vector<std::uint8_t> depth(2 * kWidth * kHeight, 10);
    const std::vector<murvex::MonocularFeature> monoFeatures = {{1, 10.5f, 20.5f}};
    const std::vector<murvex::StereoFeature> stereoFeatures = {{1, 10.5f, 20.5f, 8.5f, 20.5f}};
    // Four inputs that set up camera 1.
    const std::pair<const char *, std::function<void(api::InternalAPI &)>> inputs[] = {
        {"stereo pair",
            [&](api::InternalAPI &vio) {
                vio.addFrameStereo(1.0, kWidth, kHeight, grey.data(), grey.data(), ColorFormat::GRAY, 0);
            }},
        {"stereo features",
            [&](api::InternalAPI &vio) {
                vio.addStereoFeatures(1.0, kWidth, kHeight, stereoFeatures.data(), stereoFeatures.size(), 0);
            }},
        {"colour with unaligned depth",
            [&](api::InternalAPI &vio) {
                vio.addRgbdFrameUnalignedDepth(1.0, kWidth, kHeight, kWidth, kHeight, grey.data(), depth.data(),
                    ColorFormat::GRAY, ColorFormat::GRAY16, 0.01, 0);
            }},
        {"mono features with unaligned depth",
            [&](api::InternalAPI &vio) {
                // No picture: nullptr with ColorFormat::NONE.
                vio.addMonoFeaturesWithUnalignedDepth(1.0, kWidth, kHeight, monoFeatures.data(), monoFeatures.size(),
                    kWidth, kHeight, depth.data(), ColorFormat::GRAY16, 0.01, nullptr, ColorFormat::NONE, 0);
            }},
    };
    for (const auto &input : inputs) {
        for (const bool recordingOnly : {false, true}) {
            SCOPED_TRACE(std::string(input.first) + (recordingOnly ? ", recording only" : ""));
            test_support::TempFolder folder;
            {
                // Default configuration plus raw video recording.
                FakeEngine e(murvex::Vio::builder()
                                 .setCalibrationJSON(one)
                                 .setConfigurationYAML("recordingBinaryVideo: true\n")
                                 .setRecordingOnly(recordingOnly)
                                 .setRecordingFolder(folder.path));
                if (recordingOnly) {
                    // Recording only, the call must not throw, and it leaves one frames line.
                    input.second(*e.engine);
                } else {
                    // Otherwise the call throws camera set-up's std::out_of_range, hands nothing
                    // on and leaves no frames line.
                    EXPECT_THROW(input.second(*e.engine), std::out_of_range);
                    EXPECT_TRUE(e.control->frameSets.empty());
                }
            }
            EXPECT_EQ(framesLines(folder), recordingOnly ? 1 : 0);
        }
    }
}

// Calibrated sizes refuse no build: only the calls say which cameras are fed and flowed against
// each other. With camera 1 calibrated at half size (or a third camera no call feeds), every
// setting builds and every input that flows no pictures of two sizes against each other runs;
// with stereo and overlaps a frame set of both cameras at their calibrated sizes is refused at the
// call, with nothing recorded.
TEST(FrameInputs, CalibratedSizesRefuseOnlyTheCallsThatFlowThemAgainstEachOther) {
    // The camera sizes as calibrationText(true) writes them.
    const std::string size = "\"imageWidth\":160,\"imageHeight\":100";
    const std::string full = calibrationText(true);
    std::string halfSecond = full;
    // rfind picks the last camera's sizes, so camera 1 becomes 80 × 50 while camera 0 stays 160 ×
    // 100.
    halfSecond.replace(halfSecond.rfind(size), size.size(), "\"imageWidth\":80,\"imageHeight\":50");
    // The stereo calibration with a third camera, at half size, that no call below feeds.
    std::string unfedThird = full;
    // Where the last camera's object starts.
    const std::size_t lastCamera = unfedThird.rfind("{\"model\"");
    // The last camera's object, up to but not including the final `]}`.
    std::string third = unfedThird.substr(lastCamera, unfedThird.rfind("]}") - lastCamera);
    third.replace(third.find(size), size.size(), "\"imageWidth\":80,\"imageHeight\":50");
    // Inserted as a third camera just before the closing `]}`.
    unfedThird.insert(unfedThird.rfind("]}"), "," + third);

    const auto grey = picture(ColorFormat::GRAY), half = picture(ColorFormat::GRAY, kWidth / 2, kHeight / 2);
    const std::vector<std::uint8_t> halfDepth(kWidth * kHeight / 2, 10);
    const std::vector<murvex::MonocularFeature> features = {{1, 10.5f, 20.5f}};
    // Camera 0 at 160 × 100 and camera 1 at 80 × 50, each at its calibrated size in halfSecond.
    const auto bothCameras = [&](api::InternalAPI &vio, int n) {
        const murvex::InputFrame frames[2] = {
            inputFrame(grey, ColorFormat::GRAY), inputFrame(half, ColorFormat::GRAY, kWidth / 2, kHeight / 2)};
        vio.addFrameSet({frames, 2, 1.0 + n, n});
    };
    struct Case {
        const char *name;
        // Refers to halfSecond or unfedThird, which outlive the cases.
        const std::string &calibration;
        std::string yaml;
        std::function<void(api::InternalAPI &, int)> add;
        std::string error; // empty: taken
    };
    // Only the stereo frame set of both cameras is refused. The same pair is taken without stereo
    // or without overlaps, and camera 0 alone, RGB-D and mono features with half-size unaligned
    // depth, and both inputs beside the unfed third camera are all taken.
    const Case cases[] = {
        {"stereo frame set of both cameras", halfSecond, "", bothCameras,
            "Frame of camera 1 is 80x50 pixels, camera 0's is 160x100: "
            "cameras tracked against each other need pictures of one size."},
        {"stereo frame set of camera 0", halfSecond, "",
            [&](api::InternalAPI &vio, int n) {
                const murvex::InputFrame frame = inputFrame(grey, ColorFormat::GRAY);
                vio.addFrameSet({&frame, 1, 1.0 + n, n});
            },
            ""},
        {"frame set without stereo", halfSecond, "useStereo: false\n", bothCameras, ""},
        {"frame set without overlaps", halfSecond, "cameraOverlapFraction: 0\n", bothCameras, ""},
        {"colour with unaligned depth, with stereo", halfSecond, "",
            [&](api::InternalAPI &vio, int n) {
                // Depth at 80 × 50 from halfDepth, 8000 bytes, with the colour at full size.
                vio.addRgbdFrameUnalignedDepth(n, kWidth, kHeight, kWidth / 2, kHeight / 2, grey.data(),
                    halfDepth.data(), ColorFormat::GRAY, ColorFormat::GRAY16, 0.01, n);
            },
            ""},
        {"mono features with unaligned depth", halfSecond, "",
            [&](api::InternalAPI &vio, int n) {
                // Features with half-size depth and no picture.
                vio.addMonoFeaturesWithUnalignedDepth(n, kWidth, kHeight, features.data(), features.size(),
                    kWidth / 2, kHeight / 2, halfDepth.data(), ColorFormat::GRAY16, 0.01, nullptr, ColorFormat::NONE, n);
            },
            ""},
        {"stereo pair beside an unfed camera", unfedThird, "",
            [&](api::InternalAPI &vio, int n) {
                vio.addFrameStereo(n, kWidth, kHeight, grey.data(), grey.data(), ColorFormat::GRAY, n);
            },
            ""},
        {"stereo frame set beside an unfed camera", unfedThird, "",
            [&](api::InternalAPI &vio, int n) {
                const murvex::InputFrame frames[2] = {
                    inputFrame(grey, ColorFormat::GRAY), inputFrame(grey, ColorFormat::GRAY)};
                vio.addFrameSet({frames, 2, 1.0 + n, n});
            },
            ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempFolder folder;
        std::size_t taken = 0;
        {
            FakeEngine e(murvex::Vio::builder()
                             .setCalibrationJSON(c.calibration)
                             .setConfigurationYAML(c.yaml + "recordingBinaryVideo: true\n")
                             .setRecordingFolder(folder.path));
            // Two calls each: a refused case must refuse the second call as well, and a taken case
            // must take both.
            for (int call = 0; call < 2; ++call) {
                try {
                    c.add(*e.engine, call);
                    EXPECT_EQ(c.error, "") << "taken";
                } catch (const std::invalid_argument &error) {
                    EXPECT_EQ(error.what(), c.error);
                }
            }
            // Counted inside the engine's scope, to compare with the frames lines read after it
            // closes.
            taken = e.control->frameSets.size();
            EXPECT_EQ(taken, c.error.empty() ? 2u : 0u);
        }
        EXPECT_EQ(framesLines(folder), static_cast<int>(taken));
    }
    // Recording only, nothing is flowed: the calls of two sizes are recorded.
    test_support::TempFolder folder;
    {
        FakeEngine recordingOnly(murvex::Vio::builder()
                                     .setCalibrationJSON(halfSecond)
                                     .setConfigurationYAML("recordingBinaryVideo: true\n")
                                     .setRecordingOnly(true)
                                     .setRecordingFolder(folder.path));
        // The recording-only engine leaves controlBuilt false, and its call with two sizes still
        // records one frames line.
        EXPECT_FALSE(recordingOnly.controlBuilt);
        bothCameras(*recordingOnly.engine, 0);
    }
    EXPECT_EQ(framesLines(folder), 1);
}

// Every picture a frame set holds, read in full here (not in the image library, which is not
// instrumented): under AddressSanitizer this fails when one still points into a buffer the
// caller freed.
long readAllPictures(const tracker::FrameSet &set) {
    long sum = 0;
    auto read = [&](const util::Bitmap *bitmap) {
        // Absent bitmaps are skipped.
        if (!bitmap) return;
        const cv::Mat &m = bitmap->getMat();
        for (int y = 0; y < m.rows; ++y) {
            const std::uint8_t *row = m.ptr<std::uint8_t>(y);
            // A row holds cols × elemSize bytes, so every channel of every pixel is summed.
            for (size_t x = 0; x < m.cols * m.elemSize(); ++x) sum += row[x];
        }
    };
    for (const auto &frame : set.frames) read(frame->bitmap.get());
    for (const auto &image : set.images) {
        if (!image) continue;
        read(image->getBitmap());
        read(image->getColorBitmap().get());
    }
    // Only a positive sum is checked.
    return sum;
}

TEST(FrameInputs, CallersBuffersAreNotReadAfterTheCall) {
    // Colour copies are kept, so the tracker images also hold colour bitmaps to read.
    const std::string keep = "storeColorFrames: true\n";
    struct Case {
        const char *name;
        std::string yaml;
        std::function<void(murvex::Vio &, const std::uint8_t *, const std::uint8_t *)> input;
    };
    const Case cases[] = {
        {"stereo", keep,
            [](murvex::Vio &v, const std::uint8_t *l, const std::uint8_t *r) {
                v.addFrameStereo(1.0, kWidth, kHeight, l, r, ColorFormat::RGB, 0);
            }},
        {"mono", keep + "useStereo: false\n",
            [](murvex::Vio &v, const std::uint8_t *l, const std::uint8_t *) {
                v.addFrameMono(1.0, kWidth, kHeight, l, ColorFormat::RGB, 0);
            }},
        {"mono copied first", keep + "useStereo: false\ndirectImageInput: false\n",
            [](murvex::Vio &v, const std::uint8_t *l, const std::uint8_t *) {
                v.addFrameMono(1.0, kWidth, kHeight, l, ColorFormat::RGB, 0);
            }},
        {"frame set", keep,
            [](murvex::Vio &v, const std::uint8_t *l, const std::uint8_t *r) {
                // Fields not set here keep their defaults.
                murvex::InputFrame frames[2];
                for (int i = 0; i < 2; ++i) {
                    frames[i].data = i == 0 ? l : r;
                    frames[i].width = kWidth;
                    frames[i].height = kHeight;
                    frames[i].colorFormat = ColorFormat::RGB;
                }
                v.addFrameSet({frames, 2, 1.0, 0});
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine e(builder(c.yaml));
        const auto pixels = picture(ColorFormat::RGB);
        // Heap copies of the RGB picture, so freeing them after the call releases exactly the
        // buffers the engine was given.
        auto left = std::make_unique<std::uint8_t[]>(pixels.size());
        auto right = std::make_unique<std::uint8_t[]>(pixels.size());
        std::copy(pixels.begin(), pixels.end(), left.get());
        std::copy(pixels.begin(), pixels.end(), right.get());
        c.input(*e.engine, left.get(), right.get());
        // Freed before the collected set is read.
        left.reset();
        right.reset();
        ASSERT_EQ(e.control->frameSets.size(), 1u);
        EXPECT_GT(readAllPictures(*e.control->frameSets[0]), 0);
    }
}

TEST(FrameInputs, OnlyTheFirstFrameWithoutStereo) {
    FakeEngine e(builder("useStereo: false\n"));
    const auto grey = picture(ColorFormat::GRAY);
    // The third frame has no calibrated camera: never looked at.
    const murvex::InputFrame frames[3] = {inputFrame(grey, ColorFormat::GRAY), inputFrame(grey, ColorFormat::GRAY),
        inputFrame(grey, ColorFormat::GRAY)};
    // Three frames in a mono setting: the set handed on holds only camera 0's frame.
    e.engine->addFrameSet({frames, 3, 1.0, 0});
    ASSERT_EQ(e.control->frameSets.size(), 1u);
    EXPECT_EQ(e.control->frameSets[0]->frames.size(), 1u);
}

TEST(FrameInputs, TrackerFrameSetsGetGreyCopiesOfColourPicturesOnly) {
    FakeEngine e(builder());
    tracker::FrameSet given;
    // resize(2) must come first, since frames[0] and frames[1] are dereferenced next.
    given.resize(2);
    given.frames[0]->bitmap = util::Bitmap::createFilled(kWidth, kHeight, ColorFormat::RGB);
    given.frames[1]->bitmap = util::Bitmap::createFilled(kWidth, kHeight, ColorFormat::GRAY);
    given.time = 1.0;
    e.engine->addTrackerFrameSet(given);
    ASSERT_EQ(e.control->frameSets.size(), 1u);
    const auto &set = *e.control->frameSets[0];
    // Shared pointers are compared by identity: the RGB bitmap is replaced by a new one-channel
    // copy, while the grey bitmap is passed on as the same object.
    EXPECT_NE(set.frames[0]->bitmap, given.frames[0]->bitmap);
    EXPECT_EQ(set.frames[0]->bitmap->getChannelCount(), 1);
    EXPECT_EQ(set.frames[1]->bitmap, given.frames[1]->bitmap);
    EXPECT_EQ(set.time, 1.0);
}

} // namespace

namespace {

// Reads the first three 8-bit channels at (x, y).
cv::Vec3b drawnAt(const FrameVisualization &record, int x, int y) {
    const cv::Mat &m = record.image;
    const std::uint8_t *p = m.ptr<std::uint8_t>(y) + x * m.channels();
    return {p[0], p[1], p[2]};
}

// What one input path draws: the picture's size, its sub-images and a colour in each of them.
TEST(FrameInputs, EachPathDrawsItsInputIntoTheFrameSetsVisualisation) {
    const auto colour = picture(ColorFormat::RGB);
    const auto bgr = picture(ColorFormat::BGR);
    const auto dark = std::vector<std::uint8_t>(kWidth * kHeight, 40);
    const auto light = std::vector<std::uint8_t>(kWidth * kHeight, 220);
    // `red` is the colour with red first, `grey` its luminance 122, and dark and light are grey 40
    // and 220.
    const cv::Vec3b red(200, 100, 30), grey(kGreyOfColour, kGreyOfColour, kGreyOfColour);
    const cv::Vec3b darkGrey(40, 40, 40), lightGrey(220, 220, 220);
    // Side by side: camera 0 at x 0 to 159, camera 1 at x 160 to 319.
    const cv::Rect left(0, 0, kWidth, kHeight), right(kWidth, 0, kWidth, kHeight);
    using Input = std::function<void(api::InternalAPI &)>;
    // The returned input holds a reference to `pixels`, one of the buffers above, which outlive
    // every case.
    const auto mono = [](const std::vector<std::uint8_t> &pixels, ColorFormat format) -> Input {
        return [&pixels, format](api::InternalAPI &v) {
            v.addFrameMono(1.0, kWidth, kHeight, pixels.data(), format, 0);
        };
    };
    const auto stereo = [](const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b) -> Input {
        return [&a, &b](api::InternalAPI &v) {
            v.addFrameStereo(1.0, kWidth, kHeight, a.data(), b.data(), ColorFormat::GRAY, 0);
        };
    };
    struct Case {
        const char *name;
        std::string yaml;
        Input input;
        cv::Size size;
        std::vector<cv::Rect> rects;
        std::vector<cv::Vec3b> colours; // at the middle of each rectangle
    };
    // In the stacked layout the first rectangle lies below the second: camera 0's dark picture is
    // drawn at y 100 and camera 1's light one at y 0. colorFramesFromTracker draws grey 122 rather
    // than the colour.
    const Case cases[] = {
        // The mono and stereo paths draw colour copies, red first whatever the input's order.
        {"mono", "useStereo: false\n", mono(bgr, ColorFormat::BGR), {kWidth, kHeight}, {left}, {red}},
        {"mono keeping colour", "useStereo: false\nstoreColorFrames: true\n", mono(colour, ColorFormat::RGB),
            {kWidth, kHeight}, {left}, {red}},
        {"mono from the tracker's picture", "useStereo: false\ncolorFramesFromTracker: true\n",
            mono(colour, ColorFormat::RGB), {kWidth, kHeight}, {left}, {grey}},
        {"stereo", "", stereo(dark, light), {2 * kWidth, kHeight}, {left, right}, {darkGrey, lightGrey}},
        {"stereo stacked", "visualizationLayout: 1\nstoreColorFrames: true\n", stereo(dark, light),
            {kWidth, 2 * kHeight}, {cv::Rect(0, kHeight, kWidth, kHeight), left}, {darkGrey, lightGrey}},
        // Whole frame sets are drawn as a mosaic of their grey pictures.
        {"frame set", "",
            [&](api::InternalAPI &v) {
                const murvex::InputFrame frames[2] = {
                    inputFrame(colour, ColorFormat::RGB), inputFrame(light, ColorFormat::GRAY)};
                v.addFrameSet({frames, 2, 1.0, 0});
            },
            {2 * kWidth, kHeight}, {left, right}, {grey, lightGrey}},
        {"mono copied first", "useStereo: false\ndirectImageInput: false\n", mono(dark, ColorFormat::GRAY),
            {kWidth, kHeight}, {left}, {darkGrey}},
        {"stereo copied first", "directImageInput: false\n", stereo(light, dark), {2 * kWidth, kHeight},
            {left, right}, {lightGrey, darkGrey}},
        {"tracker frame set", "useStereo: false\n",
            [&](api::InternalAPI &v) {
                tracker::FrameSet given;
                given.resize(1);
                // The bitmap is built over `colour`'s bytes with createReference; const_cast is
                // needed because the vector is const.
                given.frames[0]->bitmap = util::Bitmap::createReference(
                    kWidth, kHeight, ColorFormat::RGB, const_cast<std::uint8_t *>(colour.data()), 0);
                v.addTrackerFrameSet(given);
            },
            {kWidth, kHeight}, {left}, {grey}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine e(builder(c.yaml));
        // Enabled before the input, so the collected set carries a drawing.
        e.engine->setVisualizationEnabled(true);
        c.input(*e.engine);
        ASSERT_EQ(e.control->frameSets.size(), 1u);
        ASSERT_TRUE(e.control->frameSets[0]->visualization);
        const FrameVisualization &record = *e.control->frameSets[0]->visualization;
        EXPECT_EQ(record.image.size(), c.size);
        // Asserted, since the colours are looked up by the same index as the rectangles.
        ASSERT_EQ(record.rects, c.rects);
        for (size_t i = 0; i < c.rects.size(); ++i) {
            const cv::Rect &r = c.rects[i];
            // Each rectangle's middle, e.g. (80, 50) and (240, 50) side by side, must hold its
            // colour within 1 per channel.
            const cv::Vec3b drawn = drawnAt(record, r.x + r.width / 2, r.y + r.height / 2);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(drawn[k], c.colours[i][k], 1) << "rect " << i << " channel " << k;
        }
    }
}

TEST(FrameInputs, PooledFrameSetsDropTheirDrawingWhenVisualisationIsOff) {
    const auto grey = picture(ColorFormat::GRAY);
    const auto frame = inputFrame(grey, ColorFormat::GRAY);
    for (const bool wholeSets : {false, true}) {
        SCOPED_TRACE(wholeSets ? "frame sets" : "mono frames");
        FakeEngine e(builder("useStereo: false\n"));
        // More frames than one growth step of the pool, each released at once, so that every
        // pooled frame set has been drawn into before visualisation is turned off.
        int number = 0;
        for (const bool enabled : {true, false}) {
            e.engine->setVisualizationEnabled(enabled);
            // Twelve frames per phase. `number` keeps counting across phases, so 0 to 11 are drawn
            // and 12 to 23 are not.
            for (int i = 0; i < 12; ++i, ++number) {
                if (wholeSets) {
                    e.engine->addFrameSet({&frame, 1, 0.1 * number, number});
                } else {
                    e.engine->addFrameMono(0.1 * number, kWidth, kHeight, grey.data(), ColorFormat::GRAY, number);
                }
                // Exactly one set at a time, since each is cleared right after.
                ASSERT_EQ(e.control->frameSets.size(), 1u);
                EXPECT_EQ(static_cast<bool>(e.control->frameSets[0]->visualization), enabled) << number;
                // Clearing releases the set before the next frame.
                e.control->frameSets.clear();
            }
        }
    }
}

} // namespace
