// Track triangulation: derivatives of the three variants against central differences, the
// failure codes, degenerate and non-finite input, long tracks, dispatch and accuracy.

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/debug_api.hpp"
#include "odometry/updates/track_triangulation.hpp"
#include "odometry/updates/two_view_triangulation.hpp"
#include "support/track_scene.hpp"

namespace {

using odometry::ObservationCamera;
using odometry::ObservationKey;
using odometry::TriangulationRequest;
using odometry::TriangulationResult;
using test_support::TrackScene;

// Step for the central difference over the time shift, which moves every coordinate along its
// velocity.
constexpr double kNumericStep = 1e-6;
constexpr double kPixel = 1.0 / 400; // normalised units of one pixel of the scene's cameras

// Both stereo-keyed variants, FUSION and GAUSS_NEWTON_STEREO, ask trackKeys for two cameras per
// frame. LINEAR goes to triangulateTrackLinear, FUSION to triangulateTrackFromStereoPoints, and
// both Gauss-Newton variants to triangulateTrackFromTwoViews.
enum class Variant { FUSION, GAUSS_NEWTON, GAUSS_NEWTON_STEREO, LINEAR };

// Used in failure messages and, with non-alphanumerics stripped, as the test parameter name. The
// final return is reached only for a value outside the enum.
std::string name(Variant v) {
    switch (v) {
    case Variant::FUSION: return "fusion";
    case Variant::GAUSS_NEWTON: return "Gauss-Newton";
    case Variant::GAUSS_NEWTON_STEREO: return "Gauss-Newton stereo";
    case Variant::LINEAR: return "linear";
    }
    return "";
}

// Counts the debug hook's calls. The Gauss-Newton test expects one candidate for the start point
// plus one per step, and a triangulated point only on success.
class TriangulationDebug : public odometry::DebugAPI {
public:
    int candidates = 0;
    int triangulated = 0;
    void addTriangulationCandidate(const std::array<float, 3> &) override { ++candidates; }
    void addTriangulatedPoint(const std::array<float, 3> &) override { ++triangulated; }
};

// A track of one world point over the scene's trail: fixed noisy observations, per-observation
// velocities, and the cameras (with stereo points for the fusion) of the current state.
struct Track {
    // Held by reference: a Track must not outlive the scene it was built from.
    TrackScene &scene;
    Variant variant;
    std::vector<ObservationKey> keys;
    std::vector<Eigen::Vector2d> observed;
    std::vector<Eigen::Vector2d> velocities;

    Track(TrackScene &s, Variant v, int frames, const Eigen::Vector3d &point, double noise)
        : scene(s), variant(v), keys(test_support::trackKeys(frames, v == Variant::FUSION || v == Variant::GAUSS_NEWTON_STEREO)) {
        observed = test_support::observe(scene.cameras(keys), point, noise);
        // Each observation gets its own velocity, for example observation 2 moves by (0.11, 0.07)
        // per unit shift. A time shift therefore moves the coordinates differently and gives a
        // non-zero time-shift column.
        for (std::size_t i = 0; i < keys.size(); ++i) velocities.emplace_back(0.15 - 0.02 * i, 0.05 + 0.01 * i);
    }

    // Cameras of the current state; for the fusion, the first-camera observation of each frame
    // carries the stereo point of its pair, computed from the shifted coordinates (the
    // covariance stays that of the observed ones: the fusion takes it as given).
    std::vector<ObservationCamera> cameras(const std::vector<Eigen::Vector2d> &coordinates) const {
        std::vector<ObservationCamera> out = scene.cameras(keys);
        if (variant != Variant::FUSION) return out;
        // Transform from the rig's second camera to its first, composed from the two cameras'
        // poses in the scene.
        const Eigen::Matrix4d secondToFirst =
            scene.frames.frames[0]->getCameraPose() * scene.frames.frames[1]->getCameraPose().inverse();
        // The keys hold every frame's first-camera observation first, then the second-camera ones,
        // so frame f pairs entries f and f + frames.
        const std::size_t frames = keys.size() / 2;
        for (std::size_t f = 0; f < frames; ++f) {
            ObservationCamera &c = out[f];
            Eigen::Vector3d observedPoint;
            // This call only fills the covariance and derivative from the unshifted observations.
            // Its point is thrown away.
            EXPECT_TRUE(odometry::triangulateStereo(observed[f], observed[f + frames], secondToFirst, observedPoint,
                &c.stereoPointCovariance, &c.stereoPointDerivative));
            // The stereo point itself follows the shifted coordinates, so differentiating over the
            // shift reaches the fusion through its input points.
            c.hasStereoPoint = odometry::triangulateStereo(coordinates[f], coordinates[f + frames], secondToFirst,
                c.stereoPoint, nullptr, nullptr);
            EXPECT_TRUE(c.hasStereoPoint);
        }
        return out;
    }

