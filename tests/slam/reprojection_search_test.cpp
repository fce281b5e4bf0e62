#include "slam/reprojection_search.hpp"

#include <cstdio>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "map_point_scene.hpp"
#include "parameters/parameters.hpp"

namespace {

using slam::KeyPointWithDescriptorObservation;
using test_support::Descriptor32;
using test_support::descriptorObservation;
using test_support::flipBits;

const slam::ReprojectionSearch::Filter kAcceptAll = [](const slam::MapPoint &) { return true; };

// A map with one key frame (its pose the camera's pose in the world), the pinhole camera, and
// the key points' descriptor records kept alive for the search.
struct SearchScene {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::Camera &camera = test_support::addPinholeCamera(*map);
    slam::KeyFrame &keyFrame = map->addKeyFrame(1);
    std::deque<slam::DescriptorObservationImpl<32>> keyDescriptors;
    std::vector<KeyPointWithDescriptorObservation> keyPoints;

    void addMapPoint(int id, const Eigen::Vector3d &world, const slam::DescriptorObservationImpl<32> &descriptor) {
        map->addMapPoint(id).position = world;
        map->addDescriptor(id, descriptor, 32);
    }
    void addKeyPoint(const Eigen::Vector2f &pixel, int group, const slam::DescriptorObservationImpl<32> &descriptor) {
        keyDescriptors.push_back(descriptor);
        keyPoints.push_back({pixel.x(), pixel.y(), group, &keyDescriptors.back()});
    }
};

Eigen::Vector3d pixelRay(const Eigen::Vector2f &pixel) {
    return Eigen::Vector3d((pixel.x() - 320) / 400.0, (pixel.y() - 240) / 400.0, 1).normalized();
}

// The search keeps a reference to its parameters.
const odometry::Parameters::SlamGroup &defaultSlamGroup() {
    static const odometry::Parameters parameters;
    return parameters.slam;
}

// A map point off a key point's ray by the angle, in several directions and over the image
// (the image centre falls on a grid-cell corner): found within the 2-degree search angle only.
TEST(ReprojectionSearchAngle, ComparedInsideTheSearchAngleAnywhere) {
    auto search = slam::ReprojectionSearch::create(defaultSlamGroup());
    std::mt19937 random(5);
    const Descriptor32 bytes = test_support::randomDescriptor(random);
    const std::vector<Eigen::Vector2f> pixels = {{320, 240}, {100, 50}, {600, 400}, {320, 10}, {5, 470}};
    for (const Eigen::Vector2f &pixel : pixels) {
        const Eigen::Vector3d ray = pixelRay(pixel);
        for (double turn = 0; turn < 360; turn += 45) {
            const Eigen::Vector3d sideways = ray.unitOrthogonal();
            const Eigen::Vector3d axis = Eigen::AngleAxisd(turn * M_PI / 180, ray) * sideways;
            for (const double angle : {1.9, 2.1}) {
                SearchScene scene;
                const Eigen::Vector3d direction = Eigen::AngleAxisd(angle * M_PI / 180, axis) * ray;
                scene.addMapPoint(7, 4.0 * direction, descriptorObservation(bytes));
                scene.addKeyPoint(pixel, 0, descriptorObservation(bytes));
                const auto &matches = search->searchByReprojection(
                    *scene.map, scene.keyFrame, scene.camera, {7}, scene.keyPoints, kAcceptAll, true);
                SCOPED_TRACE(testing::Message() << "pixel " << pixel.transpose() << " turn " << turn << " angle " << angle);
                EXPECT_EQ(matches.size(), angle < 2 ? 1u : 0u);
            }
        }
    }
}

// One map point straight ahead, one key point at the image centre; the descriptors and their
// headers decide.
TEST(ReprojectionSearchDescriptorTests, DistanceScaleAndViewingDirection) {
    struct Case {
        const char *name;
        int flippedBits;
        float mapLogScale, keyLogScale;
        std::array<float, 3> mapDirection, keyDirection;
        bool matched;
    };
    const float ln24 = std::log(2.4f);
    const std::array<float, 3> none = {0, 0, 0}, ahead = {0, 0, 1};
    const std::vector<Case> cases = {
        {"distance 51", 51, -1, -1, none, none, true},
        {"distance 52", 52, -1, -1, none, none, false},
        {"scale difference just inside", 0, 1, 1 + ln24 - 1e-3f, none, none, true},
        {"scale difference just outside", 0, 1, 1 + ln24 + 1e-3f, none, none, false},
        {"unknown map scale", 0, -1, 9, none, none, true},
        {"unknown key-point scale", 0, 9, -1, none, none, true},
        {"viewing cosine 0.51", 0, -1, -1, ahead, {std::sqrt(1 - 0.51f * 0.51f), 0, 0.51f}, true},
        {"viewing cosine 0.49", 0, -1, -1, ahead, {std::sqrt(1 - 0.49f * 0.49f), 0, 0.49f}, false},
        {"opposite viewing directions", 0, -1, -1, ahead, {0, 0.6f, -0.8f}, true},
        {"zero viewing direction", 0, -1, -1, none, ahead, true},
    };
    auto search = slam::ReprojectionSearch::create(defaultSlamGroup());
    std::mt19937 random(9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SearchScene scene;
        const Descriptor32 bytes = test_support::randomDescriptor(random);
        scene.addMapPoint(3, {0, 0, 5}, descriptorObservation(bytes, c.mapLogScale, c.mapDirection));
        scene.addKeyPoint({320, 240}, 0, descriptorObservation(flipBits(bytes, c.flippedBits), c.keyLogScale, c.keyDirection));
        const auto &matches = search->searchByReprojection(
            *scene.map, scene.keyFrame, scene.camera, {3}, scene.keyPoints, kAcceptAll, false);
        ASSERT_EQ(matches.size(), c.matched ? 1u : 0u);
        if (c.matched) {
            EXPECT_EQ(matches[0].trainIdx, 3);
            EXPECT_EQ(matches[0].imgIdx, -1);
            EXPECT_FLOAT_EQ(matches[0].distance, static_cast<float>(c.flippedBits));
        }
    }
}

TEST(ReprojectionSearchGroups, BestDescriptorOfGroupAndUniqueSelection) {
    std::mt19937 random(2);
    const Descriptor32 bytes = test_support::randomDescriptor(random);
    SearchScene scene;
    scene.addMapPoint(4, {0, 0, 5}, descriptorObservation(bytes, 5));
    // Group 10: a distance-0 descriptor that fails the scale test, then one at distance 9.
    scene.addKeyPoint({320, 240}, 10, descriptorObservation(test_support::randomDescriptor(random)));
    scene.addKeyPoint({320, 240}, 10, descriptorObservation(bytes, 1)); // scale refused below
    scene.addKeyPoint({320, 240}, 10, descriptorObservation(flipBits(bytes, 9)));
    // Group 11 at distance 5, group 12 at distance 5 too.
    scene.addKeyPoint({320, 240}, 11, descriptorObservation(flipBits(bytes, 5)));
    scene.addKeyPoint({320, 240}, 12, descriptorObservation(flipBits(bytes, 5)));

    auto search = slam::ReprojectionSearch::create(defaultSlamGroup());
    const auto all = search->searchByReprojection(*scene.map, scene.keyFrame, scene.camera, {4}, scene.keyPoints,
        kAcceptAll, false);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].queryIdx, 3);
    EXPECT_EQ(all[1].queryIdx, 4);
    EXPECT_EQ(all[2].queryIdx, 0); // the group's first entry stands for it
    EXPECT_FLOAT_EQ(all[2].distance, 9);

    const auto &unique = search->searchByReprojection(*scene.map, scene.keyFrame, scene.camera, {4},
        scene.keyPoints, kAcceptAll, true);
    ASSERT_EQ(unique.size(), 1u);
    EXPECT_EQ(unique[0].queryIdx, 3); // equal distances: the group added first
}

