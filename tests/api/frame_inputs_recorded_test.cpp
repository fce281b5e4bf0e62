// The real engine records exactly the frame inputs it takes: whatever the settings, the input
// kind and the kinds fed before, the calls that returned are the recording's frames lines, and
// each stream holds one picture for every line that names it.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <murvex/vio.hpp>

#include "recording/recorded_pictures.hpp"
#include "recording/temp_folder.hpp"
#include "support/fake_engine.hpp"
#include "support/idle_frontend.hpp"

// A named namespace: the tests of a folder may be compiled as one source.
namespace recorded_frame_inputs {

using murvex::ColorFormat;

constexpr int kWidth = 96;
constexpr int kHeight = 64;

// Two cameras without image sizes, so that pictures of any size reach the engine's own checks;
// or the first camera alone.
std::string calibration(bool twoCameras) {
    const std::string text = test_support::stereoPinholeCalibration(kWidth, kHeight, 80, 0.1, true);
    // Cutting the text before the second camera's object, found by its leading `,{"model"`, and
    // closing the array and object again with `]}` keeps the first camera alone.
    return twoCameras ? text : text.substr(0, text.find(",{\"model\"")) + "]}";
}

// Pictures and features the calls take, at full and half size.
struct Inputs {
    // One byte a pixel: 96 × 64 = 6144 bytes of grey 120. The GRAY16 forms read the same buffer as
    // 96 × 32 pixels of two bytes, which is exactly these 6144 bytes.
    std::vector<std::uint8_t> grey = std::vector<std::uint8_t>(kWidth * kHeight, 120);
    // 48 × 32 = 1536 bytes, a quarter of the full picture, for the half-size forms.
    std::vector<std::uint8_t> halfGrey = std::vector<std::uint8_t>(kWidth * kHeight / 4, 120);
    // Three bytes a pixel, 18432 bytes, for the RGB forms.
    std::vector<std::uint8_t> colour = std::vector<std::uint8_t>(3 * kWidth * kHeight, 90);
    // Two bytes a pixel for GRAY16 depth at full size: 12288 bytes.
    std::vector<std::uint8_t> depth = std::vector<std::uint8_t>(2 * kWidth * kHeight, 10);
    // Two bytes a pixel at 48 × 32: 3072 bytes, for depth beside half-size pictures.
    std::vector<std::uint8_t> halfDepth = std::vector<std::uint8_t>(kWidth * kHeight / 2, 10);
    // Passed with their counts from size(): two mono features here and one stereo feature below.
    std::vector<murvex::MonocularFeature> mono = {{1, 10.5f, 20.5f}, {2, 40.5f, 30.5f}};
    std::vector<murvex::StereoFeature> stereo = {{1, 10.5f, 20.5f, 8.5f, 20.5f}};
};

// Points at `pixels` without copying, so the vector must outlive the call that takes the frame;
// fields not set here keep the InputFrame defaults.
murvex::InputFrame frameOf(const std::vector<std::uint8_t> &pixels, int width = kWidth, int height = kHeight) {
    murvex::InputFrame frame;
    frame.data = pixels.data();
    frame.width = width;
    frame.height = height;
    frame.colorFormat = ColorFormat::GRAY;
    return frame;
}

using Call = std::function<void(murvex::Vio &, const Inputs &, double time, int number)>;

// One input call of the engine: its ordinary form first, then forms some setting refuses.
struct InputKind {
    // Used for the trace text and to pick kinds by name.
    const char *name;
    // Never empty: front() is each kind's ordinary form, which the sequences in the test place
    // around the other forms.
    std::vector<Call> forms;
};

// Each lambda captures only sizes and format aliases by value and reads its buffers from the
// Inputs passed at call time, so the list can be replayed against any engine; time and frame
// number come from the caller.
std::vector<InputKind> inputKinds() {
    // Half sizes are 48 and 32, matching halfGrey and halfDepth.
    const int w = kWidth, h = kHeight, hw = kWidth / 2, hh = kHeight / 2;
    const auto G = ColorFormat::GRAY, G16 = ColorFormat::GRAY16, RGB = ColorFormat::RGB;
    return {
        {"addFrameMono",
            {[=](murvex::Vio &v, const Inputs &in, double t, int n) { v.addFrameMono(t, w, h, in.grey.data(), G, n); },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // This and the next two forms: half size after the full-size ordinary form,
                    // the RGB colour buffer, and the grey buffer read as GRAY16 at 96 × 32, which
                    // reads exactly its 6144 bytes.
                    v.addFrameMono(t, hw, hh, in.halfGrey.data(), G, n);
                },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) { v.addFrameMono(t, w, h, in.colour.data(), RGB, n); },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) { v.addFrameMono(t, w, h / 2, in.grey.data(), G16, n); }}},
        {"addFrameStereo",
            {[=](murvex::Vio &v, const Inputs &in, double t, int n) {
                 // Both sides read the same grey buffer.
                 v.addFrameStereo(t, w, h, in.grey.data(), in.grey.data(), G, n);
             },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Both sides at half size.
                    v.addFrameStereo(t, hw, hh, in.halfGrey.data(), in.halfGrey.data(), G, n);
                },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // A colour pair from one RGB buffer.
                    v.addFrameStereo(t, w, h, in.colour.data(), in.colour.data(), RGB, n);
                }}},
        {"addFrameSet",
            {[=](murvex::Vio &v, const Inputs &in, double t, int n) {
                 // Two grey frames, one for each calibrated camera.
                 const murvex::InputFrame frames[2] = {frameOf(in.grey), frameOf(in.grey)};
                 v.addFrameSet({frames, 2, t, n});
             },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Camera 0's frame alone.
                    const murvex::InputFrame frames[1] = {frameOf(in.grey)};
                    v.addFrameSet({frames, 1, t, n});
                },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Three frames, one more than the two-camera calibration holds.
                    const murvex::InputFrame frames[3] = {frameOf(in.grey), frameOf(in.grey), frameOf(in.grey)};
                    v.addFrameSet({frames, 3, t, n});
                },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    murvex::InputFrame frames[2] = {frameOf(in.grey), frameOf(in.grey)};
                    // Camera 1's frame without pixels.
                    frames[1].data = nullptr;
                    v.addFrameSet({frames, 2, t, n});
                },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Camera 1 at half size beside camera 0 at full size.
                    const murvex::InputFrame frames[2] = {frameOf(in.grey), frameOf(in.halfGrey, hw, hh)};
                    v.addFrameSet({frames, 2, t, n});
                },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    murvex::InputFrame frames[2] = {frameOf(in.grey), frameOf(in.grey)};
                    // Camera 1's frame marked as depth.
                    frames[1].depth = true;
                    v.addFrameSet({frames, 2, t, n});
                }}},
        {"addMonoFeatures",
            {[=](murvex::Vio &v, const Inputs &in, double t, int n) {
                // Features alone, with the picture size passed for them.
                v.addMonoFeatures(t, w, h, in.mono.data(), in.mono.size(), n);
            }}},
        {"addStereoFeatures",
            {[=](murvex::Vio &v, const Inputs &in, double t, int n) {
                // Stereo features alone at full size.
                v.addStereoFeatures(t, w, h, in.stereo.data(), in.stereo.size(), n);
            }}},
        {"addStereoFeaturesWithFrames",
            {[=](murvex::Vio &v, const Inputs &in, double t, int n) {
                 // The ordinary form: features with both grey pictures at full size.
                 v.addStereoFeaturesWithFrames(
                     t, w, h, in.stereo.data(), in.stereo.size(), in.grey.data(), in.grey.data(), G, n);
             },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Features and both pictures at half size.
                    v.addStereoFeaturesWithFrames(
                        t, hw, hh, in.stereo.data(), in.stereo.size(), in.halfGrey.data(), in.halfGrey.data(), G, n);
                },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Both pictures as GRAY16 at 96 × 32, the same 6144 bytes each.
                    v.addStereoFeaturesWithFrames(
                        t, w, h / 2, in.stereo.data(), in.stereo.size(), in.grey.data(), in.grey.data(), G16, n);
                }}},
        {"addMonoFeaturesWithFrame",
            {[=](murvex::Vio &v, const Inputs &in, double t, int n) {
                 // Features with full-size GRAY16 depth and two grey pictures; the 0.01 argument
                 // is the same in every depth form here.
                 v.addMonoFeaturesWithFrame(t, w, h, in.mono.data(), in.mono.size(), in.depth.data(), G16,
                     in.grey.data(), in.grey.data(), G, 0.01, n);
             },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Everything at half size, with the half-size depth buffer.
                    v.addMonoFeaturesWithFrame(t, hw, hh, in.mono.data(), in.mono.size(), in.halfDepth.data(), G16,
                        in.halfGrey.data(), in.halfGrey.data(), G, 0.01, n);
                },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Without the depth buffer.
                    v.addMonoFeaturesWithFrame(t, w, h, in.mono.data(), in.mono.size(), nullptr, G16, in.grey.data(),
                        in.grey.data(), G, 0.01, n);
                },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Without either picture.
                    v.addMonoFeaturesWithFrame(t, w, h, in.mono.data(), in.mono.size(), in.depth.data(), G16,
                        nullptr, nullptr, G, 0.01, n);
                }}},
        {"addMonoFeaturesWithUnalignedDepth",
            {[=](murvex::Vio &v, const Inputs &in, double t, int n) {
                 // Depth at its own size, 96 × 64, passed separately from the features' and
                 // picture's size.
                 v.addMonoFeaturesWithUnalignedDepth(
                     t, w, h, in.mono.data(), in.mono.size(), w, h, in.depth.data(), G16, 0.01, in.grey.data(), G, n);
             },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Features and picture at half size while the depth stays full size.
                    v.addMonoFeaturesWithUnalignedDepth(t, hw, hh, in.mono.data(), in.mono.size(), w, h,
                        in.depth.data(), G16, 0.01, in.halfGrey.data(), G, n);
                },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // The picture as GRAY16 at 96 × 32.
                    v.addMonoFeaturesWithUnalignedDepth(t, w, h / 2, in.mono.data(), in.mono.size(), w, h,
                        in.depth.data(), G16, 0.01, in.grey.data(), G16, n);
                }}},
        {"addRgbdFrame",
            {[=](murvex::Vio &v, const Inputs &in, double t, int n) {
                 // Colour size and depth size are passed separately; here both are full.
                 v.addRgbdFrame(t, w, h, w, h, in.grey.data(), in.depth.data(), G, G16, 0.01, n);
             },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Colour at half size and depth at full size.
                    v.addRgbdFrame(t, hw, hh, w, h, in.halfGrey.data(), in.depth.data(), G, G16, 0.01, n);
                }}},
        {"addRgbdFrameSameSize",
            {[=](murvex::Vio &v, const Inputs &in, double t, int n) {
                 // RGB colour and depth of one size.
                 v.addRgbdFrameSameSize(t, w, h, in.colour.data(), in.depth.data(), RGB, G16, 0.01, n);
             },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Both at half size, the colour given as grey.
                    v.addRgbdFrameSameSize(t, hw, hh, in.halfGrey.data(), in.halfDepth.data(), G, G16, 0.01, n);
                }}},
        {"addRgbdFrameUnalignedDepth",
            {[=](murvex::Vio &v, const Inputs &in, double t, int n) {
                 // Colour and depth both full size.
                 v.addRgbdFrameUnalignedDepth(t, w, h, w, h, in.grey.data(), in.depth.data(), G, G16, 0.01, n);
             },
                [=](murvex::Vio &v, const Inputs &in, double t, int n) {
                    // Colour at half size and depth at full size.
                    v.addRgbdFrameUnalignedDepth(t, hw, hh, w, h, in.halfGrey.data(), in.depth.data(), G, G16, 0.01, n);
                }}},
    };
}

