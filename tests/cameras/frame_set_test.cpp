/*
 * Tests FrameSetConfig, the layout shared by successive frame sets, and FrameSet's filling and
 * role-list methods. Helpers build frame sets from FrameSpec records. update takes the frames,
 * per-frame calibration transforms, rolling-shutter data and options, derives the roles, overlap
 * rectangles and one layout record per frame, and points each frame at its record. The tests check
 * that an identical second set changes nothing and that unfit sets are refused without touching
 * the layout. They also check that records keep their addresses as the layout grows, that clone,
 * equals, updateShared and changedBy let earlier frame sets read a stable version, and that steady
 * updates allocate nothing.
 */
#include <atomic>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "support/allocation_counter.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Frame;
using tracker::FrameSet;
using tracker::FrameSetConfig;
using tracker::OverlapRect;
using Roles = FrameSetConfig::Roles;
using Options = FrameSetConfig::Options;

// Most expected sizes and overlap edges below are derived from this 640 x 480 frame size.
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;

std::shared_ptr<util::Bitmap> image(murvex::ColorFormat format = murvex::ColorFormat::GRAY) {
    return util::Bitmap::createFilled(kFrameWidth, kFrameHeight, format);
}

std::shared_ptr<const tracker::Camera> frameCamera() {
    // Focal length 400 with the principal point at the image centre; the yawed-camera test derives
    // its expected overlap edges from these numbers.
    api::CameraModelParameters p;
    p.fx = p.fy = 400;
    p.cx = 320;
    p.cy = 240;
    return tracker::Camera::build(p, kFrameWidth, kFrameHeight);
}

// What one frame of a test frame set carries.
struct FrameSpec {
    bool bitmap = true;
    bool depth = false;
    // rectified together with a sourceFrame index describes a rectified copy of that frame, as the
    // cases below use it; -1 is the default for frames that are not copies.
    bool rectified = false;
    int sourceFrame = -1;
    bool features = false;
};