TEST(ReprojectionSearchCandidates, SkippedCandidatesAndBadCalls) {
    std::mt19937 random(3);
    const Descriptor32 bytes = test_support::randomDescriptor(random);
    SearchScene scene;
    scene.keyFrame.pose = test_support::poseFrom({1, 2, 3}, 30, {0, 1, 0});
    const auto world = [&](const Eigen::Vector3d &cameraPoint) { return scene.keyFrame.pose.transformPoint(cameraPoint); };
    scene.addMapPoint(1, world({0, 0, -5}), descriptorObservation(bytes)); // straight behind
    scene.addMapPoint(2, world({0, 0, 0}), descriptorObservation(bytes));  // at the camera centre
    scene.map->addMapPoint(3).position = world({0, 0, 5});               // no descriptor
    scene.addMapPoint(4, world({0, 0, 6}), descriptorObservation(bytes));
    scene.addKeyPoint({320, 240}, 0, descriptorObservation(bytes));
    scene.keyPoints.push_back({320, 240, 1, nullptr});

    auto search = slam::ReprojectionSearch::create(defaultSlamGroup());
    const auto &matches = search->searchByReprojection(*scene.map, scene.keyFrame, scene.camera, {1, 2, 3, 4},
        scene.keyPoints, kAcceptAll, false);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].trainIdx, 4);

    const auto refuseFour = [](const slam::MapPoint &mapPoint) { return mapPoint.id != 4; };
    EXPECT_TRUE(search->searchByReprojection(*scene.map, scene.keyFrame, scene.camera, {1, 2, 3, 4},
        scene.keyPoints, refuseFour, false).empty());
    EXPECT_THROW(search->searchByReprojection(*scene.map, scene.keyFrame, scene.camera, {4}, scene.keyPoints,
        slam::ReprojectionSearch::Filter(), false), std::bad_function_call);
    EXPECT_THROW(search->searchByReprojection(*scene.map, scene.keyFrame, scene.camera, {99}, scene.keyPoints,
        kAcceptAll, false), std::out_of_range);
}

