#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "slam/registration/multiway_registration.hpp"
#include "slam/registration/registration_map_fixtures.hpp"

namespace {

using namespace registration_fixtures;

// Around a circle in the room, looking along the path.
std::vector<Eigen::Isometry3d> circlePoses(int count) {
    std::vector<Eigen::Isometry3d> poses;
    for (int k = 0; k < count; ++k) {
        const double angle = 2 * M_PI * k / count;
        poses.push_back(isometry(angle + M_PI / 2, Eigen::Vector3d(0.8 * std::cos(angle), 0.8 * std::sin(angle), 1.2)));
    }
    return poses;
}

// Odometry drifting by a small turn and shift per key frame, in the world frame.
std::vector<Eigen::Isometry3d> drifted(const std::vector<Eigen::Isometry3d> &truth) {
    std::vector<Eigen::Isometry3d> out;
    for (std::size_t k = 0; k < truth.size(); ++k) {
        const double steps = static_cast<double>(k);
        out.push_back(isometry(0.002 * steps, Eigen::Vector3d(0.003, 0.002, 0) * steps) * truth[k]);
    }
    return out;
}

double meanPositionError(const slam::Map &map, const std::vector<Eigen::Isometry3d> &truth) {
    double sum = 0;
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
        sum += (keyFrame.pose.position - truth[static_cast<std::size_t>(keyFrame.id - 1)].translation()).norm();
    }
    return sum / static_cast<double>(map.keyFrameCount());
}

std::vector<std::size_t> segmentSizes(const slam::Map &map, unsigned length) {
    std::vector<std::size_t> sizes;
    for (const auto &segment : slam::multiwaySegments(map, length)) sizes.push_back(segment.size());
    return sizes;
}

// Key frames 1..n chained by previous pointers and odometry links.
std::unique_ptr<slam::Map> chainedKeyFrames(int count) {
    auto map = slam::Map::create();
    for (int id = 1; id <= count; ++id) {
        map->addKeyFrame(id);
        if (id == 1) continue;
        map->setPreviousKeyFrame(id, id - 1);
        map->addOdometryLink(id - 1, id);
    }
    return map;
}

TEST(MultiwaySegments, LastSegmentTakesTheRest) {
    const struct {
        int keyFrames;
        unsigned length;
        std::vector<std::size_t> sizes;
    } cases[] = {{25, 10, {10, 15}}, {29, 10, {10, 19}}, {30, 10, {10, 10, 10}}, {9, 10, {9}}, {0, 10, {}},
        {3, 1, {1, 1, 1}}};
    for (const auto &c : cases) {
        EXPECT_EQ(segmentSizes(*chainedKeyFrames(c.keyFrames), c.length), c.sizes) << c.keyFrames << " " << c.length;
    }
    auto map = chainedKeyFrames(25);
    const auto segments = slam::multiwaySegments(*map, 10);
    EXPECT_EQ(segments[1].front()->id, 11);
    EXPECT_EQ(segments[1].back()->id, 25);
    EXPECT_THROW(slam::multiwaySegments(*map, 0), std::invalid_argument);
}