// The settings that change which of the engine's checks a call meets.
struct Setting {
    // Prepended to the YAML feed adds; empty keeps the defaults.
    std::string yaml;
    // False cuts the calibration down to its first camera.
    bool twoCameras = true;
    // True installs an IdleFrontend in the builder.
    bool frontEnd = false;
};

// Fifteen settings: YAML overrides of one or two keys, then two one-camera calibrations and two
// with a front end; entries that omit twoCameras and frontEnd keep their defaults.
std::vector<Setting> settings() {
    return {
        {""},
        {"useStereo: false\n"},
        {"useRectification: true\n"},
        {"useStereo: false\nuseRectification: true\n"},
        {"directImageInput: false\n"},
        {"useStereo: false\ndirectImageInput: false\n"},
        {"useSlam: true\n"},
        {"useStereo: false\nuseSlam: true\n"},
        {"cameraOverlapFraction: 0\n"},
        {"ignoreFirstFrames: 2\n"},
        {"vioThread: false\n"},
        {"", false},
        {"useStereo: false\n", false},
        {"", true, true},
        {"useStereo: false\n", true, true},
    };
}

// For example {"useStereo: false\n", false} gives the quoted YAML, newline included, followed by
// ", one camera".
std::string describe(const Setting &s) {
    return "\"" + s.yaml + "\"" + (s.twoCameras ? "" : ", one camera") + (s.frontEnd ? ", a front end" : "");
}