// Map points seen from a key frame 0.3 m and 5 degrees away from where they were made, found
// again from their projections with 1 px noise and up to 12 flipped descriptor bits, among
// random distractor key points.
TEST(ReprojectionSearchScene, RecallAndPrecisionForAMovedCamera) {
    std::mt19937 random(46);
    std::normal_distribution<double> pixelNoise(0, 1);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::uniform_int_distribution<int> flips(0, 12);
    SearchScene scene;
    scene.keyFrame.pose = test_support::poseFrom({0.2, -0.1, 0.2}, 5, {0.3, 1, 0.1});
    std::vector<int> candidates;
    int visible = 0;
    for (int id = 1; id <= 400; ++id) {
        const Eigen::Vector3d world(3 * unit(random), 2 * unit(random), 5 + 3 * unit(random));
        const Descriptor32 bytes = test_support::randomDescriptor(random);
        scene.addMapPoint(id, world, descriptorObservation(bytes));
        candidates.push_back(id);
        const Eigen::Vector3d inCamera = slam::Pose::inverse(scene.keyFrame.pose).transformPoint(world);
        Eigen::Vector2f pixel = test_support::pinholePixel(inCamera);
        pixel += Eigen::Vector2f(pixelNoise(random), pixelNoise(random));
        if (pixel.x() < 0 || pixel.x() >= 640 || pixel.y() < 0 || pixel.y() >= 480) continue;
        scene.addKeyPoint(pixel, id, descriptorObservation(flipBits(bytes, flips(random))));
        ++visible;
    }
    for (int k = 0; k < 150; ++k) {
        const Eigen::Vector2f pixel(320 + 320 * unit(random), 240 + 240 * unit(random));
        scene.addKeyPoint(pixel, -1 - k, descriptorObservation(test_support::randomDescriptor(random)));
    }
    auto search = slam::ReprojectionSearch::create(defaultSlamGroup());
    const auto &matches = search->searchByReprojection(*scene.map, scene.keyFrame, scene.camera, candidates,
        scene.keyPoints, kAcceptAll, true);
    int correct = 0;
    for (const cv::DMatch &match : matches) correct += scene.keyPoints[match.queryIdx].groupId == match.trainIdx;
    const double recall = double(correct) / visible;
    const double precision = matches.empty() ? 0 : double(correct) / matches.size();
    std::printf("reprojection search: %d visible, %zu matches, recall %.3f, precision %.3f\n", visible,
        matches.size(), recall, precision);
    // 1 px noise is 0.14 degrees, far inside the 2-degree search angle, and 12 flipped bits stay
    // well under the 51-bit threshold, so every visible point should be found; a random
    // descriptor lies within 51 bits of another with probability about 1e-4, so wrong matches are
    // rare. The bounds leave room for a few.
    EXPECT_GT(visible, 200);
    EXPECT_GE(recall, 0.97);
    EXPECT_GE(precision, 0.97);
}

} // namespace