// A key frame made while lost has no previous; one whose previous dropped out of the odometry
// trail has no link to it. Either starts the cutting anew, so no segment crosses the break.
TEST(MultiwaySegments, ABreakInTheOdometryChainStartsNewSegments) {
    enum Break { kNoPrevious, kNoLink, kOtherPrevious };
    const struct {
        const char *name;
        int breakAt;
        Break kind;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"lost at 15", 15, kNoPrevious, {14, 10, 11}},
        {"link to 14 missing", 15, kNoLink, {14, 10, 11}},
        {"previous is 13", 15, kOtherPrevious, {14, 10, 11}},
        {"lost at 31", 31, kNoPrevious, {10, 10, 10, 5}},
        {"lost at 35", 35, kNoPrevious, {10, 10, 14, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto map = chainedKeyFrames(35);
        map->removeOdometryLink(c.breakAt - 1, c.breakAt);
        if (c.kind == kNoPrevious) map->keyFrame(c.breakAt).previous = nullptr;
        if (c.kind == kOtherPrevious) {
            map->setPreviousKeyFrame(c.breakAt, c.breakAt - 2);
            map->addOdometryLink(c.breakAt - 2, c.breakAt);
        }
        const auto segments = slam::multiwaySegments(*map, 10);
        EXPECT_EQ(segmentSizes(*map, 10), c.sizes);
        for (const auto &segment : segments) {
            for (std::size_t i = 1; i < segment.size(); ++i) {
                EXPECT_EQ(segment[i]->previous, segment[i - 1]) << segment[i]->id;
                EXPECT_TRUE(map->hasOdometryLink(segment[i - 1]->id, segment[i]->id)) << segment[i]->id;
            }
        }
    }
}

struct MultiwayFixture : ::testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    int optimizerCalls = 0;
    std::vector<int> fixedKeyFrames;
    int forcedStatus = -1; // -1: run the map optimiser

    slam::MultiwayRegistration::Optimize optimizer() {
        return [this](slam::Map &scratch, const slam::MapSlice &slice) {
            ++optimizerCalls;
            fixedKeyFrames.clear();
            for (const auto &item : slice.fixed) {
                if (item.kind == slam::MapSlice::kKeyFrame) fixedKeyFrames.push_back(item.id);
            }
            for (const slam::KeyFrame &keyFrame : scratch.keyFrames()) EXPECT_FALSE(keyFrame.vioPriorEnabled);
            if (forcedStatus >= 0) return forcedStatus;
            return slam::MapOptimizer::create(parameters, 0)->optimize(scratch, &slice);
        };
    }

    std::vector<slam::Pose> poses() const {
        std::vector<slam::Pose> out;
        for (const slam::KeyFrame &keyFrame : map->keyFrames()) out.push_back(keyFrame.pose);
        return out;
    }

    std::size_t loopClosureCount() const {
        std::size_t count = 0;
        for (const slam::KeyFrame &keyFrame : map->keyFrames()) {
            for (const auto &closure : map->loopClosures(keyFrame.id)) {
                (void)closure;
                ++count;
            }
        }
        return count;
    }

    // Poses and closures equal, element by element.
    void expectUntouched(const std::vector<slam::Pose> &before) const {
        const std::vector<slam::Pose> after = poses();
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].position, before[i].position) << i;
            EXPECT_EQ(after[i].orientation.coeffs(), before[i].orientation.coeffs()) << i;
        }
        EXPECT_EQ(loopClosureCount(), 0u);
    }
};

using MultiwayDrift = MultiwayFixture;

TEST_F(MultiwayDrift, ReducesDriftOfALongMap) {
    const auto truth = circlePoses(40);
    const auto odometry = drifted(truth);
    addTrail(*map, truth, odometry, roomCloud(0.1f));
    for (slam::KeyFrame &keyFrame : map->keyFrames()) keyFrame.vioPriorEnabled = true;
    const double before = meanPositionError(*map, truth);
    auto multiway = slam::MultiwayRegistration::create(parameters); // with its own map optimiser

    ASSERT_TRUE(multiway->registerAndOptimize(*map));
    const double after = meanPositionError(*map, truth);
    std::printf("mean key-frame position error: %.4f m before, %.4f m after\n", before, after);
    EXPECT_LT(after, 0.4 * before);
    EXPECT_TRUE(map->keyFrame(1).pose.position == Eigen::Vector3d(odometry[0].translation())); // held fixed

    // Segments 1-10, 11-20, 21-30, 31-40: closures only between segments two or more apart.
    EXPECT_TRUE(map->hasLoopClosure(21, 1));
    EXPECT_TRUE(map->hasLoopClosure(31, 1));
    EXPECT_TRUE(map->hasLoopClosure(31, 11));
    EXPECT_EQ(loopClosureCount(), 3u);
    const slam::LoopClosure &closure = map->loopClosure(21, 1);
    EXPECT_NEAR(closure.weight, 1.0, 1e-3); // its switch stays on
    const slam::Uncertainty link = map->odometryLink(20, 21).uncertainty();
    for (std::size_t i = 0; i < link.size(); ++i) EXPECT_FLOAT_EQ(closure.uncertainty[i], 3 * link[i]) << i;
    // The closure holds segment 3's start in segment 1's start frame, as the truth has it.
    const Eigen::Isometry3d relative = truth[0].inverse() * truth[20];
    EXPECT_LT((toIsometry(closure.relativePose).translation() - relative.translation()).norm(), 0.03);
}

TEST_F(MultiwayDrift, ShortMapIsLeftUntouched) {
    const auto truth = circlePoses(29);
    addTrail(*map, truth, drifted(truth), roomCloud(0.1f));
    const auto before = poses();
    auto multiway = slam::MultiwayRegistration::create(parameters, optimizer());
    EXPECT_FALSE(multiway->registerAndOptimize(*map));
    EXPECT_EQ(optimizerCalls, 0);
    expectUntouched(before);
}