// Feeds the calls to an engine of that setting, recording into `folder`, and returns how many
// of them returned.
int feed(const Setting &setting, bool recordingOnly, bool encoded, const std::vector<Call> &calls,
    const test_support::TempFolder &folder) {
    // Fresh buffers for each engine. They outlive every call because feed returns only after the
    // last one.
    const Inputs inputs;
    // Without `encoded`, recordingBinaryVideo: true is appended after the setting's YAML. Only
    // that key differs between the raw and the encoded runs.
    auto builder = murvex::Vio::builder()
                       .setCalibrationJSON(calibration(setting.twoCameras))
                       .setConfigurationYAML(setting.yaml + (encoded ? "" : "recordingBinaryVideo: true\n"))
                       .setRecordingOnly(recordingOnly)
                       .setRecordingFolder(folder.path);
    // setFrontend's result is assigned back to the builder.
    if (setting.frontEnd) builder = builder.setFrontend(std::make_unique<test_support::IdleFrontend>());
    // The engine is destroyed when feed returns, before the caller reads the folder.
    const std::unique_ptr<murvex::Vio> vio = builder.build();
    int returned = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        try {
            // Times rise as 0.1, 0.2, … and frame numbers count from 0, so a refused call leaves a
            // gap in both for the calls after it.
            calls[i](*vio, inputs, 0.1 * static_cast<double>(i + 1), static_cast<int>(i));
            // Counted only when the call did not throw. A refusal of any std::exception type is
            // swallowed; any other exception escapes and fails the test.
            ++returned;
        } catch (const std::exception &) {
        }
    }
    return returned;
}