// Formats a vector as "[0,1]" so that index lists can be compared as strings with readable
// failures.
std::string list(const std::vector<size_t> &v) {
    std::ostringstream s;
    s << "[";
    for (size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
    s << "]";
    return s.str();
}

// Flattens every Roles field into one string, so a single EXPECT_EQ compares them all and prints
// both sides when they differ.
std::string describe(const Roles &r) {
    std::ostringstream s;
    s << "multi " << r.multiCamera << list(r.multiCameraFrames) << " rect " << r.hasRectifiedFrames
      << list(r.rectifiedFrames) << " unrect " << r.hasUnrectifiedFrames << list(r.unrectifiedFrames)
      << " rgbd " << r.hasRgbdFrames << list(r.rgbdFrames) << " pair " << r.hasColorDepthPair << "("
      << r.colorFrame << "," << r.depthFrame << ") rgbdFrame " << r.hasRgbdFrame << "(" << r.rgbdFrame
      << ") featureDepth " << r.hasFeatureDepthFrame << "(" << r.featureDepthFrame << ") legacy "
      << r.legacy << list(r.legacyFrames) << " descriptors " << r.frameDescriptorKind
      << list(r.descriptorFrames);
    return s.str();
}

std::vector<Eigen::Matrix4d> identities(size_t n) {
    return std::vector<Eigen::Matrix4d>(n, Eigen::Matrix4d::Identity());
}

void fill(FrameSet &frameSet, const std::vector<FrameSpec> &specs) {
    // resize keeps existing frames; clear then drops their earlier bitmaps, depth, features and
    // sizes, so a reused FrameSet holds only what the specs give.
    frameSet.resize(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        Frame &frame = *frameSet.frames[i];
        frame.clear();
        frame.camera = frameCamera();
        if (specs[i].bitmap) frame.bitmap = image();
        if (specs[i].depth) frame.depthBitmap = image(murvex::ColorFormat::GRAY16);
        frame.setRectified(specs[i].rectified);
        frame.setSourceFrame(specs[i].sourceFrame);
        // Adds one feature, which is what marks a frame as having features in these tests.
        if (specs[i].features) frame.features.push_back({1, 10, 20});
    }
}

TEST(FrameSetConfig, RolesOfTheLayoutCases) {
    struct Case {
        std::string name;
        std::vector<FrameSpec> frames;
        Options options;
        bool legacyImages;
        Roles expected;
        std::vector<size_t> tracked;
    };
    // Starts from a default Roles and applies only the fields a case sets, so every field a case
    // leaves unset must keep its default after update.
    auto roles = [](auto set) {
        Roles r;
        set(r);
        return r;
    };
    Options orb, freak;
    orb.useOrbDescriptors = true;
    freak.loadFreakFeatures = true;
    // bare has neither bitmap nor depth; its size is set explicitly in the loop below.
    const FrameSpec plain, bare{false}, rectifiedOf0{true, false, true, 0}, rectifiedOf1{true, false, true, 1};
    const FrameSpec depthOnly{false, true}, both{true, true}, depthWithFeatures{false, true, false, -1, true};
    const std::vector<Case> cases = {
        {"stereo unrectified", {plain, plain}, {}, false, roles([](Roles &r) {
             r.multiCamera = true;
             r.multiCameraFrames = {0, 1};
             r.hasUnrectifiedFrames = true;
             r.unrectifiedFrames = {0, 1};
             r.colorFrame = 0;
         }), {0, 1}},
        {"rectified copies", {plain, plain, rectifiedOf0, rectifiedOf1}, {}, false, roles([](Roles &r) {
             r.multiCamera = true;
             r.multiCameraFrames = {2, 3};
             r.hasRectifiedFrames = true;
             r.rectifiedFrames = {2, 3};
             r.hasUnrectifiedFrames = true;
             r.unrectifiedFrames = {0, 1};
             r.colorFrame = 0;
         }), {2, 3}},
        {"one rectified copy", {plain, plain, rectifiedOf0}, {}, false, roles([](Roles &r) {
             r.multiCamera = true;
             r.multiCameraFrames = {2, 1};
             r.hasRectifiedFrames = true;
             r.rectifiedFrames = {2};
             r.hasUnrectifiedFrames = true;
             r.unrectifiedFrames = {0, 1};
             r.colorFrame = 0;
         }), {2, 1}},
        {"colour and depth frames", {plain, depthOnly}, {}, false, roles([](Roles &r) {
             r.hasRgbdFrames = true;
             r.rgbdFrames = {0};
             r.hasColorDepthPair = true;
             r.colorFrame = 0;
             r.depthFrame = 1;
         }), {}},
        {"one RGB-D frame", {both}, {}, false, roles([](Roles &r) {
             r.hasRgbdFrames = true;
             r.rgbdFrames = {0};
             r.hasRgbdFrame = true;
             r.rgbdFrame = 0;
         }), {}},
        {"depth with features", {plain, depthWithFeatures}, {}, false, roles([](Roles &r) {
             r.hasRgbdFrames = true;
             r.rgbdFrames = {0};
             r.hasColorDepthPair = true;
             r.colorFrame = 0;
             r.depthFrame = 1;
             r.hasFeatureDepthFrame = true;
             r.featureDepthFrame = 1;
         }), {}},
        {"legacy pair", {bare, bare}, {}, true, roles([](Roles &r) {
             r.legacy = true;
             r.legacyFrames = {0, 1};
         }), {0, 1}},
        {"ORB descriptors", {plain, plain}, orb, false, roles([](Roles &r) {
             r.multiCamera = true;
             r.multiCameraFrames = {0, 1};
             r.hasUnrectifiedFrames = true;
             r.unrectifiedFrames = {0, 1};
             r.colorFrame = 0;
             r.frameDescriptorKind = 1;
             r.descriptorFrames = {0, 1};
         }), {0, 1}},
        {"FREAK descriptors", {plain}, freak, false, roles([](Roles &r) {
             r.multiCamera = true;
             r.multiCameraFrames = {0};
             r.hasUnrectifiedFrames = true;
             r.unrectifiedFrames = {0};
             r.colorFrame = 0;
             r.frameDescriptorKind = 2;
             r.descriptorFrames = {0};
         }), {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<FrameSetConfig> config = FrameSetConfig::create();
        FrameSet frameSet;
        fill(frameSet, c.frames);
        // A frame with neither bitmap nor depth must carry an explicit size, or update refuses the
        // set, as tested further down.
        for (Frame *bare : {frameSet.frames[0].get(), frameSet.frames.back().get()}) {
            if (!bare->bitmap && !bare->depthBitmap) {
                bare->setWidth(kFrameWidth);
                bare->setHeight(kFrameHeight);
            }
        }
        if (c.legacyImages) {
            // Only the presence of the processed images matters to the layout: a stand-in
            // address that is never dereferenced fills the slots.
            static int standIn;
            // The aliasing shared_ptr constructor with an empty owner gives a non-null pointer
            // that owns nothing, so no deletion ever happens through these slots.
            frameSet.images[0] = std::shared_ptr<tracker::Image>(
                std::shared_ptr<void>(), reinterpret_cast<tracker::Image *>(&standIn));
            frameSet.images[1] = frameSet.images[0];
        }
        frameSet.config = config;
        // update receives one identity transform per frame, no rolling-shutter data, and the
        // case's options.
        config->update(frameSet, identities(c.frames.size()), {}, c.options);
        EXPECT_EQ(describe(config->roles()), describe(c.expected));
        std::vector<Frame *> tracked;
        frameSet.getTrackedFrames(tracked);
        std::vector<size_t> trackedIndices;
        // Each tracked frame is identified by its camera index, which update takes from its layout
        // record.
        for (Frame *f : tracked) trackedIndices.push_back(static_cast<size_t>(f->getCameraIndex()));
        EXPECT_EQ(list(trackedIndices), list(c.tracked));
        // A second, identical frame set changes nothing.
        const auto before = FrameSetConfig::clone(*config);
        config->update(frameSet, identities(c.frames.size()), {}, c.options);
        EXPECT_TRUE(config->equals(*before));
    }
}

// Serializes one layout record's overlaps as {frame,otherFrame,x0,y0,x1,y1} so a whole record
// compares as one string.
std::string rects(const FrameSetConfig &config, size_t layout) {
    std::ostringstream s;
    for (const OverlapRect &r : config.layout(layout).overlaps) {
        s << "{" << r.frame << "," << r.otherFrame << "," << r.x0 << "," << r.y0 << "," << r.x1 << ","
          << r.y1 << "}";
    }
    return s.str();
}

TEST(FrameSetConfig, OverlapRectangles) {
    struct Case {
        std::string name;
        int mode;
        float fraction;
        size_t frames;
        std::vector<std::string> expected; // per layout
    };
    const std::vector<Case> cases = {
        {"mode 3 with 0.3", 3, 0.3f, 2, {"{0,1,0,0,192,480}", "{1,0,448,0,640,480}"}},
        {"mode 3, fraction outside (0,1) is 1", 3, 1.5f, 2, {"{0,1,0,0,640,480}", "{1,0,0,0,640,480}"}},
        {"mode 1 has none", 1, 0.5f, 2, {"", ""}},
        {"fraction 0 has none", 0, 0.0f, 2, {"", ""}},
        {"mode 2: every pair, both ways", 2, -1.0f, 2,
            {"{0,1,0,0,640,480}{0,1,0,0,640,480}", "{1,0,0,0,640,480}{1,0,0,0,640,480}"}},
        {"positive fraction: pairs from frame 0", 0, 0.5f, 3,
            {"{0,1,0,0,320,480}", "{1,0,320,0,640,480}", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = FrameSetConfig::create();
        FrameSet frameSet;
        // Three default specs, each with a bitmap.
        fill(frameSet, std::vector<FrameSpec>(c.frames));
        Options options;
        options.cameraOverlapMode = c.mode;
        options.cameraOverlapFraction = c.fraction;
        // No transforms are passed to update, only identities, so the rectangles come from the
        // mode and fraction set here.
        config->update(frameSet, identities(c.frames), {}, options);
        for (size_t i = 0; i < c.frames; ++i) EXPECT_EQ(rects(*config, i), c.expected[i]) << i;
    }
}

TEST(FrameSetConfig, GeometricOverlapOfTwoYawedCameras) {
    // Camera 1 looks 20 degrees to the right of camera 0; both 640x480 with f = 400.
    const double yaw = 20 * M_PI / 180;
    Eigen::Matrix4d right = Eigen::Matrix4d::Identity();
    // A rotation of -yaw about Y turns camera 1 to the right of camera 0.
    right.topLeftCorner<3, 3>() = Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // The half horizontal field of view is atan(320 / 400) = atan(0.8), about 38.66 degrees.
    const double half = std::atan(0.8);
    // Camera 1's left edge lands in camera 0 at 320 + 400 * tan(18.66°), about 455.1.
    const float x1 = static_cast<float>(320 + 400 * std::tan(half - yaw));
    // Camera 0's right edge lands in camera 1 at 320 - 400 * tan(18.66°), about 184.9.
    const float x0 = static_cast<float>(320 + 400 * std::tan(yaw - half));
    // The cameras differ only by a rotation, so the projection distance, whether -1 or 50 m, must
    // not change the rectangles.
    for (float distance : {-1.0f, 50.0f}) {
        SCOPED_TRACE(distance);
        const std::shared_ptr<FrameSetConfig> config = FrameSetConfig::create();
        FrameSet frameSet;
        fill(frameSet, {FrameSpec(), FrameSpec()});
        frameSet.config = config;
        Options options;
        options.overlapProjectionDistance = distance;
        config->update(frameSet, {Eigen::Matrix4d::Identity(), right}, {}, options);
        ASSERT_EQ(config->layout(0).overlaps.size(), 1u);
        ASSERT_EQ(config->layout(1).overlaps.size(), 1u);
        const OverlapRect a = config->layout(0).overlaps[0];
        const OverlapRect b = config->layout(1).overlaps[0];
        EXPECT_EQ(a.frame, 0u);
        EXPECT_EQ(a.otherFrame, 1u);
        EXPECT_NEAR(a.x0, 0, 1e-4);
        EXPECT_NEAR(a.x1, x1, 1e-3);
        EXPECT_EQ(a.y1, 480.0f);
        EXPECT_EQ(b.frame, 1u);
        EXPECT_EQ(b.otherFrame, 0u);
        EXPECT_NEAR(b.x0, x0, 1e-3);
        EXPECT_EQ(b.x1, 640.0f);

        std::vector<Frame *> frames;
        frameSet.getMultiCameraFrames(frames);
        std::vector<FrameSet::OverlappingPair> pairs;
        // getOverlappingFramePairs returns the number of pairs and records each frame's position
        // within the list passed in.
        EXPECT_EQ(frameSet.getOverlappingFramePairs(frames, pairs), 2u);
        ASSERT_EQ(pairs.size(), 2u);
        EXPECT_EQ(pairs[0].frame, frames[0]);
        EXPECT_EQ(pairs[0].otherFrame, frames[1]);
        EXPECT_EQ(pairs[1].framePosition, 1u);
        EXPECT_EQ(pairs[1].otherFramePosition, 0u);
        EXPECT_NEAR(pairs[1].x0, x0, 1e-3);
        // A frame whose partner is not in the list contributes nothing.
        frames.pop_back();
        frameSet.getOverlappingFramePairs(frames, pairs);
        EXPECT_TRUE(pairs.empty());
    }
}

TEST(FrameSetConfig, GeometricOverlapNeedsCameraModels) {
    const auto config = FrameSetConfig::create();
    FrameSet frameSet;
    fill(frameSet, {FrameSpec(), FrameSpec()});
    // Without a camera model for frame 1, no geometric overlap can be computed for either frame.
    frameSet.frames[1]->camera.reset();
    config->update(frameSet, identities(2), {}, {});
    EXPECT_TRUE(config->layout(0).overlaps.empty());
    EXPECT_TRUE(config->layout(1).overlaps.empty());
}

TEST(FrameSetConfig, LayoutTakesFramePoseCalibrationAndSizes) {
    const auto config = FrameSetConfig::create();
    FrameSet frameSet;
    fill(frameSet, {FrameSpec(), FrameSpec{false}});
    Eigen::Matrix4d own = Eigen::Matrix4d::Identity();
    own(0, 3) = 0.25;
    // A pose set on the frame takes priority over the calibration transform passed to update.
    frameSet.frames[0]->setPose(own);
    frameSet.frames[1]->setWidth(320);
    frameSet.frames[1]->setHeight(200);
    // Frame 1 has no bitmap, so its width and height come from these setters; its index list is
    // copied into the layout record.
    frameSet.frames[1]->setIndexList({4, 5});
    Eigen::Matrix4d calibrated = Eigen::Matrix4d::Identity();
    calibrated(1, 3) = -0.1;
    // The rolling-shutter list has one entry, so it applies to frame 0 only, and frame 1 gets the
    // default.
    config->update(frameSet, {calibrated, calibrated}, {{0.01, true}}, {});
    const Frame &f0 = *frameSet.frames[0], &f1 = *frameSet.frames[1];
    EXPECT_EQ(f0.getCameraPose(), own);
    EXPECT_EQ(f1.getCameraPose(), calibrated);
    EXPECT_EQ(f0.getCameraData(), (tracker::RollingShutter{0.01, true}));
    EXPECT_EQ(f1.getCameraData(), tracker::RollingShutter());
    EXPECT_EQ(f0.getWidth(), kFrameWidth);
    EXPECT_EQ(f1.getWidth(), 320);
    EXPECT_EQ(f1.getHeight(), 200);
    EXPECT_EQ(f1.getCameraIndex(), 1);
    EXPECT_EQ(config->layout(1).indexList, (std::vector<std::uint64_t>{4, 5}));
}

TEST(FrameSetConfig, RefusesFrameSetsThatDoNotFit) {
    // Fails when run does not throw, and otherwise checks that the exception text contains the
    // message.
    auto expectRefused = [](auto run, const std::string &message) {
        try {
            run();
            ADD_FAILURE() << "accepted; expected " << message;
        } catch (const std::exception &e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(message));
        }
    };
    const auto config = FrameSetConfig::create();
    FrameSet three, two, bad;
    fill(three, std::vector<FrameSpec>(3));
    fill(two, std::vector<FrameSpec>(2));
    fill(bad, {FrameSpec(), FrameSpec{false}});
    // A frame without any size is refused before the layout changes.
    expectRefused([&] { config->update(bad, identities(2), {}, {}); },
        "Missing bitmaps and frame dimensions in Frame.");
    // The refused update left no layout records behind.
    EXPECT_EQ(config->layoutCount(), 0u);
    config->update(three, identities(3), {}, {});
    const auto before = FrameSetConfig::clone(*config);
    // A layout with three records refuses a set of two frames and stays equal to its clone.
    expectRefused([&] { config->update(two, identities(3), {}, {}); }, "fewer than the 3");
    EXPECT_TRUE(config->equals(*before));
    // A later frame set without the image a role needs.
    three.frames[1]->bitmap.reset();
    three.frames[1]->setWidth(kFrameWidth);
    three.frames[1]->setHeight(kFrameHeight);
    expectRefused([&] { config->update(three, identities(3), {}, {}); }, "has no image");
    // Refilling restores valid frames, so the only change left is frame 2's rectification flag.
    fill(three, std::vector<FrameSpec>(3));
    three.frames[2]->setRectified(true);
    expectRefused([&] { config->update(three, identities(3), {}, {}); }, "changed its rectification");

    // Calibration lists shorter than the frames, and mode-3 pairs that do not pair up.
    EXPECT_THROW(FrameSetConfig::create()->update(three, identities(2), {}, {}), std::out_of_range);
    Options pairs;
    pairs.cameraOverlapMode = 3;
    const auto fresh = FrameSetConfig::create();
    // Mode 3 pairs frames, and with three frames the pairs do not come out even; the throw leaves
    // the fresh config with no records.
    EXPECT_THROW(fresh->update(three, identities(3), {}, pairs), std::out_of_range);
    EXPECT_EQ(fresh->layoutCount(), 0u);
}

// The engine keeps versions of the layout: each frame set is armed with the newest, which is
// updated with it; when the newest then differs from the one before, a clone becomes newest.
class LayoutVersions {
public:
    // The config starts with two empty versions so that versions[size - 2] exists on the very
    // first process call.
    LayoutVersions() : versions{FrameSetConfig::create(), FrameSetConfig::create()} {}

    void process(FrameSet &frameSet) {
        frameSet.config = versions.back();
        // The frame set is armed with the newest version before that version is updated with it.
        versions.back()->update(frameSet, identities(frameSet.frames.size()), {}, {});
        // After the update, the newest is compared with the version before it; when they differ, a
        // clone is pushed and becomes the newest, so the updated version stays fixed for the frame
        // sets already armed with it.
        if (!versions.back()->equals(*versions[versions.size() - 2])) {
            versions.push_back(FrameSetConfig::clone(*versions.back()));
        }
    }

    std::vector<std::shared_ptr<FrameSetConfig>> versions;
};

TEST(FrameSetConfig, VersionsThroughUpdateEqualsAndClone) {
    LayoutVersions engine;
    FrameSet first, second, third;
    fill(first, {FrameSpec(), FrameSpec()});
    fill(second, {FrameSpec(), FrameSpec()});
    engine.process(first);
    // The first set differs from the empty version, so a clone is pushed, giving 3 versions.
    ASSERT_EQ(engine.versions.size(), 3u);
    engine.process(second); // identical: no new version
    EXPECT_EQ(engine.versions.size(), 3u);
    // second is armed with versions[2], which now equals versions[1].
    EXPECT_EQ(second.config, engine.versions[2]);
    EXPECT_TRUE(engine.versions[2]->equals(*engine.versions[1]));

    // Appending a rectified frame grows the layout second's frames point into.
    const tracker::FrameSetConfig::FrameLayout *kept = second.frames[1]->layout;
    // Each pass appends one more frame, with frame 2 always a rectified copy of frame 0, so
    // versions[2] grows one record at a time up to 23.
    for (size_t n = 3; n < 24; ++n) {
        std::vector<FrameSpec> specs(n);
        specs[2] = FrameSpec{true, false, true, 0};
        fill(third, specs);
        third.config = engine.versions[2];
        engine.versions[2]->update(third, identities(n), {}, {});
    }
    ASSERT_EQ(engine.versions[2]->layoutCount(), 23u);
    // Records are never moved: the earlier frame set's pointers still read their values.
    EXPECT_EQ(second.frames[1]->layout, kept);
    EXPECT_EQ(second.frames[1]->getWidth(), kFrameWidth);
    EXPECT_EQ(second.frames[1]->getCameraIndex(), 1);
    EXPECT_FALSE(engine.versions[2]->equals(*engine.versions[1]));
    // versions[1] was cloned before the growth and keeps its two records.
    EXPECT_EQ(engine.versions[1]->layoutCount(), 2u); // the clone is independent

    // A NaN never equals, so such a layout always differs.
    const auto withNan = FrameSetConfig::create();
    FrameSet nan;
    fill(nan, {FrameSpec()});
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // A NaN in the pose makes the layout compare unequal even to its own clone.
    pose(0, 3) = NAN;
    nan.frames[0]->setPose(pose);
    withNan->update(nan, identities(1), {}, {});
    EXPECT_FALSE(withNan->equals(*FrameSetConfig::clone(*withNan)));
}

// Frame sets handed on earlier are read on other threads while the input thread updates the
// config they share: a steady update writes nothing, and a changing one goes to a clone.
TEST(FrameSetConfig, UpdatesNeverChangeWhatEarlierFrameSetsRead) {
    const std::shared_ptr<FrameSetConfig> config = FrameSetConfig::create();
    FrameSet first, next;
    fill(first, {FrameSpec(), FrameSpec()});
    fill(next, {FrameSpec(), FrameSpec()});
    first.config = config;
    config->update(first, identities(2), {}, {});

    std::atomic<bool> running{true};
    std::atomic<int> wrongWidths{0};
    // Keeps reading first's frame 1 width while the main thread updates the config that first
    // points into.
    std::thread reader([&] {
        while (running) {
            if (first.frames[1]->getWidth() != kFrameWidth) ++wrongWidths;
        }
    });
    for (int i = 0; i < 20000; ++i) {
        // next is identical to first, so both plain update and updateShared leave the records
        // alone, and updateShared returns the same config.
        if (i % 2) config->update(next, identities(2), {}, {});
        else EXPECT_EQ(FrameSetConfig::updateShared(config, next, identities(2), {}, {}), config);
    }
    // A new size goes to a fresh version; the shared one keeps its records.
    next.frames[1]->bitmap = util::Bitmap::createFilled(320, 240, murvex::ColorFormat::GRAY);
    // updateShared returns a new version, arms next with it, and leaves the shared config's
    // records at 640.
    const auto changed = FrameSetConfig::updateShared(config, next, identities(2), {}, {});
    running = false;
    reader.join();
    EXPECT_EQ(wrongWidths, 0);
    ASSERT_NE(changed, config);
    EXPECT_EQ(next.config, changed);
    EXPECT_EQ(next.frames[1]->getWidth(), 320);
    EXPECT_EQ(config->layout(1).width, kFrameWidth);
    EXPECT_EQ(first.frames[1]->getWidth(), kFrameWidth);

    // Roles that existing frames can still set (here the colour/depth pair) count as changes.
    next.frames[1]->bitmap = image();
    // Adding depth to frame 1 would set up a colour/depth pair, so changedBy reports a change;
    // removing it again reports none.
    next.frames[1]->depthBitmap = image(murvex::ColorFormat::GRAY16);
    EXPECT_TRUE(config->changedBy(next, {}));
    next.frames[1]->depthBitmap.reset();
    EXPECT_FALSE(config->changedBy(next, {}));
    Options orb;
    orb.useOrbDescriptors = true;
    // Turning on ORB descriptors changes the roles, so changedBy reports a change.
    EXPECT_TRUE(config->changedBy(next, orb));
}

// A frame that gives no size in a later frame set keeps the size its layout has.
TEST(FrameSetConfig, LaterFrameWithoutSizeKeepsLayoutSize) {
    const auto config = FrameSetConfig::create();
    FrameSet frameSet;
    fill(frameSet, {FrameSpec(), FrameSpec{false}});
    frameSet.frames[1]->setWidth(320);
    frameSet.frames[1]->setHeight(200);
    config->update(frameSet, identities(2), {}, {});
    // -1 means the frame gives no size.
    frameSet.frames[1]->setWidth(-1);
    frameSet.frames[1]->setHeight(-1);
    // A frame with no size compared against a layout that has one is not a change.
    EXPECT_FALSE(config->changedBy(frameSet, {}));
    config->update(frameSet, identities(2), {}, {});
    // update writes the layout's 320 x 200 back into the frame.
    EXPECT_EQ(frameSet.frames[1]->getWidth(), 320);
    EXPECT_EQ(frameSet.frames[1]->getHeight(), 200);
}

// Every frame set goes through update and the role lists: in a steady stream they allocate
// nothing.
TEST(FrameSetConfig, SteadyStateUpdateDoesNotAllocate) {
    LayoutVersions engine;
    FrameSet frameSet;
    // Frame 2 is a rectified copy of frame 0, so the tracked frames are {2, 1}.
    fill(frameSet, {FrameSpec(), FrameSpec(), FrameSpec{true, false, true, 0}});
    engine.process(frameSet);
    const std::vector<Eigen::Matrix4d> transforms = identities(3);
    std::vector<Frame *> tracked;
    std::vector<FrameSet::OverlappingPair> pairs;
    // Reserving room in advance keeps the output vectors from growing inside the counted loop.
    tracked.reserve(8);
    pairs.reserve(8);
    // The allocation count before and after ten steady rounds must match.
    const std::size_t before = test_support::allocationCount();
    for (int i = 0; i < 10; ++i) {
        engine.versions.back()->update(frameSet, transforms, {}, {});
        EXPECT_TRUE(engine.versions.back()->equals(*engine.versions[engine.versions.size() - 2]));
        frameSet.getTrackedFrames(tracked);
        frameSet.getOverlappingFramePairs(tracked, pairs);
    }
    EXPECT_EQ(test_support::allocationCount(), before);
    EXPECT_EQ(tracked.size(), 2u);
}

TEST(FrameSet, FillingOperations) {
    std::vector<std::uint8_t> pixels(kFrameWidth * kFrameHeight, 7);
    // Five features go to frame 0 at first, and later three replace them.
    const std::vector<murvex::MonocularFeature> five(5, {1, 2, 3}), three(3, {4, 5, 6});
    std::vector<murvex::FreakDescriptorRecord> freak(2);
    // Record 1 gets values[0..2] = 11, 12, 13, size 42 and last descriptor byte 0xab, which the
    // checks below read back.
    freak[1].values[0] = 11;
    freak[1].values[1] = 12;
    freak[1].values[2] = 13;
    freak[1].size = 42;
    freak[1].descriptor[63] = 0xab;
    const murvex::FreakDescriptorList freakList{freak.data(), freak.size()};
    std::vector<murvex::InputFrame> inputs(3);
    for (auto &input : inputs) {
        input.data = pixels.data();
        input.width = kFrameWidth;
        input.height = kFrameHeight;
        input.colorFormat = murvex::ColorFormat::GRAY;
    }
    inputs[0].features = five.data();
    inputs[0].featureCount = five.size();
    inputs[1].extraData = &freakList;
    inputs[1].extraDataType = murvex::InputFrame::kFreakDescriptors;
    // Three frames, time 1.5 and index 9.
    murvex::InputFrameSet input{inputs.data(), inputs.size(), 1.5, 9};

    FrameSet frameSet;
    // A count of -1 takes every input frame.
    frameSet.setInputFrames(input, nullptr, -1);
    ASSERT_EQ(frameSet.frames.size(), 3u);
    EXPECT_EQ(frameSet.time, 1.5);
    EXPECT_EQ(frameSet.index, 9);
    // The bitmap uses the caller's pixel buffer without copying it.
    EXPECT_EQ(frameSet.frames[0]->bitmap->getConstData(), pixels.data());
    EXPECT_EQ(frameSet.frames[0]->features.size(), 5u);
    ASSERT_EQ(frameSet.frames[1]->descriptorFeatures.size(), 2u);
    const odometry::FreakDescriptorFeature &d = frameSet.frames[1]->descriptorFeatures[1];
    // values[0] becomes x and values[2] becomes third, size carries over, and fifth reads -1.
    EXPECT_EQ(d.x, 11);
    EXPECT_EQ(d.third, 13);
    EXPECT_EQ(d.size, 42.0f);
    EXPECT_EQ(d.fifth, -1.0f);
    EXPECT_EQ(d.descriptor[63], 0xab);

    inputs[0].features = three.data();
    inputs[0].featureCount = three.size();
    inputs[1].extraDataType = 3; // unknown kind: warned about and ignored
    // A count of 1 shrinks the set to one frame, taking its features from the three-feature list.
    frameSet.setInputFrames(input, nullptr, 1);
    ASSERT_EQ(frameSet.frames.size(), 1u);
    EXPECT_EQ(frameSet.frames[0]->features.size(), 3u);
    frameSet.setInputFrames(input, nullptr, 2);
    // The unknown extra-data kind leaves frame 1 without descriptor features.
    EXPECT_TRUE(frameSet.frames[1]->descriptorFeatures.empty());
    // Asking for 4 frames when only 3 inputs exist throws invalid_argument.
    EXPECT_THROW(frameSet.setInputFrames(input, nullptr, 4), std::invalid_argument);

    FrameSet copy;
    // -1 copies every frame of the source, here 2.
    copy.copyFrom(frameSet, nullptr, -1);
    ASSERT_EQ(copy.frames.size(), 2u);
    EXPECT_EQ(copy.frames[0]->bitmap, frameSet.frames[0]->bitmap); // shared, not copied
    EXPECT_EQ(copy.frames[0]->features.size(), 3u);
    // Asking for 3 frames from a 2-frame source throws out_of_range and leaves the copy at 2
    // frames.
    EXPECT_THROW(copy.copyFrom(frameSet, nullptr, 3), std::out_of_range);
    EXPECT_EQ(copy.frames.size(), 2u);

    // reset keeps the frame count but empties each frame: no bitmap, no features, and width back
    // to -1.
    copy.reset(2.0, 3, nullptr);
    EXPECT_EQ(copy.frames.size(), 2u);
    EXPECT_FALSE(copy.frames[0]->bitmap);
    EXPECT_TRUE(copy.frames[0]->features.empty());
    EXPECT_EQ(copy.frames[0]->width, -1);
}

TEST(FrameSet, RoleListsReadTheConfig) {
    const std::shared_ptr<FrameSetConfig> config = FrameSetConfig::create();
    FrameSet frameSet;
    fill(frameSet, {FrameSpec(), FrameSpec(), FrameSpec()});
    frameSet.config = config;
    config->update(frameSet, identities(3), {}, {});
    // The RGB-D list stops at the first frame without an image.
    config->setRgbdFrames({0, 1, 2});
    frameSet.frames[1]->bitmap.reset();
    std::vector<Frame *> out;
    // The list stops at frame 1, which has no bitmap, so frame 2 is left out even though it has an
    // image.
    frameSet.getRgbdFrames(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], frameSet.frames[0].get());
    // Descriptor frames win over the multi-camera list.
    config->setDescriptorFrames({2}, 2);
    frameSet.getTrackedFrames(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], frameSet.frames[2].get());
    EXPECT_TRUE(frameSet.usesDescriptors());
    EXPECT_TRUE(frameSet.isMultiCamera());
    // Index 5 lies beyond the three frames, so reading the rectified list throws out_of_range.
    config->setRectifiedFrames({5});
    EXPECT_THROW(frameSet.getRectifiedFrames(out), std::out_of_range);
}

} // namespace
