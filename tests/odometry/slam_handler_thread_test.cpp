// The SLAM hand-over between a real filter and track store and a fake SLAM driver, with the
// SLAM step inline and on the worker thread.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "cameras/frame_set_config.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/slam_hand_over_rig.hpp"
#include "odometry/slam_trail_uncertainty.hpp"
#include "odometry/updates/external_pose.hpp"
#include "odometry/updates/gnss_state.hpp"
#include "slam/debug_publisher.hpp"
#include "parameters/parameters.hpp"
#include "support/hang_guard.hpp"

namespace {

// Answers every input with an empty result.
class NoAnswerSlamDriver : public slam::SyncSlam {
public:
    // Clearing the whole result leaves it with no key frames or map points, so nothing is ever
    // applied; the test that uses this driver only looks at what its factory received.
    void process(const slam::Slam::Input &, slam::Slam::Result &result) override { result = {}; }
};

// The parameter is the slamAsync flag passed to slamParameters: false runs the SLAM step inline on
// the test thread, true on the worker.
struct SlamHandOverTest : testing::TestWithParam<bool> {};

// Trace for frames 0 to 40: frame 0 is queued, sent while frame 8 is handed over and applied at
// frame 12, and so on every eight frames. Frame 32's result would land at 44 and frame 40's send
// at 48, both past the loop, which leaves four applied frames and five inputs.
TEST_P(SlamHandOverTest, QueuesEveryEighthFrameSendsItEightLaterAndAppliesItTwelveLater) {
    test_support::HandOverRig h(test_support::slamParameters(GetParam()));
    std::vector<int> applied;
    for (int f = 0; f <= 40; ++f) {
        if (h.step(f)) applied.push_back(f);
    }
    EXPECT_EQ(h.queued, (std::vector<int>{0, 8, 16, 24, 32, 40}));
    EXPECT_EQ(applied, (std::vector<int>{12, 20, 28, 36}));
    h.handler.reset(); // waits for the last step
    // The lock pairs with the driver's own, since on the worker the log was written from another
    // thread.
    std::lock_guard<std::mutex> lock(h.log.mutex);
    ASSERT_EQ(h.log.inputs.size(), 5u);
    for (std::size_t i = 0; i < h.log.inputs.size(); ++i) {
        const test_support::ReceivedInput &in = h.log.inputs[i];
        EXPECT_EQ(in.frameNumber, 8 * static_cast<int>(i));
        // Only inline is sentAt exact: there the driver runs during the hand-over of frame f + 8,
        // while the worker may run it after log.currentFrame has moved on.
        if (!GetParam()) {
            EXPECT_EQ(in.sentAt, in.frameNumber + 8);
        }
        // The trail starts at the key frame itself and goes back in time.
        ASSERT_FALSE(in.poseTrail.empty());
        EXPECT_EQ(in.poseTrail[0].frameNumber, in.frameNumber);
        EXPECT_DOUBLE_EQ(in.poseTrail[0].time, 0.05 * in.frameNumber);
        // Frame numbers must fall strictly along the trail. Every pose but the oldest carries a
        // nonzero uncertainty, and the oldest an all-zero one.
        for (std::size_t k = 1; k < in.poseTrail.size(); ++k) {
            EXPECT_LT(in.poseTrail[k].frameNumber, in.poseTrail[k - 1].frameNumber);
            EXPECT_GT(in.poseTrail[k - 1].uncertainty.norm(), 0.0);
        }
        EXPECT_EQ(in.poseTrail.back().uncertainty.norm(), 0.0);
    }
}

TEST_P(SlamHandOverTest, MapPointsComeBackInOdometryCoordinates) {
    test_support::HandOverRig h(test_support::slamParameters(GetParam()));
    // No result can be applied before frame 12, the first one that takes frame 0's result.
    for (int f = 0; f < 12; ++f) EXPECT_FALSE(h.step(f));
    EXPECT_TRUE(h.handler->mapPoints().empty());
    ASSERT_TRUE(h.step(12));
    ASSERT_EQ(h.handler->mapPoints().size(), 1u);
    // The fake reports its map point as slamFromOdometry times kMapPointInOdometry, so getting the
    // odometry position back within 1e-9 means the handler undid that transform exactly.
    EXPECT_LT((h.handler->mapPoints()[0].position - test_support::kMapPointInOdometry).norm(), 1e-9);
    // The single map point sits at index 0 and is found by the track id the fake gave it.
    EXPECT_EQ(h.handler->mapPointIndexByTrackId().at(test_support::kMapPointTrack), 0);
    EXPECT_FALSE(h.handler->isLocalized());
}

// The applied alignment re-anchors the outputs: the transformer moves odometry camera poses and
// points into the SLAM map's frame.
TEST_P(SlamHandOverTest, OutputsFollowTheSlamMapFrame) {
    test_support::HandOverRig h(test_support::slamParameters(GetParam()));
    for (int f = 0; f < 12; ++f) h.step(f);
    // Before any result is applied, the transformer leaves poses unchanged.
    EXPECT_TRUE(h.transformer.poseTransform.isIdentity());
    ASSERT_TRUE(h.step(12));
    const Eigen::Matrix4d slamFromOdometry = test_support::slamFromOdometry();
    // The fake posed each key frame as its odometry pose times the inverse of slamFromOdometry,
    // and that inverse is what poseTransform must hold. Points move the other way, by
    // slamFromOdometry itself.
    EXPECT_LT((h.transformer.pointTransform - slamFromOdometry).norm(), 1e-9);
    EXPECT_LT((h.transformer.poseTransform - slamFromOdometry.inverse()).norm(), 1e-9);
}

TEST_P(SlamHandOverTest, AlignmentPairsTheMatchedKeyFrameWithItsOwnSlamPose) {
    test_support::HandOverRig h(test_support::slamParameters(GetParam()));
    // Each result then starts with an extra record for frame -100, which is absent from the store
    // and whose translation is shifted by (1, 2, 3).
    h.log.newestKeyFrameUnknown = true;
    for (int f = 0; f < 12; ++f) h.step(f);
    ASSERT_TRUE(h.step(12)); // record 0 unknown, record 1 frame 0
    ASSERT_EQ(h.handler->mapPoints().size(), 1u);
    // Had frame 0 been paired with the unknown record's shifted pose, the map point would come
    // back far outside 1e-9.
    EXPECT_LT((h.handler->mapPoints()[0].position - test_support::kMapPointInOdometry).norm(), 1e-9);
}

TEST_P(SlamHandOverTest, ResultsWithoutKeyFramesInTheStoreAndFailedStepsChangeNothing) {
    test_support::HandOverRig h(test_support::slamParameters(GetParam()));
    // Every record then names frame -100, so no result matches a frame in the store. Frame 8's
    // step also throws.
    h.log.reportMissingKeyFrame = true;
    h.log.failingFrames = {8};
    testing::internal::CaptureStderr();
    // Through frame 20 the results of frames 0 and 16 name no stored frame, and frame 8's result
    // never comes, so every step returns false.
    for (int f = 0; f <= 20; ++f) EXPECT_FALSE(h.step(f)) << f;
    // The failure reaches stderr with the exception's message rather than escaping the hand-over.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SLAM step of frame 8 failed: lost"), std::string::npos);
    EXPECT_TRUE(h.handler->mapPoints().empty());
    h.log.reportMissingKeyFrame = false;
    bool applied = false;
    // Frame 16's step runs once it is sent at frame 24, after the flag was cleared, and its result
    // is applied at 28. step is called before the || so no frame is skipped.
    for (int f = 21; f <= 28; ++f) applied = h.step(f) || applied;
    EXPECT_TRUE(applied);
    EXPECT_EQ(h.handler->mapPoints().size(), 1u);
}

TEST_P(SlamHandOverTest, InlineAndWorkerStepsGiveTheSameInputsAndResults) {
    // The comparison builds both modes itself, so it runs only under the worker parameter.
    if (!GetParam()) GTEST_SKIP() << "compared once";
    test_support::HandOverRig inlineRun(test_support::slamParameters(false));
    test_support::HandOverRig workerRun(test_support::slamParameters(true));
    workerRun.log.stepDelayMs = 5; // results are still waited for, never skipped
    for (int f = 0; f <= 44; ++f) {
        // The two runs must decide the same way on every frame. Positions are compared exactly, so
        // the worker has to give bit-identical results.
        ASSERT_EQ(inlineRun.step(f), workerRun.step(f)) << f;
        ASSERT_EQ(inlineRun.handler->mapPoints().size(), workerRun.handler->mapPoints().size());
        for (std::size_t i = 0; i < inlineRun.handler->mapPoints().size(); ++i) {
            EXPECT_EQ(inlineRun.handler->mapPoints()[i].position, workerRun.handler->mapPoints()[i].position);
        }
    }
    // Both logs are locked, since the worker run's driver wrote from its own thread.
    std::lock_guard<std::mutex> a(inlineRun.log.mutex), b(workerRun.log.mutex);
    ASSERT_EQ(inlineRun.log.inputs.size(), workerRun.log.inputs.size());
    for (std::size_t i = 0; i < inlineRun.log.inputs.size(); ++i) {
        const auto &x = inlineRun.log.inputs[i].poseTrail;
        const auto &y = workerRun.log.inputs[i].poseTrail;
        ASSERT_EQ(x.size(), y.size());
        for (std::size_t k = 0; k < x.size(); ++k) {
            EXPECT_EQ(x[k].pose, y[k].pose);
            EXPECT_EQ(x[k].uncertainty, y[k].uncertainty);
            EXPECT_EQ(x[k].frameNumber, y[k].frameNumber);
        }
    }
}

// Test names get an "inline" or "worker" suffix in place of the parameter's index.
INSTANTIATE_TEST_SUITE_P(InlineAndWorker, SlamHandOverTest, testing::Values(false, true),
    [](const testing::TestParamInfo<bool> &info) { return info.param ? "worker" : "inline"; });

TEST(SlamHandOverShutDown, DestroyingTheHandOverWaitsForEveryResultInFlight) {
    auto h = std::make_unique<test_support::HandOverRig>(test_support::slamParameters(true));
    // The driver sleeps before it records an input. If destruction did not wait, frame 16's input
    // would still be unrecorded and the count would be two.
    h->log.stepDelayMs = 30;
    for (int f = 0; f <= 26; ++f) h->step(f); // 0, 8 and 16 sent; 0 and 8 applied
    test_support::FakeSlamLog &log = h->log;
    // Only the handler is destroyed, so the log it wrote to outlives it.
    h->handler.reset();
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.inputs.size(), 3u);
}