    std::uint8_t run(odometry::TrackTriangulator &triangulator, double shift, TriangulationResult &result) const {
        std::vector<Eigen::Vector2d> coordinates;
        // A shift of 0 reproduces the observations. The derivative test calls this with plus and
        // minus kNumericStep.
        for (std::size_t i = 0; i < observed.size(); ++i) coordinates.push_back(observed[i] + shift * velocities[i]);
        const std::vector<ObservationCamera> c = cameras(coordinates);
        // Only the fusion sets the stereo-point flag. The two trailing flags, which RawTrack ties
        // to withDerivatives, are both on, so blocks and the time-shift column come back.
        TriangulationRequest request{keys, &coordinates, &velocities, &c, keys.size() > 6 ? 1 : 0,
            variant == Variant::FUSION, true, true};
        switch (variant) {
        case Variant::FUSION: return odometry::triangulateTrackFromStereoPoints(triangulator, request, result, nullptr);
        case Variant::LINEAR: return odometry::triangulateTrackLinear(request, result);
        default: return odometry::triangulateTrackFromTwoViews(triangulator, request, result, nullptr);
        }
    }
};

void expectVector3Close(const Eigen::Vector3d &analytic, const Eigen::Vector3d &numeric, const std::string &what) {
    // The tolerance is relative to the larger norm, with a floor of 1e-3. Two near-zero vectors
    // must therefore agree to 1e-9 absolute.
    const double scale = std::max({analytic.norm(), numeric.norm(), 1e-3});
    EXPECT_LE((analytic - numeric).norm(), 1e-6 * scale)
        << what << "\nanalytic " << analytic.transpose() << "\nnumeric  " << numeric.transpose();
}

class TriangulationDerivatives : public testing::TestWithParam<Variant> {};

TEST_P(TriangulationDerivatives, MatchCentralDifferences) {
    const Variant variant = GetParam();
    // Cameras offset from the IMU: turning a trail pose moves its camera centres too.
    TrackScene scene(0, 1.0);
    const Track track(scene, variant, 6, Eigen::Vector3d(0.3, -0.2, 5.0), 0.5 * kPixel);
    odometry::TrackTriangulator triangulator(scene.parameters);
    TriangulationResult result;
    ASSERT_EQ(track.run(triangulator, 0, result), 0) << name(variant);
    ASSERT_EQ(result.positionBlocks.size(), track.keys.size());
    ASSERT_EQ(result.orientationBlocks.size(), track.keys.size());
    // A loose check that the right point was found. The derivatives below are what this test is
    // about.
    EXPECT_LT((result.point - Eigen::Vector3d(0.3, -0.2, 5.0)).norm(), 0.5);

    // Reruns the full triangulation at the given shift. The scene's byEntry and byTurn helpers
    // call it after perturbing the state.
    auto point = [&](double shift = 0) {
        TriangulationResult r;
        EXPECT_EQ(track.run(triangulator, shift, r), 0);
        return Eigen::VectorXd(r.point);
    };
    for (int frame = 0; frame < 6; ++frame) {
        // Observations of one frame share its trail pose: their blocks add up.
        Eigen::Matrix3d position = Eigen::Matrix3d::Zero();
        Eigen::Matrix<double, 3, 4> orientation = Eigen::Matrix<double, 3, 4>::Zero();
        // In the stereo variants a frame has two keys, so both cameras' blocks go into that
        // frame's sum.
        for (std::size_t i = 0; i < track.keys.size(); ++i) {
            if (track.keys[i].frameIndex != frame) continue;
            position += result.positionBlocks[i];
            orientation += result.orientationBlocks[i];
        }
        const int slot = frame - 1;
        for (int k = 0; k < 3; ++k) {
            const std::string where = name(variant) + ", frame " + std::to_string(frame);
            // Column k of the position block is the point's derivative along state entry
            // positionIndex(slot) + k, estimated numerically by the scene.
            expectVector3Close(position.col(k), scene.byEntry(scene.layout().positionIndex(slot) + k, point), where + " position");
            // Orientation blocks have four columns. Multiplied by the scene's turn direction for
            // axis k, they give the point's change under that turn, which byTurn measures.
            expectVector3Close(orientation * scene.turnDirection(slot, k), scene.byTurn(slot, k, point), where + " turn");
        }
    }
    expectVector3Close(result.timeShiftColumn, (point(kNumericStep) - point(-kNumericStep)) / (2 * kNumericStep),
        name(variant) + " time shift");
    // A zero column would pass the closeness check against a near-zero numeric one, so it is ruled
    // out separately.
    EXPECT_FALSE(result.timeShiftColumn.isZero(1e-9));
}

INSTANTIATE_TEST_SUITE_P(Variants, TriangulationDerivatives,
    testing::Values(Variant::FUSION, Variant::GAUSS_NEWTON, Variant::GAUSS_NEWTON_STEREO, Variant::LINEAR),
    [](const testing::TestParamInfo<Variant> &info) {
        std::string n = name(info.param);
        // Test names may hold only letters, digits and underscores, so "Gauss-Newton stereo"
        // becomes "GaussNewtonstereo".
        n.erase(std::remove_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }), n.end());
        return n;
    });

