#include "slam/key_frame_creator.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map_point_creator.hpp"
#include "support/stereo_frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/pose_interpolation.hpp"

namespace {

using slam::Pose;
using test_support::StereoFrameSet;

constexpr char kMissingTrailWarning[] = "Murvex WARN: missing key frame in pose trail, skipping VIO constraint";

Pose keyFramePose(double yawDegrees, const Eigen::Vector3d &position) {
    return Pose(position, Eigen::Quaterniond(Eigen::AngleAxisd(yawDegrees * M_PI / 180, Eigen::Vector3d::UnitZ())));
}

bool keyFrameSamePose(const Pose &a, const Pose &b, double tolerance = 1e-9) {
    return (a.position - b.position).norm() < tolerance &&
           std::abs(std::abs(a.orientation.dot(b.orientation)) - 1) < tolerance;
}

// Records what the key-frame creator hands on, and may tie a second track to a map point the
// way a merge of map points would.
class RecordingMapPointCreator : public slam::MapPointCreator {
public:
    int createMapPoints(slam::Map &, slam::KeyFrame &keyFrame, const tracker::FrameSet &,
        const std::vector<tracker::Feature> &tracks, const slam::Camera &camera0, float focalLength,
        int secondCameraId, absl::flat_hash_map<int, int> &trackToMapPoint, absl::flat_hash_map<int, int> &mapPointToTrack,
        bool searchLocalMap, const Pose &relativePose, bool merge) override {
        calls.push_back({keyFrame.id, tracks.size(), camera0.id, focalLength, secondCameraId, searchLocalMap,
            relativePose, merge});
        for (const auto &[track, mapPoint] : tieTracks) {
            trackToMapPoint[track] = mapPoint;
            mapPointToTrack[mapPoint] = track;
        }
        tieTracks.clear();
        return 0;
    }
    bool debugMapPointFlag(int) override { return true; }
    int searchLocalMapByReprojection(slam::Map &, slam::KeyFrame &, const slam::KeyFrame *, const tracker::FrameSet &,
        const absl::flat_hash_map<int, int> &, const slam::Camera &, bool, bool) override {
        return 0;
    }

    struct Call {
        int keyFrameId;
        std::size_t trackCount;
        int cameraId;
        float focalLength;
        int secondCameraId;
        bool searchLocalMap;
        Pose relativePose;
        bool merge;
    };
    std::vector<Call> calls;
    std::vector<std::pair<int, int>> tieTracks;
};

class SlamKeyFrameCreator : public testing::Test {
protected:
    void SetUp() override { makeCreator(); }

    void makeCreator() {
        auto recorder = std::make_unique<RecordingMapPointCreator>();
        pointCreator = recorder.get();
        creator = slam::KeyFrameCreator::create(&nextMapPointId, parameters, std::move(recorder));
    }

    // Trail entries newest first: (frame number, camera-to-world pose, uncertainty scale).
    struct TrailEntry {
        int frameNumber;
        Pose cameraToWorld;
        double uncertainty;
    };
    std::shared_ptr<slam::Slam::Input> makeInput(const std::vector<TrailEntry> &trail,
        std::vector<tracker::Feature> tracks = {}) {
        auto input = std::make_shared<slam::Slam::Input>();
        input->frameSet = trackedFrameSet;
        input->frameNumber = trail.at(0).frameNumber;
        for (const TrailEntry &e : trail) {
            slam::Slam::Input::TrailPose p;
            p.pose = Pose::toMatrix(Pose::inverse(e.cameraToWorld));
            for (int k = 0; k < 18; ++k) p.uncertainty.data()[k] = e.uncertainty * (k + 1) + 1e-9;
            p.time = 0.1 * e.frameNumber;
            p.frameNumber = e.frameNumber;
            input->poseTrail.push_back(p);
        }
        input->trackerOutput.tracks = std::move(tracks);
        return input;
    }

    // Creates a key frame, commits it and returns what was printed.
    std::string step(const slam::Slam::Input &input, bool lost = false) {
        testing::internal::CaptureStderr();
        creator->createKeyFrame(*map, input, lost);
        map->commitPendingKeyFrame();
        creator->resetOdometryAccumulator();
        return testing::internal::GetCapturedStderr();
    }

    static tracker::Feature stereoTrack(int id, const Eigen::Vector3d &point, float distance) {
        tracker::Feature f = StereoFrameSet().stereoFeature(id, point);
        f.distance = distance;
        return f;
    }