TEST(SlamHandOverDebug, TheDriverGetsTheHostsSlamPublisher) {
    struct Host : odometry::DebugAPI {
        slam::DebugPublisher publisher;
        // The host hands out its SLAM publisher only for kind 1.
        odometry::DebugPublisher *getPublisher(int kind) override { return kind == 1 ? &publisher : nullptr; }
    } host;
    // The context holds a pointer to this slot, not to the host, so clearing the slot later
    // disconnects the host without reconnecting.
    odometry::DebugAPI *slot = &host;
    slam::DebugPublisher *received = nullptr;
    test_support::HandOverRig h(test_support::slamParameters(false),
        [&received](const odometry::Parameters &, const slam::Slam::Input &, api::OutputProcessor *,
            slam::DebugPublisher *publisher) {
            received = publisher;
            return std::make_unique<NoAnswerSlamDriver>();
        });
    h.context.debugApi = &slot;
    // connectDebugAPI is called only after the context's slot has been set.
    h.handler->connectDebugAPI();
    // Running through frame 8 reaches the first send, and by then the factory has been called with
    // the host's publisher.
    for (int f = 0; f <= 8; ++f) h.step(f);
    EXPECT_EQ(received, &host.publisher);
}

TEST(SlamHandOverDebug, TheMeshOfAnAppliedResultGoesToTheConnectedHost) {
    struct Host : odometry::DebugAPI {
        std::vector<std::shared_ptr<const reconstruction::Mesh>> meshes;
        // The host keeps every mesh handed to it, so the test can count the calls.
        void addSlamMesh(const std::shared_ptr<const reconstruction::Mesh> &mesh) override { meshes.push_back(mesh); }
    } host;
    odometry::DebugAPI *slot = &host;
    test_support::HandOverRig h(test_support::slamParameters(false));
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->vertices.emplace_back(1, 2, 3);
    // The fake puts this mesh in every result, applied or not.
    h.log.mesh = mesh;
    h.context.debugApi = &slot;
    h.handler->connectDebugAPI();
    for (int f = 0; f < 12; ++f) h.step(f);
    // Before frame 12 no result has been applied, so no mesh has been passed on.
    EXPECT_TRUE(host.meshes.empty());
    ASSERT_TRUE(h.step(12));
    ASSERT_EQ(host.meshes.size(), 1u);
    // The host gets the very shared pointer the fake returned, and the handler keeps it as its
    // latest mesh.
    EXPECT_EQ(host.meshes[0], mesh);
    EXPECT_EQ(h.handler->latestMesh(), mesh);
    // Without a host the mesh is only stored.
    slot = nullptr;
    // Frame 8's result is applied at frame 20, and its mesh must not reach the host through the
    // cleared slot.
    for (int f = 13; f <= 20; ++f) h.step(f);
    EXPECT_EQ(host.meshes.size(), 1u);
}