// A camera at `centre` looking along `axis` (camera-to-world rotation), without derivatives.
ObservationCamera cameraAt(const Eigen::Vector3d &centre, const Eigen::Vector3d &axis = Eigen::Vector3d::UnitZ()) {
    ObservationCamera camera;
    camera.centre = centre;
    // FromTwoVectors turns +Z onto the axis, so the default axis gives the identity rotation.
    camera.rotation = Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), axis).toRotationMatrix();
    // Rotation derivatives are zero, so these cameras take no part in orientation derivatives.
    for (auto &d : camera.rotationDerivatives) d.setZero();
    return camera;
}

// Hand-made cameras and their exact (or noisy) observations of `point`, one frame each.
struct RawTrack {
    std::vector<ObservationKey> keys;
    std::vector<ObservationCamera> cameras;
    std::vector<Eigen::Vector2d> coordinates;
    std::vector<Eigen::Vector2d> velocities;

    RawTrack(std::vector<ObservationCamera> c, const Eigen::Vector3d &point, double noise = 0, unsigned seed = 1)
        : cameras(std::move(c)) {
        // Each camera is its own frame, with camera index 0. The velocities are zero, so a time
        // shift leaves the coordinates unchanged.
        for (std::size_t i = 0; i < cameras.size(); ++i) keys.push_back({static_cast<std::int32_t>(i), 0});
        coordinates = test_support::observe(cameras, point, noise, seed);
        velocities.assign(cameras.size(), Eigen::Vector2d::Zero());
    }

    TriangulationRequest request(bool withDerivatives = false) const {
        // Mono request: the integer field is 0 and stereo points are off. Both derivative flags
        // follow the argument.
        return {keys, &coordinates, &velocities, &cameras, 0, false, withDerivatives, withDerivatives};
    }
};

std::vector<ObservationCamera> walk(int views, double spacing, const Eigen::Vector3d &origin = Eigen::Vector3d::Zero()) {
    std::vector<ObservationCamera> out;
    // Centres step along x and bend by 0.01 i² in y, so they are not collinear. For example, view
    // 3 at spacing 0.1 sits at (0.3, 0.09, 0). Every camera looks along +Z.
    for (int i = 0; i < views; ++i) out.push_back(cameraAt(origin + Eigen::Vector3d(spacing * i, 0.01 * i * i, 0)));
    return out;
}