using MultiwayRules = MultiwayFixture;

// 30 key frames with exact odometry; the last segment sees the room moved by `shift` along x,
// so the segments' reference points lie that far apart.
void addShiftedThirdSegment(slam::Map &map, double shift) {
    const auto truth = circlePoses(30);
    addTrail(map, truth, truth, roomCloud(0.1f));
    const Cloud moved = transformed(roomCloud(0.1f), Eigen::Isometry3f(Eigen::Translation3f(float(shift), 0, 0)));
    for (int id = 21; id <= 30; ++id) map.keyFrame(id).pointCloud = keyFrameCloud(moved, truth[id - 1]);
}

TEST_F(MultiwayRules, DistanceGateBetweenReferencePoints) {
    addShiftedThirdSegment(*map, 0.05);
    const auto before = poses();
    parameters.slam.multiwayMaxSegmentDistance = 0.0499f;
    EXPECT_FALSE(slam::MultiwayRegistration::create(parameters, optimizer())->registerAndOptimize(*map));
    expectUntouched(before);
    parameters.slam.multiwayMaxSegmentDistance = 0.0501f;
    EXPECT_TRUE(slam::MultiwayRegistration::create(parameters, optimizer())->registerAndOptimize(*map));
    ASSERT_TRUE(map->hasLoopClosure(21, 1));
    // The registration sees the moved room.
    const Eigen::Isometry3d expected =
        circlePoses(30)[0].inverse() * Eigen::Translation3d(-0.05, 0, 0) * circlePoses(30)[20];
    EXPECT_LT((toIsometry(map->loopClosure(21, 1).relativePose).translation() - expected.translation()).norm(), 0.01);
}

TEST_F(MultiwayRules, OptimiserStatusAndAnchor) {
    addShiftedThirdSegment(*map, 0.0);
    const auto before = poses();
    forcedStatus = 2;
    EXPECT_FALSE(slam::MultiwayRegistration::create(parameters, optimizer())->registerAndOptimize(*map));
    EXPECT_EQ(optimizerCalls, 1);
    expectUntouched(before);

    // Not lowering the cost still writes back; with absolute priors no key frame is held.
    forcedStatus = 1;
    parameters.slam.useAbsolutePosePrior = true;
    EXPECT_TRUE(slam::MultiwayRegistration::create(parameters, optimizer())->registerAndOptimize(*map));
    EXPECT_TRUE(fixedKeyFrames.empty());
    EXPECT_TRUE(map->hasLoopClosure(21, 1));
}

// Segment 21-30 starts where the link from 20 is missing, and segment 1-10 at the map's start:
// no link gives their registration an uncertainty.
TEST_F(MultiwayRules, APairWithoutAnyOdometryLinkIsNotRegistered) {
    addShiftedThirdSegment(*map, 0.0);
    map->removeOdometryLink(20, 21);
    const auto before = poses();
    auto multiway = slam::MultiwayRegistration::create(parameters, optimizer());
    EXPECT_FALSE(multiway->registerAndOptimize(*map));
    EXPECT_EQ(optimizerCalls, 0);
    expectUntouched(before);
}

// Key frame 35 was made while tracking was lost and kept after relocalisation: no previous, no
// link. The segments end there; the pairs that have a link are registered.
TEST_F(MultiwayDrift, KeyFrameWithoutPreviousInTheMiddleOfTheMap) {
    const auto truth = circlePoses(40);
    addTrail(*map, truth, drifted(truth), roomCloud(0.1f));
    map->removeOdometryLink(34, 35);
    map->keyFrame(35).previous = nullptr;
    auto multiway = slam::MultiwayRegistration::create(parameters, optimizer());

    ASSERT_TRUE(multiway->registerAndOptimize(*map));
    // Segments 1-10, 11-20, 21-34 and 35-40; (35, 1) has no link to take an uncertainty from.
    EXPECT_TRUE(map->hasLoopClosure(21, 1));
    EXPECT_TRUE(map->hasLoopClosure(35, 11));
    EXPECT_EQ(loopClosureCount(), 2u);
    const Eigen::Isometry3d relative = truth[10].inverse() * truth[34];
    EXPECT_LT((toIsometry(map->loopClosure(35, 11).relativePose).translation() - relative.translation()).norm(), 0.03);
}

} // namespace