TEST(SlamHandOverPriors, AnExternalPoseWinsOverAGnssFixAndBothQueuesArePopped) {
    odometry::Parameters p = test_support::slamParameters(false);
    // Orientation is left out of the prior, so the prior's flag is expected to stay false.
    p.slam.slamPosePriorUseOrientation = false;
    auto externalPose = odometry::ExternalPoseState::build(p);
    auto gnss = odometry::GnssState::build(p);
    test_support::HandOverRig h(p);
    h.externalPose = externalPose.get();
    h.gnss = gnss.get();
    // The pose and the first fix share the time 0.33 s, so both are due by frame 8 at 0.4 s, where
    // the pose must win.
    odometry::PoseSample pose;
    pose.time = 0.33;
    pose.position = Eigen::Vector3d(1, 2, 3);
    odometry::GnssSample fix;
    fix.time = 0.33;
    fix.position = Eigen::Vector3d(7, 8, 9);
    // Only queued: without a filter neither module aligns anything.
    externalPose->addPoseSample(pose, nullptr, nullptr);
    gnss->addGnssSample(fix, nullptr);
    fix.time = 0.79; // after the key frame: stays queued, and alone serves the next key frame
    fix.position = Eigen::Vector3d(4, 5, 6);
    gnss->addGnssSample(fix, nullptr);
    // Beyond the five pooled inputs, so the ones that carried priors are reused.
    for (int f = 0; f <= 64; ++f) h.step(f);
    std::lock_guard<std::mutex> lock(h.log.mutex);
    // Eight inputs are sent, for frames 0 to 56, since frame 64's send would fall at 72.
    ASSERT_EQ(h.log.inputs.size(), 8u);
    // The later inputs reuse pooled inputs that once carried a prior, and must come without one
    // and with their own key frame at the head of the trail.
    for (std::size_t i = 3; i < h.log.inputs.size(); ++i) {
        EXPECT_FALSE(h.log.inputs[i].posePrior) << i;
        EXPECT_EQ(h.log.inputs[i].poseTrail.at(0).frameNumber, h.log.inputs[i].frameNumber);
    }
    EXPECT_FALSE(h.log.inputs[0].posePrior); // nothing up to frame 0's time
    ASSERT_TRUE(h.log.inputs[1].posePrior);  // frame 8 at 0.4 s
    EXPECT_EQ(h.log.inputs[1].posePrior->position, Eigen::Vector3d(1, 2, 3));
    EXPECT_FALSE(h.log.inputs[1].posePrior->flag);
    ASSERT_TRUE(h.log.inputs[2].posePrior); // frame 16 at 0.8 s: the later fix; the earlier one was dropped
    EXPECT_EQ(h.log.inputs[2].posePrior->position, Eigen::Vector3d(4, 5, 6));
}

