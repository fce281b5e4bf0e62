/*
 * Checks fusion reconstruction on a synthetic box-on-floor scene, both end to end and one stage at
 * a time. Key frames from box_scene go through SyncReconstruction, and the mesh is scored against
 * the analytic surface distance and colours. The tests also check face numbering, face confidence,
 * the face threshold and how gaps in the input are handled. Other tests feed
 * appendKeyFrameSamples, SurfaceAssembler::smooth and FusionOctree directly through the helpers
 * below. They check distance limits, colour rules, how far a plane may pull a vertex, the split
 * rules, and the depth cap that lets isoOctree still extract a surface.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <murvex/camera.hpp>

#include "box_scene.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/fusion_octree.hpp"
#include "reconstruction/fusion_samples.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/surface_assembly.hpp"
#include "reconstruction/sync_reconstruction.hpp"

namespace {

using box_scene::TestPointCloud;

// Builds a new SyncReconstruction for every call, so no state carries from one reconstruction to
// the next; the mesh starts empty and is filled by reconstruct.
reconstruction::Mesh reconstructScene(const odometry::Parameters &parameters,
    const std::vector<reconstruction::JobKeyFrame> &job) {
    reconstruction::Mesh mesh;
    reconstruction::SyncReconstruction::create(parameters)->reconstruct(job, mesh);
    return mesh;
}

// Dense square patch of the plane z = height around (x, y), each point a sample seen from above.
void addPatch(std::vector<reconstruction::FusionSample> &samples, float x, float y, float height, int side, float step) {
    // Lays out side * side samples starting at (x, y); for example, side 100 with step 0.01 gives
    // 10000 samples covering 0 to 0.99 m on each axis.
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            reconstruction::FusionSample s;
            s.position = {x + i * step, y + j * step, height};
            // Normal and view direction are equal, the same relation appendKeyFrameSamples gives a
            // point seen head-on in the FusionSamples test.
            s.normal = -Eigen::Vector3f::UnitZ();
            s.viewDirection = -Eigen::Vector3f::UnitZ();
            s.color = {0.5f, 0.5f, 0.5f};
            s.distance = 1.0f;
            samples.push_back(s);
        }
    }
}

TEST(FusionReconstruction, BoxOnFloorMatchesTheTrueSurfacesAndColours) {
    odometry::Parameters parameters;
    // Threshold 0 drops the faces of score 0 (turned away from every plane normal or uncoloured).
    parameters.slam.reconstructionFaceThreshold = 0.0f;
    const reconstruction::Mesh mesh = reconstructScene(parameters, box_scene::asJob(box_scene::circleKeyFrames(10)));
    // More than 500 faces means a real surface was built, not a few scraps.
    ASSERT_GT(mesh.faces.size(), 500u);

    // Only vertices that some face uses are scored, because the threshold drops faces but leaves
    // vertices in place (see the default-threshold test).
    std::vector<bool> used(mesh.vertices.size(), false);
    for (const auto &face : mesh.faces) {
        for (std::uint32_t v : face) used[v] = true;
    }
    double squaredSum = 0;
    int count = 0;
    int colourMatches = 0;
    bool sawTop = false;
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        if (!used[i]) continue;
        const Eigen::Vector3f &v = mesh.vertices[i];
        const float d = box_scene::surfaceDistance(v);
        squaredSum += d * d;
        ++count;
        const auto expected = box_scene::surfaceColor(v);
        // Colours come back as floats and are scaled by 255 to match the scene's 0 to 255 values;
        // a channel passes within 30, so 0.5 (127.5) matches anything from 98 to 157.
        std::array<float, 3> actual = mesh.colors.getFloat(i);
        bool match = true;
        for (int c = 0; c < 3; ++c) match = match && std::abs(actual[c] * 255.0f - expected[c]) < 30.0f;
        colourMatches += match;
        // Requires at least one scored vertex on the box top, so a mesh that is only floor fails.
        sawTop = sawTop || expected == box_scene::kBoxTopColor;
    }
    // The face assertion above ensures count is above zero, so this never divides by zero.
    const double rms = std::sqrt(squaredSum / count);
    EXPECT_LT(rms, 0.02) << count << " vertices";
    EXPECT_GT(colourMatches, 0.9 * count);
    EXPECT_TRUE(sawTop);
    // Every face has its own normal and is coloured through its vertices.
    ASSERT_EQ(mesh.faceNormals.size(), mesh.faces.size());
    EXPECT_EQ(mesh.normals.size(), mesh.faces.size());
    EXPECT_EQ(mesh.faceColors, mesh.faces);
    int misnumbered = 0;
    int unscored = 0;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        // Face f must point all three normal indices at normal f.
        misnumbered += mesh.faceNormals[f] != std::array<std::uint32_t, 3>{std::uint32_t(f), std::uint32_t(f), std::uint32_t(f)};
        // Written as a negated comparison so that a NaN confidence also counts as unscored.
        unscored += !(mesh.faceConfidence[f] > 0.0f);
    }
    EXPECT_EQ(misnumbered, 0);
    EXPECT_EQ(unscored, 0);
}

TEST(FusionReconstruction, DefaultThresholdKeepsFacesOfScoreZero) {
    odometry::Parameters parameters;
    // Without colours every vertex has confidence 0, so every face scores 0.
    auto keyFrames = box_scene::circleKeyFrames(10);
    for (auto &keyFrame : keyFrames) {
        // Each key frame gets its own copy of the cloud, so clearing colours leaves the shared
        // clouds of the original frames untouched.
        auto cloud = std::make_shared<TestPointCloud>(static_cast<const TestPointCloud &>(*keyFrame.pointCloud));
        cloud->colors.clear();
        keyFrame.pointCloud = cloud;
    }
    const auto job = box_scene::asJob(keyFrames);
    // The same job is reconstructed twice, and only the threshold differs between the two runs.
    const reconstruction::Mesh all = reconstructScene(parameters, job);
    parameters.slam.reconstructionFaceThreshold = 0.0f;
    const reconstruction::Mesh none = reconstructScene(parameters, job);
    ASSERT_GT(all.faces.size(), 500u);
    // Every face has confidence exactly 0, so threshold 0 must remove every one of them.
    EXPECT_EQ(std::count(all.faceConfidence.begin(), all.faceConfidence.end(), 0.0f),
        static_cast<long>(all.faces.size()));
    // Faces go, vertices stay.
    EXPECT_TRUE(none.faces.empty());
    // The vertex lists are identical, which shows the threshold filters faces only after the
    // vertices are fixed.
    EXPECT_EQ(none.vertices, all.vertices);
}

TEST(FusionReconstruction, NoSurfaceBehindTheObservedOnes) {
    // Below the floor and inside the box no sample ever reaches: the field is unknown there.
    const auto behind = [](const Eigen::Vector3f &v) {
        // A 4 cm margin below the floor and inside the box keeps vertices that lie on the true
        // surface from counting as behind it.
        return v[2] < -0.04f || box_scene::boxSignedDistance(v) < -0.04f;
    };
    // -1 keeps every face; 0 drops those with score 0. Neither may leave a surface in the
    // unobserved space.
    for (const float threshold : {-1.0f, 0.0f}) {
        odometry::Parameters parameters;
        parameters.slam.reconstructionFaceThreshold = threshold;
        const reconstruction::Mesh mesh =
            reconstructScene(parameters, box_scene::asJob(box_scene::circleKeyFrames(10)));
        ASSERT_GT(mesh.faces.size(), 500u) << threshold;
        int behindCount = 0;
        int nearCount = 0;
        for (const Eigen::Vector3f &v : mesh.vertices) {
            behindCount += behind(v);
            nearCount += box_scene::surfaceDistance(v) < 0.03f;
        }
        EXPECT_EQ(behindCount, 0) << threshold;
        // Unlike the first test, this counts all vertices, used or not: 95% must lie within 3 cm.
        EXPECT_GT(nearCount, 0.95 * mesh.vertices.size()) << threshold;
    }
}

// Reusing one reconstruction object for both calls would expose any state left over from the first
// call or any order-dependent work.
TEST(FusionReconstruction, SameJobGivesTheSameMesh) {
    odometry::Parameters parameters;
    const auto job = box_scene::asJob(box_scene::circleKeyFrames(8));
    auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh first;
    reconstruction::Mesh second;
    reconstruction->reconstruct(job, first);
    reconstruction->reconstruct(job, second);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.vertices, second.vertices);
    EXPECT_EQ(first.faces, second.faces);
    EXPECT_EQ(first.faceConfidence, second.faceConfidence);
}

TEST(FusionReconstruction, KeyFramesWithoutCloudOrPrimaryFrameAddNothing) {
    odometry::Parameters parameters;
    const auto keyFrames = box_scene::circleKeyFrames(8);
    auto withGaps = keyFrames;
    murvex::mapping::KeyFrame noCloud = keyFrames[0];
    // Fresh ids keep these two from being duplicates of the frames they were copied from.
    noCloud.id = 100;
    noCloud.pointCloud = nullptr;
    auto bareSet = std::make_shared<box_scene::TestFrameSet>();
    murvex::mapping::KeyFrame noPrimary = keyFrames[1];
    noPrimary.id = 101;
    // A default TestFrameSet has no primary frame set.
    noPrimary.frameSet = bareSet;
    withGaps.push_back(noCloud);
    withGaps.push_back(noPrimary);
    const reconstruction::Mesh expected = reconstructScene(parameters, box_scene::asJob(keyFrames));
    const reconstruction::Mesh actual = reconstructScene(parameters, box_scene::asJob(withGaps));
    // Both extra frames must change nothing, so they have to be skipped rather than contribute
    // samples.
    EXPECT_EQ(actual.vertices, expected.vertices);
    EXPECT_EQ(actual.faces, expected.faces);

    // An empty job, and a job whose only frame has no cloud, both give an empty mesh without
    // failing.
    EXPECT_TRUE(reconstructScene(parameters, {}).empty());
    EXPECT_TRUE(reconstructScene(parameters, box_scene::asJob({noCloud})).empty());
}

TEST(FusionSamples, DistanceLimitsNormalsAndColours) {
    odometry::Parameters parameters;
    auto keyFrame = box_scene::renderKeyFrame(1, Eigen::Vector3f(0, 0, 3), Eigen::Vector3f(0, 0, 0));
    // Camera at the world origin looking along +z.
    auto frame = std::make_shared<murvex::mapping::Frame>(*keyFrame.frameSet->primaryFrame);
    frame->cameraPose.pose.position = {0, 0, 0};
    frame->cameraPose.pose.orientation = {0, 0, 0, 1};
    auto frameSet = std::make_shared<box_scene::TestFrameSet>();
    frameSet->primaryFrame = frame;
    keyFrame.frameSet = frameSet;

    auto cloud = std::make_shared<TestPointCloud>();
    // The depths straddle both range bounds by 0.0001 and include a NaN; only 0.5, 2 and 4 should
    // survive, so the bounds are inclusive.
    const std::array<float, 6> depths = {0.4999f, 0.5f, 2.0f, 4.0f, 4.0001f, std::nanf("")};
    for (float z : depths) cloud->add({0, 0, z}, {0, 0, -1}, {255, 0, 0});
    // Index 3 * 2 is the first channel of the third point, so the 2 m point becomes (0, 0, 0).
    cloud->colors[3 * 2] = 0; // a black point at 2 m
    keyFrame.pointCloud = cloud;

    std::vector<reconstruction::FusionSample> samples;
    reconstruction::appendKeyFrameSamples(keyFrame, parameters, samples);
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_FLOAT_EQ(samples[0].distance, 0.5f);
    EXPECT_FLOAT_EQ(samples[1].distance, 2.0f);
    EXPECT_FLOAT_EQ(samples[2].distance, 4.0f);
    EXPECT_TRUE(samples[0].normal.isApprox(Eigen::Vector3f::UnitZ()));
    EXPECT_TRUE(samples[0].viewDirection.isApprox(Eigen::Vector3f::UnitZ()));
    EXPECT_TRUE(samples[0].color.isApprox(Eigen::Vector3f(1, 0, 0)));

    parameters.slam.reconstructionColoredPointsOnly = true;
    samples.clear();
    reconstruction::appendKeyFrameSamples(keyFrame, parameters, samples);
    // With coloured points only, the black point at 2 m is dropped, which leaves 2 samples.
    EXPECT_EQ(samples.size(), 2u);

    // Without normals and colours: the view direction, black.
    cloud->normals.clear();
    cloud->colors.clear();
    // One point, (0.3, 0, 1); with no normals its normal falls back to the normalized direction
    // from the camera, (0.3, 0, 1) / 1.044.
    cloud->positions = {0.3f, 0.0f, 1.0f};
    parameters.slam.reconstructionColoredPointsOnly = false;
    samples.clear();
    reconstruction::appendKeyFrameSamples(keyFrame, parameters, samples);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_TRUE(samples[0].normal.isApprox(Eigen::Vector3f(0.3f, 0, 1).normalized()));
    EXPECT_TRUE(samples[0].color.isZero());
}

TEST(FusionSamples, OnlyColouredPointsAreTiedToTheColourCamera) {
    odometry::Parameters parameters;
    parameters.slam.reconstructionColoredPointsOnly = true;
    // Key frame id 7 sees the box from (1.6, 0, 1.1), looking at (0, 0, 0.15).
    auto keyFrame = box_scene::renderKeyFrame(7, Eigen::Vector3f(1.6f, 0, 1.1f), Eigen::Vector3f(0, 0, 0.15f));
    // The colour camera sees the middle quarter of what the depth camera sees.
    const double focal = 0.78 * 64;
    murvex::Matrix3d k{};
    k[0][0] = k[1][1] = focal;
    k[0][2] = 16;
    k[1][2] = 12;
    k[2][2] = 1;
    const auto camera = murvex::Camera::buildPinhole(k, 32, 24);
    // The last field, 7, is the key frame id that coloured samples must carry (checked below).
    const reconstruction::SampleColorCamera colorCamera{camera.get(), 32, 24, 7};

    std::vector<reconstruction::FusionSample> coloured;
    reconstruction::appendKeyFrameSamples(keyFrame, parameters, coloured, &colorCamera);
    const std::size_t pointCount = keyFrame.pointCloud->size();
    // Bounds of 1/8 and 1/2 of the points bracket the expected quarter with room for where the box
    // lies in the image.
    ASSERT_GT(coloured.size(), pointCount / 8);
    EXPECT_LT(coloured.size(), pointCount / 2);
    for (const auto &sample : coloured) EXPECT_EQ(sample.keyFrameId, 7);

    // Without colours every point stays, black and tied to no key frame.
    auto colourless = std::make_shared<TestPointCloud>(dynamic_cast<const TestPointCloud &>(*keyFrame.pointCloud));
    colourless->colors.clear();
    keyFrame.pointCloud = colourless;
    std::vector<reconstruction::FusionSample> samples;
    reconstruction::appendKeyFrameSamples(keyFrame, parameters, samples, &colorCamera);
    // Without colours, the coloured-only setting removes nothing: all points stay, with keyFrameId
    // 0 and black colour.
    EXPECT_EQ(samples.size(), pointCount);
    for (const auto &sample : samples) {
        EXPECT_EQ(sample.keyFrameId, 0);
        EXPECT_TRUE(sample.color.isZero());
    }
}

// A 13 x 13 vertex grid, 5 cm apart, over the middle of the floor patch of the smoothing test,
// at `height` with its middle vertex at `middleHeight`.
isoOctree::IsoSurface floorGrid(float height, float middleHeight) {
    // Vertices span 0.2 to 0.8 m; the middle one, (6, 6), sits at (0.5, 0.5) and has index 6 * 13
    // + 6 = 84.
    constexpr int kSide = 13;
    isoOctree::IsoSurface surface;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const bool middle = x == kSide / 2 && y == kSide / 2;
            surface.vertices.push_back({0.2f + 0.05f * x, 0.2f + 0.05f * y, middle ? middleHeight : height});
        }
    }
    for (int y = 0; y + 1 < kSide; ++y) {
        for (int x = 0; x + 1 < kSide; ++x) {
            // Each grid square becomes two triangles that share the diagonal from v to v + 14.
            const std::int64_t v = y * kSide + x;
            surface.triangles.push_back({v, v + 1, v + kSide + 1});
            surface.triangles.push_back({v, v + kSide + 1, v + kSide});
        }
    }
    return surface;
}

float smoothedMiddleHeight(isoOctree::IsoSurface surface, const reconstruction::FusionOctree &octree) {
    // The surface is taken by value, so each call smooths its own copy of the grid.
    reconstruction::SurfaceAssembler().smooth(surface, octree);
    // 169 / 2 = 84, which is the middle vertex.
    return surface.vertices[surface.vertices.size() / 2][2];
}

TEST(SurfaceSmoothing, PullTowardsTheLocalPlaneIsBoundByTheSmoothingStep) {
    odometry::Parameters parameters;
    reconstruction::FusionOctree floor(parameters);
    addPatch(floor.samples(), 0.0f, 0.0f, 0.0f, 100, 0.01f);
    floor.build();
    ASSERT_TRUE(floor.hasPlaneAt(Eigen::Vector3f(0.5f, 0.5f, 0.0f)));
    odometry::Parameters planeless = parameters;
    // 2^30 samples can never be reached, so no node gets a plane; otherwise the octree is built
    // just like floor.
    planeless.slam.reconstructionMinPlaneSamples = 1u << 30;
    reconstruction::FusionOctree noPlanes(planeless);
    addPatch(noPlanes.samples(), 0.0f, 0.0f, 0.0f, 100, 0.01f);
    noPlanes.build();
    ASSERT_FALSE(noPlanes.hasPlaneAt(Eigen::Vector3f(0.5f, 0.5f, 0.0f)));

    // A spike 10 cm above the floor: the floor's plane takes it down well beyond what the
    // averaging with its neighbours does.
    const float averaged = smoothedMiddleHeight(floorGrid(0.0f, 0.1f), noPlanes);
    const float pulled = smoothedMiddleHeight(floorGrid(0.0f, 0.1f), floor);
    // Averaging alone must leave the spike more than 1 cm up.
    EXPECT_GT(averaged, 0.01f);
    // The plane must not push the spike below the floor, and must take off at least 40% more than
    // averaging does.
    EXPECT_GE(pulled, 0.0f);
    EXPECT_LT(pulled, 0.6f * averaged);
    // A flat grid 2 cm above the floor: its middle vertex has nothing to average (the grid's
    // border is too far to reach it in five rounds), so the plane may not move it either.
    EXPECT_NEAR(smoothedMiddleHeight(floorGrid(0.02f, 0.02f), floor), 0.02f, 1e-6f);
}

TEST(FusionOctree, NodesSplitOnlyWithEnoughSamples) {
    odometry::Parameters parameters;
    struct Case {
        int samples;
        bool split;
        bool plane;
    };
    // Defaults: a plane above 10 samples, a split from 50.
    for (const Case &c : {Case{10, false, false}, Case{11, false, true}, Case{49, false, true}, Case{50, true, true}}) {
        reconstruction::FusionOctree octree(parameters);
        for (int i = 0; i < c.samples; ++i) {
            reconstruction::FusionSample s;
            // Spread over a 0.4 m cube so that the root is coarse enough to split.
            s.position = {0.4f * (i % 7) / 6, 0.4f * (i / 7 % 7) / 6, 0.4f * (i % 5) / 4};
            s.normal = s.viewDirection = Eigen::Vector3f::UnitZ();
            s.distance = 1.0f;
            octree.samples().push_back(s);
        }
        octree.build();
        // Depth above 0 at the origin corner and more than one node must both follow from
        // splitting.
        EXPECT_EQ(octree.deepestDepthAt(Eigen::Vector3f(0.01f, 0.01f, 0.01f)) > 0, c.split) << c.samples;
        EXPECT_EQ(octree.nodeCount() > 1, c.split) << c.samples;
        // Plane detection is checked only while the root still holds every sample.
        if (!c.split) {
            EXPECT_EQ(octree.hasPlaneAt(Eigen::Vector3f(0.1f, 0.1f, 0.1f)), c.plane) << c.samples;
        }
    }
}

TEST(FusionOctree, DenseRegionsSplitDownToTheVoxelSize) {
    odometry::Parameters parameters;
    // A cube of side s splits to depth floor(log2(s / 0.05)): the finest cells lie between one and
    // two voxel sizes.
    for (const auto &c : {std::pair<float, int>{1.59f, 4}, std::pair<float, int>{1.61f, 5}}) {
        reconstruction::FusionOctree octree(parameters);
        addPatch(octree.samples(), 0.0f, 0.0f, 0.0f, 150, 0.01f);
        addPatch(octree.samples(), 0.0f, 0.0f, c.first, 2, 0.01f);
        octree.build();
        EXPECT_EQ(octree.maxDepth(), c.second) << c.first;
    }
}

TEST(FusionOctree, SceneBeyondTheExtractorsDepthIsCappedAndStillMeshed) {
    odometry::Parameters parameters;
    reconstruction::FusionOctree octree(parameters);
    // Two dense floor patches 1000 m apart: unlimited splitting would reach depth 14.
    addPatch(octree.samples(), 0.0f, 0.0f, 0.0f, 60, 0.01f);
    // log2(1000 / 0.05) = 14.3, one level past what the extractor accepts (see the depth-rejection
    // test in iso_octree_test).
    addPatch(octree.samples(), 1000.0f, 0.0f, 0.0f, 60, 0.01f);
    octree.build();
    EXPECT_EQ(octree.maxDepth(), isoOctree::kMaxSupportedDepth);
    isoOctree::IsoSurface surface;
    // The octree itself is passed as the traverser, so capping its depth is what lets extraction
    // run without throwing.
    ASSERT_NO_THROW(isoOctree::Octree<float>::extractIsoSurface(octree, surface));
    ASSERT_FALSE(surface.vertices.empty());
    // The surface passes through both patches.
    bool nearFirst = false;
    bool nearSecond = false;
    for (const auto &v : surface.vertices) {
        // Only vertices within 20 cm of the floor count; each x window surrounds one patch, which
        // spans 0.59 m.
        if (std::abs(v[2]) > 0.2f) continue;
        nearFirst = nearFirst || (v[0] > -0.2f && v[0] < 0.8f);
        nearSecond = nearSecond || (v[0] > 999.8f && v[0] < 1000.8f);
    }
    EXPECT_TRUE(nearFirst);
    EXPECT_TRUE(nearSecond);
}

} // namespace