// The recording holds one frames line per call that returned, and every stream one picture per
// line that names it.
void expectRecordedAsTaken(const test_support::TempFolder &folder, int returned, bool encoded) {
    // Filled by rawPairing with one count per stream.
    std::vector<long> unclaimed;
    const test_support::TagRows rows = test_support::rawPairing(folder, unclaimed, encoded);
    // One row per frames line. A refused call that still wrote a line, or a taken call that wrote
    // none, changes this count.
    EXPECT_EQ(static_cast<int>(rows.size()), returned) << "frames lines";
    for (std::size_t line = 0; line < rows.size(); ++line) {
        for (std::size_t stream = 0; stream < rows[line].size(); ++stream) {
            // -1 marks a picture that the line names but the stream does not hold.
            EXPECT_NE(rows[line][stream], -1) << "line " << line << " names a picture stream " << stream << " lacks";
        }
    }
    for (std::size_t stream = 0; stream < unclaimed.size(); ++stream) {
        // Non-zero means the stream holds pictures that no frames line names.
        EXPECT_EQ(unclaimed[stream], 0) << "pictures of stream " << stream << " that no line names";
    }
}

TEST(FrameInputsRecorded, TheCallsThatReturnedAreWhatTheRecordingHolds) {
    const std::vector<InputKind> kinds = inputKinds();
    // An engine that changes kind: every kind's forms one after the other, each kind begun and
    // ended by its ordinary form.
    std::vector<Call> mixed;
    // For a kind with forms A, B, C this appends A, B, C, A. Over all 11 kinds and their 31 forms,
    // mixed holds 42 calls, and each kind's ordinary form is the last call before the next kind
    // starts.
    for (const InputKind &kind : kinds) {
        mixed.insert(mixed.end(), kind.forms.begin(), kind.forms.end());
        mixed.push_back(kind.forms.front());
    }
    // 15 settings, each with and without recording only, each feeding 11 single-kind sequences
    // plus the mixed one raw and encoded: 390 engines in all.
    for (const Setting &setting : settings()) {
        for (const bool recordingOnly : {false, true}) {
            const std::string where = describe(setting) + (recordingOnly ? ", recording only" : "");
            // An engine that keeps one kind: its ordinary form between each of its other forms.
            for (const InputKind &kind : kinds) {
                SCOPED_TRACE(std::string(kind.name) + " with " + where);
                // For n forms this gives 2n − 1 calls; addFrameSet's 6 forms, for example, give
                // 11. Every other form is both preceded and followed by an ordinary one.
                std::vector<Call> calls = {kind.forms.front()};
                for (std::size_t f = 1; f < kind.forms.size(); ++f) {
                    calls.push_back(kind.forms[f]);
                    calls.push_back(kind.forms.front());
                }
                // A new folder per engine, so no recording carries over to the next check.
                test_support::TempFolder folder;
                expectRecordedAsTaken(folder, feed(setting, recordingOnly, false, calls, folder), false);
            }
            // Raw and encoded streams differ in the recorder only: every kind reaches both here.
            for (const bool encoded : {false, true}) {
                SCOPED_TRACE("every kind in one engine with " + where + (encoded ? ", encoded" : ", raw"));
                const std::unique_ptr<test_support::CopyingEncoder> encoder =
                    encoded ? std::make_unique<test_support::CopyingEncoder>() : nullptr;
                test_support::TempFolder folder;
                // The expectation is the same with or without recording only: the recording
                // matches the count of calls that returned.
                expectRecordedAsTaken(folder, feed(setting, recordingOnly, encoded, mixed, folder), encoded);
            }
        }
    }
}