TEST(SlamHandOverPending, ABoundOnResultsInFlightHoldsBackKeyFrames) {
    odometry::Parameters p = test_support::slamParameters(false);
    // With no send delay, each key frame is sent as soon as it is queued. Of the candidates 0 to
    // 40, only 16 and 40 are held back by the bound.
    p.slam.delayFrames = 0;
    p.slam.waitForResultsFrames = 16;
    p.slam.slamMaxPendingResults = 1;
    test_support::HandOverRig h(p);
    for (int f = 0; f <= 40; ++f) h.step(f);
    // At frame 16 the results of 0 and 8 are still in flight, at frame 40 those of 24 and 32.
    EXPECT_EQ(h.queued, (std::vector<int>{0, 8, 24, 32}));
}

TEST(SlamHandOverPending, ReadyOnlyNeverWaitsForTheWorker) {
    odometry::Parameters p = test_support::slamParameters(true);
    p.slam.slamResultsOnlyWhenReady = true;
    test_support::HandOverRig h(p);
    // Every worker step blocks until holdSteps is cleared, so no result can become ready.
    h.log.holdSteps = true;
    for (int f = 0; f <= 40; ++f) EXPECT_FALSE(h.step(f)) << f; // would hang at frame 12 otherwise
    h.log.holdSteps = false;
    int f = 41;
    // f advances inside the predicate, so each poll hands over a new frame until one applies a
    // result.
    EXPECT_TRUE(test_support::waitUntil([&] { return h.step(f++); }));
}