TEST(GaussNewton, IterationLimitsAndNoiseFreeConvergence) {
    odometry::Parameters parameters;
    const Eigen::Vector3d truth(0.4, -0.1, 5.0);
    const RawTrack noisy(walk(6, 0.1), truth, 0.5 * kPixel);
    // With at most zero or one iteration, the noisy track gets code 4 rather than success. The
    // point written is still finite.
    for (int limit : {0, 1}) {
        parameters.odometry.triangulationMaxIterations = limit;
        odometry::TrackTriangulator triangulator(parameters);
        TriangulationDebug debug;
        TriangulationResult result;
        EXPECT_EQ(odometry::triangulateTrackFromTwoViews(triangulator, noisy.request(true), result, &debug), 4) << limit;
        EXPECT_EQ(debug.candidates, 1 + limit) << "start point, then one per step";
        EXPECT_EQ(debug.triangulated, 0);
        EXPECT_TRUE(result.point.allFinite());
    }
    parameters.odometry.triangulationMaxIterations = 10;
    odometry::TrackTriangulator triangulator(parameters);
    TriangulationResult result;
    TriangulationDebug debug;
    // Ten iterations are enough for the noisy track to converge. Only then is the point reported
    // as triangulated.
    EXPECT_EQ(odometry::triangulateTrackFromTwoViews(triangulator, noisy.request(true), result, &debug), 0);
    EXPECT_EQ(debug.triangulated, 1);

    // Noise-free: the cost reaches zero, which counts as converged.
    const RawTrack exact(walk(6, 0.1), truth);
    ASSERT_EQ(odometry::triangulateTrackFromTwoViews(triangulator, exact.request(true), result, nullptr), 0);
    EXPECT_LT((result.point - truth).norm(), 1e-9);
}

TEST(TrackTriangulation, FailureCodes) {
    odometry::Parameters parameters;
    odometry::TrackTriangulator triangulator(parameters);
    TriangulationResult result;

    // In front of the two start cameras (0 and the last) but behind the middle one.
    {
        // All three cameras look along +Z. The point at z = 5 is therefore behind camera 1 at z =
        // 10, yet in front of cameras 0 and 2.
        std::vector<ObservationCamera> cameras = {cameraAt({0, 0, 0}), cameraAt({0.5, 0, 10}), cameraAt({0.3, 0, 0})};
        const RawTrack track(cameras, Eigen::Vector3d(0.3, 0.2, 5.0));
        // Code 2 still writes the point. Both the two-view and the linear paths return it exactly,
        // because the observations are noise-free.
        EXPECT_EQ(odometry::triangulateTrackFromTwoViews(triangulator, track.request(true), result, nullptr), 2);
        EXPECT_LT((result.point - Eigen::Vector3d(0.3, 0.2, 5.0)).norm(), 1e-9) << "the point is written";
        EXPECT_EQ(odometry::triangulateTrackLinear(track.request(true), result), 2);
        EXPECT_LT((result.point - Eigen::Vector3d(0.3, 0.2, 5.0)).norm(), 1e-9);
    }

    // The refined point rounds onto the first camera's centre: far from the origin, where
    // doubles are 16 m apart, a point 4 m ahead of it. Baselines are multiples of 16 m.
    {
        std::vector<ObservationCamera> local;
        // Centres at (0,0,0), (16,0,-16), (32,0,-16) and (48,0,-16). 1e17 is exactly
        // representable, and its neighbours are 16 apart, so adding it keeps every centre exact.
        for (int i = 0; i < 4; ++i) local.push_back(cameraAt(Eigen::Vector3d(16.0 * i, 0, i > 0 ? -16.0 : 0)));
        RawTrack track(local, Eigen::Vector3d(0.8, 0.4, 4.0));
        const Eigen::Vector3d centre = Eigen::Vector3d::Constant(1e17);
        for (auto &camera : track.cameras) camera.centre += centre;
        // The point lies 4 m from the first centre, less than half the spacing of 16, so it rounds
        // onto that centre. This gives code 6 and a result equal to the centre bit for bit.
        EXPECT_EQ(odometry::triangulateTrackFromTwoViews(triangulator, track.request(), result, nullptr), 6);
        EXPECT_EQ(result.point, centre);
    }

    // Every ray through one centre: no baseline, no point (never a NaN).
    {
        const RawTrack track({cameraAt({1, 2, 3}), cameraAt({1, 2, 3}, Eigen::Vector3d(0.1, 0, 1).normalized())},
            Eigen::Vector3d(1.5, 2, 8));
        // Code 3 when there is no baseline.
        EXPECT_EQ(odometry::triangulateTrackFromTwoViews(triangulator, track.request(true), result, nullptr), 3);
        EXPECT_TRUE(result.point.allFinite());
    }

    // Parallel rays: a singular sum of projectors leaves the point as it was.
    {
        RawTrack track(walk(3, 0.2), Eigen::Vector3d(0, 0, 4));
        // Every camera has the same orientation and sees the same normalised coordinate, so all
        // rays are parallel.
        for (auto &z : track.coordinates) z = Eigen::Vector2d(0.1, 0.05);
        // A preset sentinel shows that the linear path leaves the point untouched on code 3.
        result.point = Eigen::Vector3d(7, 8, 9);
        EXPECT_EQ(odometry::triangulateTrackLinear(track.request(true), result), 3);
        EXPECT_EQ(result.point, Eigen::Vector3d(7, 8, 9));
    }
}