    odometry::Parameters parameters;
    // The stereo rig's frame set with images, which make its frames the tracked ones.
    std::shared_ptr<tracker::FrameSet> trackedFrameSet = StereoFrameSet::withBlankImages(0.1);
    std::unique_ptr<slam::Map> map = slam::Map::create();
    int nextMapPointId = 1;
    RecordingMapPointCreator *pointCreator = nullptr;
    std::unique_ptr<slam::KeyFrameCreator> creator;
};

TEST_F(SlamKeyFrameCreator, FirstKeyFrameTakesTheOdometryPoseWithoutLink) {
    parameters.slam.keyframeInputPosePrior = true;
    const Pose pose = keyFramePose(20, {1, 2, 3});
    auto input = makeInput({{40, pose, 1}});
    slam::PosePrior prior;
    prior.time = 4.5;
    prior.position = {7, 8, 9};
    input->posePrior = prior;

    testing::internal::CaptureStderr();
    creator->createKeyFrame(*map, *input, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const slam::KeyFrame *k = map->pendingKeyFrame();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->id, 1);
    EXPECT_EQ(k->frameNumber, 40);
    EXPECT_DOUBLE_EQ(k->time, 4.0);
    EXPECT_TRUE(keyFrameSamePose(k->vioPose, pose));
    EXPECT_TRUE(keyFrameSamePose(k->pose, pose));
    EXPECT_EQ(k->previous, nullptr);
    EXPECT_TRUE(k->vioPriorEnabled);
    EXPECT_TRUE(map->odometryLinks().empty());
    const slam::Prior *stored = map->findPrior(1, 1);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->payload().position, prior.position);
    // Cameras relative to camera 0: the second one sits 0.1 m to the right.
    ASSERT_EQ(map->cameraCount(), 2u);
    EXPECT_TRUE(keyFrameSamePose(map->camera(0).pose, Pose()));
    EXPECT_TRUE((map->camera(1).pose.position - Eigen::Vector3d(-0.1, 0, 0)).norm() < 1e-12);
    ASSERT_EQ(pointCreator->calls.size(), 1u);
    const RecordingMapPointCreator::Call &call = pointCreator->calls[0];
    EXPECT_EQ(call.cameraId, 0);
    EXPECT_FLOAT_EQ(call.focalLength, 400.0f);
    EXPECT_EQ(call.secondCameraId, 1);
    EXPECT_TRUE(call.searchLocalMap);
    EXPECT_FALSE(call.merge);
    EXPECT_TRUE(keyFrameSamePose(call.relativePose, Pose()));
}