// A worker that falls behind with results taken only when ready: the key frames in flight, each
// holding its frame set, stop at the input pool's capacity; the rest are dropped with the pool's
// warning, and queuing starts again once the worker has caught up.
TEST(SlamHandOverPending, KeyFramesInFlightStopAtTheInputPoolsCapacity) {
    odometry::Parameters p = test_support::slamParameters(true);
    p.slam.slamResultsOnlyWhenReady = true;
    // Every frame becomes a candidate, so the blocked worker's inputs pile up one per frame.
    p.slam.keyframeCandidateInterval = 1;
    test_support::HandOverRig h(p);
    h.log.holdSteps = true;
    testing::internal::CaptureStderr();
    for (int f = 0; f < 130; ++f) h.step(f);
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Frames 0 to 99 fill the pool of 100 inputs. Frames 100 to 129 are dropped, not queued.
    ASSERT_EQ(h.queued.size(), 100u);
    EXPECT_EQ(h.queued.back(), 99);
    EXPECT_NE(warnings.find("Murvex WARN: Allocator `SLAM input store` reached max capacity: 100.\n"),
        std::string::npos)
        << warnings;

    h.log.holdSteps = false;
    int f = 130;
    // Once the worker is released and drains the pool, queuing resumes with frames numbered 130
    // and up.
    test_support::waitUntil([&] {
        h.step(f++);
        return h.queued.back() >= 130;
    });
    EXPECT_GE(h.queued.back(), 130);
}

TEST(SlamHandOverConfig, TrailMustOutlastTheDelays) {
    struct Case {
        int camPoseCount, delay, wait;
        bool ok;
    };
    // The trail must exceed delay + wait + 1: 13 <= 8 + 4 + 1 is refused and 14 accepted, and 20
    // <= 10 + 9 + 1 is refused while 20 > 10 + 8 + 1 is accepted. Negative settings are refused
    // with the same message.
    for (const Case c : {Case{13, 8, 4, false}, Case{14, 8, 4, true}, Case{20, 10, 9, false}, Case{20, 10, 8, true},
             Case{20, -5, -4, false}}) {
        odometry::Parameters p = test_support::slamParameters(false);
        p.odometry.camPoseCount = c.camPoseCount;
        p.slam.delayFrames = c.delay;
        p.slam.waitForResultsFrames = c.wait;
        if (c.ok) {
            // A temporary rig is built and destroyed at once; only its constructor's checks matter
            // here.
            EXPECT_NO_THROW(test_support::HandOverRig{p}) << c.camPoseCount;
            continue;
        }
        try {
            test_support::HandOverRig h(p);
            ADD_FAILURE() << "built with trail " << c.camPoseCount;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), "Invalid SLAM config: odometry.cameraTrailLength (" +
                                                 std::to_string(c.camPoseCount) + ") <= slam.delayFrames (" +
                                                 std::to_string(c.delay) + ") + slam.waitForResultsFrames (" +
                                                 std::to_string(c.wait) + ") + 1");
        }
    }
}