TEST(TrackTriangulation, NonFiniteInputGivesAFailureCodeNotANaNPoint) {
    odometry::Parameters parameters;
    odometry::TrackTriangulator triangulator(parameters);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RawTrack track(walk(5, 0.1), Eigen::Vector3d(0.2, 0.1, 4));
    // A NaN in one middle observation. The two-view path may return any non-zero code, while the
    // linear one is pinned to 3.
    track.coordinates[2] = Eigen::Vector2d(nan, 0.1);
    TriangulationResult result;
    EXPECT_NE(odometry::triangulateTrackFromTwoViews(triangulator, track.request(true), result, nullptr), 0);
    EXPECT_TRUE(result.point.allFinite());
    result.point.setZero();
    EXPECT_EQ(odometry::triangulateTrackLinear(track.request(true), result), 3);
    EXPECT_TRUE(result.point.allFinite());
}

// A stereo track over `frames` frames of hand-made rigs 10 cm wide, with stereo points.
struct StereoTrack {
    std::vector<ObservationKey> keys;
    std::vector<ObservationCamera> cameras;
    std::vector<Eigen::Vector2d> coordinates;
    std::vector<Eigen::Vector2d> velocities;

    StereoTrack(int frames, const Eigen::Vector3d &point) {
        std::vector<ObservationCamera> second;
        for (int f = 0; f < frames; ++f) {
            // Frame f's first camera sits at x = 0.1 f, and its second camera 10 cm further along
            // x. Every camera looks along +Z.
            cameras.push_back(cameraAt({0.1 * f, 0, 0}));
            second.push_back(cameraAt({0.1 * f + 0.1, 0, 0}));
        }
        // The camera list and the keys follow the layout of the scene tracks: all first cameras,
        // then all second cameras.
        cameras.insert(cameras.end(), second.begin(), second.end());
        for (int c = 0; c < 2; ++c) {
            for (int f = 0; f < frames; ++f) keys.push_back({f, c});
        }
        coordinates = test_support::observe(cameras, point);
        velocities.assign(keys.size(), Eigen::Vector2d::Zero());
        Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
        // The second camera's origin sits 0.1 m along x in first-camera coordinates.
        secondToFirst(0, 3) = 0.1;
        for (int f = 0; f < frames; ++f) {
            // Only first-camera entries carry a stereo point, computed from the pair f and f +
            // frames.
            ObservationCamera &c = cameras[static_cast<std::size_t>(f)];
            c.hasStereoPoint = odometry::triangulateStereo(coordinates[static_cast<std::size_t>(f)],
                coordinates[static_cast<std::size_t>(f + frames)], secondToFirst, c.stereoPoint,
                &c.stereoPointCovariance, &c.stereoPointDerivative);
        }
    }