TEST_F(SlamKeyFrameCreator, SettingsForPriorsAndPlanarPose) {
    parameters.slam.keyframeDisableVioPrior = true;
    parameters.slam.planarMapPose = true;
    auto input = makeInput({{1, keyFramePose(0, {1, 2, 3}), 1}});
    input->posePrior = slam::PosePrior();
    step(*input);
    const slam::KeyFrame &k = map->keyFrame(1);
    EXPECT_FALSE(k.vioPriorEnabled);
    EXPECT_EQ(k.pose.position, Eigen::Vector3d(1, 2, 0));
    EXPECT_EQ(k.vioPose.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(map->findPrior(1, 1), nullptr); // priors of inputs are off by default
}

TEST_F(SlamKeyFrameCreator, OdometryLinkFromThePoseTrail) {
    // The previous key frame's trail entry at index 2, 1 or 0: the uncertainty sums entries
    // 0 .. max(index, 1) - 1 in float. The filter has revised that entry since the key frame was
    // made: the motion is taken between the entries as they are now.
    for (int index : {2, 1, 0}) {
        SCOPED_TRACE(index);
        map = slam::Map::create();
        makeCreator();
        const Pose first = keyFramePose(10, {0, 0, 0});
        step(*makeInput({{8, first, 0}}));
        // The map moved the first key frame; the new one follows it by the odometry motion.
        map->keyFrame(1).pose = keyFramePose(40, {5, 0, 0});
        const Pose second = keyFramePose(25, {1, 0.5, 0});
        std::vector<TrailEntry> trail = {{16, second, 0.1}, {12, keyFramePose(15, {0.5, 0, 0}), 0.2},
            {8, first, 0.3}};
        trail.resize(static_cast<std::size_t>(index) + 1);
        const Pose revisedFirst = keyFramePose(10.3, {0.02, 0, 0.006});
        trail[static_cast<std::size_t>(index)] = {8, index == 0 ? second : revisedFirst, 0.3};
        const auto input = makeInput(trail);
        // Summed in double these two would round to 1 + 2^-23 in float; summed in float, to 1.
        input->poseTrail[0].uncertainty(0, 0) = 1 + 3e-8;
        if (index == 2) input->poseTrail[1].uncertainty(0, 0) = 3e-8;
        EXPECT_EQ(step(*input), "");

        const slam::KeyFrame &k = map->keyFrame(2);
        ASSERT_NE(k.previous, nullptr);
        EXPECT_EQ(k.previous->id, 1);
        const slam::OdometryLink &link = map->odometryLink(1, 2);
        EXPECT_EQ(link.kind, 1);
        // Moves points of the earlier key frame into the later one.
        const Pose expectedRelative = index == 0 ? Pose() : Pose::compose(Pose::inverse(second), revisedFirst);
        EXPECT_TRUE(keyFrameSamePose(link.relativePose(), expectedRelative, 1e-12));
        EXPECT_TRUE(keyFrameSamePose(k.pose, Pose::compose(keyFramePose(40, {5, 0, 0}), Pose::inverse(expectedRelative)), 1e-12));
        slam::Uncertainty expected{};
        for (int e = 0; e < std::max(index, 1); ++e) {
            for (int v = 0; v < 18; ++v) {
                expected[static_cast<std::size_t>(v)] += static_cast<float>(input->poseTrail[static_cast<std::size_t>(e)].uncertainty.data()[v]);
            }
        }
        EXPECT_EQ(link.uncertainty(), expected);
        EXPECT_TRUE(keyFrameSamePose(pointCreator->calls.back().relativePose, expectedRelative, 1e-12));
    }
}

TEST_F(SlamKeyFrameCreator, MissingTrailEntryWarnsAndSkipsTheLinkOnly) {
    step(*makeInput({{8, keyFramePose(0, {0, 0, 0}), 0}}));
    const auto input = makeInput({{16, keyFramePose(5, {1, 0, 0}), 0.1}, {12, keyFramePose(0, {0.5, 0, 0}), 0.1}},
        {stereoTrack(3, {0.2, 0.1, 2}, 2.0f)});
    EXPECT_EQ(step(*input), std::string(kMissingTrailWarning) + "\n");
    const slam::KeyFrame &k = map->keyFrame(2);
    EXPECT_EQ(k.previous, &map->keyFrame(1));
    EXPECT_TRUE(map->odometryLinks().empty());
    EXPECT_TRUE(keyFrameSamePose(k.pose, keyFramePose(5, {1, 0, 0})));
    EXPECT_EQ(map->keyFrameMapPointIds(2).size(), 1u);
    // The next key frame finds frame 16 again.
    EXPECT_EQ(step(*makeInput({{24, keyFramePose(5, {2, 0, 0}), 0.1}, {16, keyFramePose(5, {1, 0, 0}), 0.1}})), "");
    EXPECT_TRUE(map->hasOdometryLink(2, 3));
}

TEST_F(SlamKeyFrameCreator, LostKeyFramesAccumulateOdometryWithoutLinks) {
    const Pose p8 = keyFramePose(0, {0, 0, 0}), p16 = keyFramePose(10, {1, 0, 0}), p24 = keyFramePose(20, {2, 1, 0});
    const Pose revised16 = keyFramePose(10.5, {1.01, 0.02, 0});
    step(*makeInput({{8, p8, 0}}));
    testing::internal::CaptureStderr();
    creator->createKeyFrame(*map, *makeInput({{16, p16, 0.1}, {8, p8, 0.1}}), true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(map->pendingKeyFrame()->previous, nullptr);
    EXPECT_FALSE(pointCreator->calls.back().searchLocalMap);
    map->commitPendingKeyFrame();
    // No reset: the driver's step did not complete, so the next link spans both motions.
    // Each motion is the one its trail holds, also where the filter has revised frame 16 since.
    map->keyFrame(2).pose = keyFramePose(30, {4, 0, 0});
    creator->createKeyFrame(*map, *makeInput({{24, p24, 0.1}, {16, revised16, 0.1}}), false);
    map->commitPendingKeyFrame();
    EXPECT_FALSE(map->hasOdometryLink(1, 2));
    ASSERT_TRUE(map->hasOdometryLink(2, 3));
    const Pose expected = Pose::compose(Pose::compose(Pose::inverse(p24), revised16), Pose::compose(Pose::inverse(p16), p8));
    EXPECT_TRUE(keyFrameSamePose(map->odometryLink(2, 3).relativePose(), expected, 1e-12));
    EXPECT_TRUE(keyFrameSamePose(map->keyFrame(3).pose, Pose::compose(keyFramePose(30, {4, 0, 0}), Pose::inverse(expected)), 1e-12));
}

TEST_F(SlamKeyFrameCreator, TracksBecomeKeyPointsAndMapPoints) {
    const Pose pose = keyFramePose(30, {1, 2, 0.5});
    std::vector<tracker::Feature> tracks;
    // Status 2 / 1 with a distance: one entry (slot 0), that depth, stereo.
    tracker::Feature a = stereoTrack(10, {0.4, -0.2, 3.0}, static_cast<float>(Eigen::Vector3d(0.4, -0.2, 3.0).norm()));
    a.status[0] = tracker::Feature::NEW_STEREO;
    tracks.push_back(a);
    // Slot 0 unusable: skipped.
    tracker::Feature b = stereoTrack(11, {0, 0, 2}, 2);
    b.status[0] = tracker::Feature::UNSET;
    tracks.push_back(b);
    // No distance: no point, so no map point and no observation.
    tracks.push_back(StereoFrameSet::monoFeature(12, 100, 100));
    // Mono with a distance: not stereo.
    tracker::Feature d = StereoFrameSet::monoFeature(13, 320, 240);
    d.distance = 4;
    tracks.push_back(d);
    step(*makeInput({{8, pose, 0}}, tracks));

    const std::vector<int> &ids = map->keyFrameMapPointIds(1);
    ASSERT_EQ(ids, (std::vector<int>{1, 3}));
    EXPECT_EQ(nextMapPointId, 4); // the id taken for track 12 is not given back
    const slam::KeyPointObservation &oa = map->observation(1, 1);
    EXPECT_TRUE(oa.stereo);
    EXPECT_FLOAT_EQ(oa.depth, a.distance);
    ASSERT_EQ(oa.keyPoints.size(), 1u);
    EXPECT_EQ(oa.keyPoints[0].cameraId, 0);
    EXPECT_NEAR(oa.keyPoints[0].x, 0.4 / 3.0, 1e-6);
    EXPECT_NEAR(oa.keyPoints[0].y, -0.2 / 3.0, 1e-6);
    EXPECT_TRUE((map->mapPoint(1).position - pose.transformPoint({0.4, -0.2, 3.0})).norm() < 1e-5);
    const slam::KeyPointObservation &od = map->observation(1, 3);
    EXPECT_FALSE(od.stereo);
    EXPECT_TRUE((map->mapPoint(3).position - pose.transformPoint({0, 0, 4})).norm() < 1e-5);
    EXPECT_EQ(creator->trackIdOfMapPoint(1), 10);
    EXPECT_EQ(creator->trackIdOfMapPoint(3), 13);
    EXPECT_EQ(creator->trackIdOfMapPoint(2), -1);

    // With the second slot in use the same stereo track gets two entries and no stereo flag.
    parameters.slam.secondCameraObservations = true;
    step(*makeInput({{16, pose, 0}, {8, pose, 0}}, {a}));
    const slam::KeyPointObservation &two = map->observation(2, 1);
    EXPECT_FALSE(two.stereo);
    ASSERT_EQ(two.keyPoints.size(), 2u);
    EXPECT_EQ(two.keyPoints[1].cameraId, 1);
    EXPECT_NEAR(two.keyPoints[1].x, 0.3 / 3.0, 1e-6);
}

TEST_F(SlamKeyFrameCreator, PixelsTheCameraCannotMapDropTheirSlot) {
    parameters.slam.secondCameraObservations = true;
    const Pose pose = keyFramePose(0, {0, 0, 0});
    step(*makeInput({{8, pose, 0}}, {stereoTrack(40, {0, 0, 2}, 2), stereoTrack(41, {0.5, 0, 2}, 2)}));
    tracker::Feature kept = stereoTrack(40, {0, 0, 2}, 2);
    kept.point[0] = {NAN, 240};
    // A new track whose first slot cannot be mapped has no position, so no map point.
    tracker::Feature lost = stereoTrack(42, {0.2, 0, 2}, 2);
    lost.point[0] = {NAN, 240};
    step(*makeInput({{16, pose, 0}, {8, pose, 0}}, {kept, lost}));
    ASSERT_EQ(map->keyFrameMapPointIds(2), std::vector<int>{1});
    const slam::KeyPointObservation &o = map->observation(2, 1);
    ASSERT_EQ(o.keyPoints.size(), 1u);
    EXPECT_EQ(o.keyPoints[0].cameraId, 1);
}

TEST_F(SlamKeyFrameCreator, OneObservationPerMapPointAndOnlySeenAssociationsSurvive) {
    const Pose pose = keyFramePose(0, {0, 0, 0});
    // Map point 1 of track 20; the map-point creator ties track 21 to it as well.
    pointCreator->tieTracks = {{21, 1}};
    step(*makeInput({{8, pose, 0}}, {stereoTrack(20, {0, 0, 2}, 2), stereoTrack(22, {1, 0, 2}, 2)}));
    EXPECT_EQ(creator->trackIdOfMapPoint(1), 21);

    // Track 21 comes first now and takes map point 1; track 20 is dropped; track 22 is gone, so
    // its association ends.
    step(*makeInput({{16, pose, 0}, {8, pose, 0}}, {stereoTrack(21, {0, 0, 2}, 2), stereoTrack(20, {0, 0, 2}, 2)}));
    EXPECT_EQ(map->keyFrameMapPointIds(2), std::vector<int>{1});
    EXPECT_EQ(creator->trackIdOfMapPoint(2), -1);

    // A map point removed from the map: its track gets a new one.
    map->removeMapPoint(1);
    step(*makeInput({{24, pose, 0}, {16, pose, 0}}, {stereoTrack(21, {0, 0, 2}, 2)}));
    EXPECT_EQ(map->keyFrameMapPointIds(3), std::vector<int>{nextMapPointId - 1});
    EXPECT_EQ(creator->trackIdOfMapPoint(nextMapPointId - 1), 21);
    EXPECT_EQ(creator->trackIdOfMapPoint(1), -1);
}

TEST_F(SlamKeyFrameCreator, DescriptorsOfTracksWithGeometry) {
    const Pose pose = keyFramePose(0, {0, 0, 0});
    const Eigen::Vector3d point(0.5, 0, 2);
    auto input = makeInput({{8, pose, 0}}, {stereoTrack(30, point, static_cast<float>(point.norm()))});
    tracker::TrackerOutput &out = input->trackerOutput;
    out.descriptorSize = 32;
    out.keyPoints.resize(2);
    out.keyPoints[1].header = {0, 0, 0, 2.0f, 0};
    out.descriptors.assign(64, 0);
    for (int i = 32; i < 64; ++i) out.descriptors[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    out.trackDescriptors.resize(1);
    out.trackDescriptors[0].slot[1] = {true, 1}; // second camera only
    step(*input);
    ASSERT_TRUE(map->hasDescriptors(1));
    const auto descriptors = map->descriptors(1);
    ASSERT_EQ(descriptors.size(), 1u);
    const auto &d = static_cast<const slam::DescriptorObservationImpl<32> &>(descriptors[0]);
    EXPECT_EQ(d.descriptor[0], 32);
    EXPECT_EQ(d.descriptor[31], 63);
    // Seen from the second camera, 0.1 m to the right.
    const Eigen::Vector3d fromCamera = point - Eigen::Vector3d(0.1, 0, 0);
    EXPECT_NEAR(d.viewDirection[0], fromCamera.normalized().x(), 1e-6);
    EXPECT_NEAR(d.viewDirection[2], fromCamera.normalized().z(), 1e-6);
    EXPECT_FLOAT_EQ(d.zero, 2.0f);
    EXPECT_NEAR(d.logScaledDistance, std::log(fromCamera.norm() / (400 * 2.0)), 1e-5);

    // A store whose list does not match the tracks adds no descriptors, but the key points.
    auto other = makeInput({{16, pose, 0}, {8, pose, 0}}, {stereoTrack(30, point, 2), stereoTrack(31, {0, 0, 3}, 3)});
    other->trackerOutput.descriptorSize = 32;
    other->trackerOutput.keyPoints = out.keyPoints;
    other->trackerOutput.descriptors = out.descriptors;
    other->trackerOutput.trackDescriptors = out.trackDescriptors;
    step(*other);
    EXPECT_EQ(map->keyFrameMapPointIds(2).size(), 2u);
    EXPECT_EQ(map->descriptors(1).size(), 1u);
    EXPECT_FALSE(map->hasDescriptors(2));
}

TEST_F(SlamKeyFrameCreator, KeyPointsFromTracksCanBeTurnedOff) {
    parameters.slam.keypointsFromOdometryTracks = false;
    step(*makeInput({{8, keyFramePose(0, {0, 0, 0}), 0}}, {stereoTrack(30, {0, 0, 2}, 2)}));
    EXPECT_TRUE(map->keyFrameMapPointIds(1).empty());
    EXPECT_EQ(map->cameraCount(), 2u);
    EXPECT_TRUE(pointCreator->calls.empty());
}

TEST_F(SlamKeyFrameCreator, MapCorrectionBlendsOnePercentOrJumps) {
    const Pose vio = keyFramePose(10, {1, 0, 0});
    step(*makeInput({{8, vio, 0}}));
    // The map holds the key frame turned 40 degrees further and moved.
    const Pose mapPose = Pose::compose(keyFramePose(40, {2, 3, 0}), vio);

    creator->updateMapCorrection(mapPose, false);
    step(*makeInput({{16, vio, 0}, {8, vio, 0}}));
    // The new key frame's VIO pose is the corrected one: 1 % of the 40 degrees, 1 % of the
    // translation that maps the VIO pose onto the map pose.
    const Pose corrected = map->keyFrame(2).vioPose;
    const Pose correction = Pose::compose(corrected, Pose::inverse(vio));
    const double yaw = Eigen::AngleAxisd(correction.orientation).angle();
    EXPECT_NEAR(yaw, 0.4 * M_PI / 180, 1e-9);
    const Eigen::Vector3d fullTranslation = mapPose.position - Pose::rotationMatrix(keyFramePose(40, {0, 0, 0})) * vio.position;
    EXPECT_TRUE((correction.position - 0.01 * fullTranslation).norm() < 1e-9);

    creator->updateMapCorrection(mapPose, true);
    step(*makeInput({{24, vio, 0}, {16, vio, 0}}));
    EXPECT_TRUE(keyFrameSamePose(map->keyFrame(3).vioPose, mapPose, 1e-9));
}

TEST(SlamPoseInterpolation, SlerpTakesTheShorterArcAndLerpsPosition) {
    const auto matrix = [](double yawDegrees, const Eigen::Vector3d &t) {
        return Pose::toMatrix(keyFramePose(yawDegrees, t));
    };
    struct Case {
        double from, to, x, expected;
    };
    // 350 -> 10 degrees goes through 0 (the quaternions have a negative dot product).
    const std::vector<Case> cases = {{0, 90, 0.5, 45}, {0, 90, 0.01, 0.9}, {350, 10, 0.5, 0}, {350, 10, 0.25, 355},
        {20, 20, 0.3, 20}, {20, 20 + 1e-9, 0.5, 20}};
    for (const Case &c : cases) {
        const Eigen::Matrix4d out = util::interpolatePose(matrix(c.from, {0, 0, 0}), matrix(c.to, {10, -4, 2}), c.x);
        const Eigen::Matrix3d expected = Pose::rotationMatrix(keyFramePose(c.expected, {0, 0, 0}));
        EXPECT_LT((out.topLeftCorner<3, 3>() - expected).norm(), 1e-9) << c.from << " -> " << c.to << " at " << c.x;
        EXPECT_LT((out.topRightCorner<3, 1>() - c.x * Eigen::Vector3d(10, -4, 2)).norm(), 1e-12);
        EXPECT_EQ(out.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    }
}

using SlamKeyFrameCreatorDeathTest = SlamKeyFrameCreator;

TEST_F(SlamKeyFrameCreatorDeathTest, NextKeyFrameIdMustBePositiveAndNotGoBack) {
    creator->setNextKeyFrameId(5);
    step(*makeInput({{8, keyFramePose(0, {0, 0, 0}), 0}}));
    EXPECT_EQ(map->keyFrames().begin()->id, 5);
    EXPECT_DEATH(creator->setNextKeyFrameId(0), "Murvex ERROR: x:109");
    EXPECT_DEATH(creator->setNextKeyFrameId(5), "Murvex ERROR: x:110");
    creator->setNextKeyFrameId(6); // the next id itself is allowed
}

} // namespace