// A registration that needs normals is refused at build when the key frames' clouds would come
// without them, naming the keys that contradict each other.
TEST(SlamHandOverConfig, RegistrationNeedingNormalsNeedsCloudsWithNormals) {
    struct Case {
        const char *name;
        void (*set)(odometry::Parameters &);
        // Each named key only has to appear somewhere in the message; their order and any other
        // text are not checked.
        std::vector<const char *> named; // empty: accepted
    };
    const Case cases[] = {
        {"stereo depth clouds without normals",
            [](odometry::Parameters &p) {
                p.slam.icpEnabled = true;
                p.slam.keyframeDepthFrames = true;
                p.odometry.stereoDepthEnabled = true;
                p.tracker.useRectification = true;
            },
            {"icpEnabled", "icpPointToPlane", "depthCloudNormals", "pointCloudNormalsEnabled"}},
        {"depth clouds with normals",
            [](odometry::Parameters &p) {
                p.slam.icpEnabled = true;
                p.tracker.depthCloudNormals = true;
            },
            {}},
        {"normals estimated by ICP", [](odometry::Parameters &p) {
             p.slam.icpEnabled = true;
             p.slam.pointCloudNormalsEnabled = true;
         },
            {}},
        {"odometry clouds without normals",
            [](odometry::Parameters &p) {
                p.slam.icpEnabled = true;
                p.slam.keyframeOdometryPointCloud = true;
                p.tracker.depthCloudNormals = true;
            },
            {"icpEnabled", "pointCloudNormalsEnabled"}},
        {"point to point with the normal-angle filter",
            [](odometry::Parameters &p) {
                p.slam.icpEnabled = true;
                p.slam.icpPointToPlane = false;
            },
            {"icpEnabled", "icpMaxCorrespondenceAngle", "depthCloudNormals"}},
        {"point to point without the normal-angle filter",
            [](odometry::Parameters &p) {
                p.slam.icpEnabled = true;
                p.slam.icpPointToPlane = false;
                // A zero angle turns the normal-angle filter off, which takes away
                // point-to-point's need for normals.
                p.slam.icpMaxCorrespondenceAngle = 0;
            },
            {}},
        {"final multiway registration",
            [](odometry::Parameters &p) { p.slam.finalMultiwayRegistration = true; },
            {"finalMultiwayRegistration", "icpPointToPlane", "depthCloudNormals"}},
        {"no registration", [](odometry::Parameters &) {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p = test_support::slamParameters(false);
        c.set(p);
        if (c.named.empty()) {
            EXPECT_NO_THROW(test_support::HandOverRig{p});
            continue;
        }
        try {
            test_support::HandOverRig h(p);
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument &e) {
            // Only the key names are searched for, one by one, in the caught message.
            for (const char *key : c.named) EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
        }
    }
}

// A one-camera frame set: with descriptors, or without any picture (as from tracks fed in
// without images).
std::shared_ptr<tracker::FrameSet> singleCameraSet(const test_support::TexturedRig &rig, int frameNumber,
    bool descriptors) {
    // Only camera 1 of the rig is used, so the set has a single frame.
    auto set = rig.frameSet(0.05 * frameNumber, frameNumber, {1});
    if (!descriptors) {
        // Without a bitmap the size is set by hand, to 640 by 480.
        set->frames[0]->bitmap.reset();
        set->frames[0]->setWidth(640);
        set->frames[0]->setHeight(480);
    }
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    config->update(*set, {Eigen::Matrix4d::Identity()}, {}, {});
    // Frame 0 is marked as a descriptor frame only when descriptors are wanted.
    if (descriptors) config->setDescriptorFrames({0}, 1);
    set->config = config;
    return set;
}

TEST(SlamHandOverCandidates, AFrameSetWithoutImageDataMakesEveryFrameACandidate) {
    test_support::HandOverRig h(test_support::slamParameters(false));
    const test_support::TexturedRig one(1);
    testing::internal::CaptureStderr();
    h.step(0);
    h.step(1);
    // With the default two-camera rig, frames 0 and 1 give one candidate, at the usual eight-frame
    // interval.
    EXPECT_EQ(h.queued, std::vector<int>{0});
    h.step(2, singleCameraSet(one, 2, false)); // no image data: never queued, switches the mode
    h.step(3);
    h.step(4, singleCameraSet(one, 4, true));
    h.step(5, singleCameraSet(one, 5, true));
    // After the switch, frames 3, 4 and 5 are each queued, and the pictureless frame 2 is not.
    EXPECT_EQ(h.queued, (std::vector<int>{0, 3, 4, 5}));
    // Exactly two switch warnings are printed, with nothing else on stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex WARN: Switching SLAM mode.\n"
                                                      "Murvex WARN: Switching SLAM mode.\n");
}

TEST(SlamTrailUncertainty, MatchesAHandComputedBlock) {
    const odometry::Parameters p;
    const odometry::EkfStateLayout layout(p);
    const int n = static_cast<int>(layout.size());
    // Trail poses 2 and 3: Caa = 2 I, Cab = Cba = I, Cbb = 3 I with position variances 3, 4, 5;
    // so Σ = Cbb - Caa⁻¹ = diag(2.5, 3.5, 4.5, 2.5, 2.5, 2.5, 2.5).
    Eigen::MatrixXd c = Eigen::MatrixXd::Identity(n, n);
    // positionIndex gives the start of each trail pose's 7-wide block: three position values, then
    // four more.
    const int a = layout.positionIndex(2), b = layout.positionIndex(3);
    c.block(a, a, 7, 7) = 2 * Eigen::MatrixXd::Identity(7, 7);
    c.block(a, b, 7, 7) = Eigen::MatrixXd::Identity(7, 7);
    c.block(b, a, 7, 7) = Eigen::MatrixXd::Identity(7, 7);
    Eigen::VectorXd cbb = Eigen::VectorXd::Constant(7, 3.0);
    cbb.head<3>() << 3, 4, 5;
    c.block(b, b, 7, 7) = cbb.asDiagonal();
    // A quarter turn about z swaps x and y.
    const Eigen::Matrix3d r = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();

    struct Case {
        bool vertical;
        Eigen::Vector3d rotatedPositionVariances;
    };
    // The vertical case keeps the swapped x and y variances but scales the z variance by 1e-4,
    // from 4.5 to 4.5e-4.
    for (const Case &k : {Case{false, {3.5, 2.5, 4.5}}, Case{true, {3.5, 2.5, 4.5e-4}}}) {
        const Eigen::Matrix<double, 3, 6> u = odometry::slamTrailUncertainty(c, layout, 2, 3, r, k.vertical);
        Eigen::Matrix<double, 3, 6> expected = Eigen::Matrix<double, 3, 6>::Zero();
        // 2.5 I4 has Frobenius norm sqrt(4 * 2.5²) = 5, which fills the orientation block's
        // diagonal.
        expected.leftCols<3>() = 5.0 * Eigen::Matrix3d::Identity(); // Frobenius norm of 2.5 I4
        // The quarter turn swaps the x and y position variances 2.5 and 3.5, so the diagonal (2.5,
        // 3.5, 4.5) becomes (3.5, 2.5, 4.5).
        expected.rightCols<3>() = k.rotatedPositionVariances.asDiagonal();
        EXPECT_LT((u - expected).norm(), 1e-12) << k.vertical << "\n" << u;
        // Column-major storage: the orientation block's 18 values come first.
        EXPECT_DOUBLE_EQ(u.data()[0], 5.0);
        // In the 3-row column-major storage, index 9 is row 0 of column 3, the first rotated
        // position variance, 3.5.
        EXPECT_DOUBLE_EQ(u.data()[9], expected(0, 3));
    }
}

} // namespace