    // A stereo-point request with the integer field 1 and both derivative flags on.
    TriangulationRequest request() const { return {keys, &coordinates, &velocities, &cameras, 1, true, true, true}; }
};

TEST(StereoFusion, PairsSkipsAndFailures) {
    odometry::Parameters parameters;
    odometry::TrackTriangulator triangulator(parameters);
    const Eigen::Vector3d truth(0.2, 0.1, 3);
    TriangulationResult result;

    StereoTrack track(3, truth);
    ASSERT_EQ(odometry::triangulateTrackFromStereoPoints(triangulator, track.request(), result, nullptr), 0);
    EXPECT_LT((result.point - truth).norm(), 1e-9);
    // The fusion gives the second-camera observations exactly zero position blocks.
    for (std::size_t i = 3; i < 6; ++i) EXPECT_TRUE(result.positionBlocks[i].isZero(0.0)) << "second camera " << i;

    // A third observation of frame 1 takes no part.
    StereoTrack third = track;
    third.keys.push_back({1, 0});
    third.cameras.push_back(cameraAt({0, 0, -1}));
    third.coordinates.emplace_back(0.3, 0.3);
    third.velocities.emplace_back(0, 0);
    TriangulationResult withThird;
    ASSERT_EQ(odometry::triangulateTrackFromStereoPoints(triangulator, third.request(), withThird, nullptr), 0);
    EXPECT_EQ(withThird.point, result.point);
    EXPECT_TRUE(withThird.positionBlocks[6].isZero(0.0));

    // A lone pair whose stereo point lies 3 mm from its camera is skipped: nothing left.
    StereoTrack lone(1, truth);
    // The stereo point is in inverse-depth form: a third entry of 1/0.003 puts it 3 mm ahead. With
    // 1/0.004 it is kept, and the fused point lands 4 mm ahead. The cut-off therefore lies between
    // these depths.
    lone.cameras[0].stereoPoint = Eigen::Vector3d(0, 0, 1 / 0.003);
    result.point = Eigen::Vector3d(7, 8, 9);
    // Once the only pair is skipped, code 3 leaves the preset point untouched.
    EXPECT_EQ(odometry::triangulateTrackFromStereoPoints(triangulator, lone.request(), result, nullptr), 3);
    EXPECT_EQ(result.point, Eigen::Vector3d(7, 8, 9));
    lone.cameras[0].stereoPoint = Eigen::Vector3d(0, 0, 1 / 0.004);
    EXPECT_EQ(odometry::triangulateTrackFromStereoPoints(triangulator, lone.request(), result, nullptr), 0);
    EXPECT_NEAR(result.point.z(), 0.004, 1e-12);

    // Zero covariances carry no information: a failure, not a NaN.
    StereoTrack flat(2, truth);
    for (auto &c : flat.cameras) c.stereoPointCovariance.setZero();
    EXPECT_EQ(odometry::triangulateTrackFromStereoPoints(triangulator, flat.request(), result, nullptr), 3);
    EXPECT_TRUE(result.point.allFinite());
    StereoTrack broken(2, truth);
    // Entry 1 is frame 1's first camera, because with two frames the second cameras are entries 2
    // and 3.
    broken.cameras[1].stereoPoint.x() = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(odometry::triangulateTrackFromStereoPoints(triangulator, broken.request(), result, nullptr), 3);
    EXPECT_TRUE(result.point.allFinite());
}