// Inputs that need camera 1 say so, with a calibration of one camera and stereo on.
TEST(FrameInputsRecorded, ACameraTheCalibrationLacksIsNamed) {
    // The kinds whose ordinary form must fail for lack of camera 1; every other kind is skipped.
    const std::string kinds[] = {"addFrameStereo", "addFrameSet", "addStereoFeatures", "addMonoFeaturesWithFrame",
        "addRgbdFrame", "addRgbdFrameSameSize", "addRgbdFrameUnalignedDepth"};
    for (const InputKind &kind : inputKinds()) {
        // std::find compares each std::string entry with the kind's C string.
        if (std::find(std::begin(kinds), std::end(kinds), kind.name) == std::end(kinds)) continue;
        SCOPED_TRACE(kind.name);
        const Inputs inputs;
        // Default configuration with only the first camera calibrated.
        const std::unique_ptr<murvex::Vio> vio = murvex::Vio::builder().setCalibrationJSON(calibration(false)).build();
        try {
            // Only the ordinary form is tried. An exception of any type other than
            // std::out_of_range escapes and fails the test.
            kind.forms.front()(*vio, inputs, 0.1, 0);
            ADD_FAILURE() << "taken";
        } catch (const std::out_of_range &error) {
            EXPECT_STREQ(error.what(), "Camera 1 is not in the calibration, which has 1 camera.");
        }
    }
}

} // namespace recorded_frame_inputs