TEST(TrackTriangulator, DispatchesByRequestAndParameters) {
    odometry::Parameters parameters;
    // Linear triangulation is chosen in the parameters. A request with stereo points still goes to
    // the fusion.
    parameters.odometry.linearTrackTriangulation = true;
    odometry::TrackTriangulator triangulator(parameters);
    const StereoTrack stereo(3, Eigen::Vector3d(0.2, 0.1, 3));
    TriangulationResult result;
    TriangulationDebug debug;
    ASSERT_EQ(triangulator.triangulate(stereo.request(), result, &debug), 0);
    EXPECT_TRUE(result.positionBlocks[4].isZero(0.0)) << "fusion: second-camera blocks stay zero";

    TriangulationRequest mono = stereo.request();
    mono.stereoPoints = false;
    ASSERT_EQ(triangulator.triangulate(mono, result, &debug), 0);
    // With stereo points off, the linear path fills a block for second-camera observations as
    // well.
    EXPECT_FALSE(result.positionBlocks[4].isZero(0.0)) << "linear: every observation has its block";
    // One triangulated point from each of the two calls, so both paths report through the debug
    // hook.
    EXPECT_EQ(debug.triangulated, 2);

    // Without derivatives the linear variant leaves the blocks alone.
    mono.withDerivatives = false;
    // A one-block sentinel. Its size and value must survive a call without derivatives.
    result.positionBlocks.assign(1, Eigen::Matrix3d::Constant(5));
    ASSERT_EQ(triangulator.triangulate(mono, result, nullptr), 0);
    ASSERT_EQ(result.positionBlocks.size(), 1u);
    EXPECT_EQ(result.positionBlocks[0](0, 0), 5);
}

TEST(TrackTriangulator, TracksLongerThanTheTrailFit) {
    odometry::Parameters parameters;
    parameters.odometry.camPoseCount = 4;
    odometry::TrackTriangulator triangulator(parameters);
    // Three times the ten observations the scratch is sized for.
    const Eigen::Vector3d truth(0.3, 0.2, 4);
    const RawTrack track(walk(30, 0.05), truth, 0.5 * kPixel);
    TriangulationResult result;
    ASSERT_EQ(odometry::triangulateTrackFromTwoViews(triangulator, track.request(true), result, nullptr), 0);
    // All 30 observations get blocks even though the triangulator was sized for fewer.
    EXPECT_EQ(result.positionBlocks.size(), 30u);
    EXPECT_LT((result.point - truth).norm(), 0.05);
    // The same blocks as a triangulator sized for it.
    parameters.odometry.camPoseCount = 20;
    odometry::TrackTriangulator roomy(parameters);
    TriangulationResult reference;
    ASSERT_EQ(odometry::triangulateTrackFromTwoViews(roomy, track.request(true), reference, nullptr), 0);
    for (std::size_t i = 0; i < 30; ++i) {
        // Exact equality: the small and the large triangulator must compute identical blocks, not
        // merely close ones.
        EXPECT_EQ(result.positionBlocks[i], reference.positionBlocks[i]);
        EXPECT_EQ(result.orientationBlocks[i], reference.orientationBlocks[i]);
    }
}

TEST(TrackTriangulation, TenViewsPutAPointFiveMetresAwayWithinOneCentimetre) {
    // Ten views 30 cm apart along a walk, f = 500 px, 0.5 px noise; a fixed-seed batch of
    // points 5 m from the first camera.
    odometry::Parameters parameters;
    odometry::TrackTriangulator triangulator(parameters);
    std::mt19937 engine(7);
    std::uniform_real_distribution<double> angle(-0.4, 0.4);
    std::vector<double> errors;
    for (unsigned k = 0; k < 200; ++k) {
        // Angles within ±0.4 rad give tangents of about ±0.42. x then runs from about 0.18 to 1.02
        // per unit of depth, so every point lies ahead and to one side.
        const Eigen::Vector3d direction = Eigen::Vector3d(std::tan(angle(engine)) + 0.6, std::tan(angle(engine)), 1).normalized();
        const Eigen::Vector3d truth = 5.0 * direction;
        // Noise of 0.5 / 500 normalised units is half a pixel at f = 500. Seed k + 1 gives each
        // track its own noise.
        const RawTrack track(walk(10, 0.3), truth, 0.5 / 500, k + 1);
        TriangulationResult result;
        if (odometry::triangulateTrackFromTwoViews(triangulator, track.request(true), result, nullptr) != 0) {
            // A failure counts as an infinite error, so it can only raise the median.
            errors.push_back(std::numeric_limits<double>::infinity());
            continue;
        }
        errors.push_back((result.point - truth).norm());
    }
    // After nth_element, entry 100 is the 101st smallest error. Below 1 cm means more than half
    // the points lie within 1 cm.
    std::nth_element(errors.begin(), errors.begin() + 100, errors.end());
    EXPECT_LT(errors[100], 0.01);
}

} // namespace
