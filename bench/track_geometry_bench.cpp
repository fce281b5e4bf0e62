// Track geometry per frame at the default state size (n = 157): triangulation of a
// 20-observation track with derivatives and time shift (Gauss-Newton, linear, and the
// stereo-point fusion of a 10-frame stereo track), and one stacked measurement of that track.
// The counter "allocations" is heap allocations per call after a warm-up call (0 expected).

#include <benchmark/benchmark.h>

#include "odometry/updates/track_measurement.hpp"
#include "odometry/updates/track_triangulation.hpp"
#include "odometry/updates/two_view_triangulation.hpp"
#include "support/malloc_counter.hpp"
#include "support/track_scene.hpp"

namespace {

// The one point that every observation of a BenchTrack sees, through test_support::observe with
// kNoise added.
const Eigen::Vector3d kPoint(0.3, -0.2, 5.0);
constexpr double kNoise = 0.5 / 400; // 0.5 px

// A track of the scene's point over `frames` trail frames, mono or stereo, with stereo points
// for the stereo layout.
struct BenchTrack {
    std::vector<odometry::ObservationKey> keys;
    std::vector<odometry::ObservationCamera> cameras;
    std::vector<Eigen::Vector2d> coordinates;
    std::vector<Eigen::Vector2d> velocities;
    odometry::TriangulationRequest request;

    // The initialisers run in member order, which the chain needs: cameras comes from keys,
    // coordinates from cameras, and velocities gets one constant (0.1, 0.05) per key.
    BenchTrack(const test_support::TrackScene &scene, int frames, bool stereo)
        : keys(test_support::trackKeys(frames, stereo)), cameras(scene.cameras(keys)),
          coordinates(test_support::observe(cameras, kPoint, kNoise)), velocities(keys.size(), Eigen::Vector2d(0.1, 0.05)) {
        if (stereo) {
            // One transform serves every frame pair: the pose of scene.frames.frames[0] times the
            // inverse of frames[1]'s pose.
            const Eigen::Matrix4d secondToFirst =
                scene.frames.frames[0]->getCameraPose() * scene.frames.frames[1]->getCameraPose().inverse();
            for (std::size_t f = 0; f < static_cast<std::size_t>(frames); ++f) {
                auto &c = cameras[f];
                // The stereo keys hold `frames` observations of one camera followed by `frames` of
                // the other, so with frames = 10, coordinates[3] pairs with coordinates[13].
                c.hasStereoPoint = odometry::triangulateStereo(coordinates[f], coordinates[f + static_cast<std::size_t>(frames)],
                    secondToFirst, c.stereoPoint, &c.stereoPointCovariance, &c.stereoPointDerivative);
            }
        }
        // Set after the stereo loop, so the cameras it points to already carry their stereo
        // points; its pointers refer to this object's own vectors.
        request = {keys, &coordinates, &velocities, &cameras, stereo ? 1 : 0, stereo, true, true};
    }
};

// Heap allocations per timed iteration: e.g. 300 counted over 100 iterations reports 3.
void reportAllocations(benchmark::State &state, long before) {
    state.counters["allocations"] =
        benchmark::Counter(double(test_support::mallocCount() - before) / double(state.iterations()));
}

void runTriangulation(benchmark::State &state, bool linear, bool stereo) {
    test_support::TrackScene scene;
    scene.parameters.odometry.linearTrackTriangulation = linear;
    // A stereo track of 10 frames holds 20 observations over the two cameras, so each case
    // triangulates 20.
    const BenchTrack track(scene, stereo ? 10 : 20, stereo);
    odometry::TrackTriangulator triangulator(scene.parameters);
    odometry::TriangulationResult result;
    // This untimed first call lets result and the triangulator reach their working size, so that
    // growth is not counted; a non-zero return marks the run as failed.
    if (triangulator.triangulate(track.request, result, nullptr) != 0) state.SkipWithError("triangulation failed");
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        // DoNotOptimize keeps the return value alive, and ClobberMemory forces the writes into
        // result, so the call cannot be dropped.
        benchmark::DoNotOptimize(triangulator.triangulate(track.request, result, nullptr));
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}

void BM_TriangulateGaussNewton20(benchmark::State &state) { runTriangulation(state, false, false); }
void BM_TriangulateLinear20(benchmark::State &state) { runTriangulation(state, true, false); }
void BM_TriangulateStereoFusion10x2(benchmark::State &state) { runTriangulation(state, false, true); }

void BM_StackTrackMeasurement20(benchmark::State &state) {
    test_support::TrackScene scene;
    const BenchTrack track(scene, 20, false);
    odometry::TrackTriangulator triangulator(scene.parameters);
    odometry::TriangulationResult result;
    if (triangulator.triangulate(track.request, result, nullptr) != 0) state.SkipWithError("triangulation failed");
    // Built once from the untimed triangulation result; every timed iteration stacks the same
    // request.
    const odometry::TrackMeasurementRequest request =
        scene.measurementRequest(result, track.velocities, track.cameras, track.keys);
    Eigen::MatrixXd H;
    Eigen::VectorXd prediction;
    // The untimed call sizes H and prediction, so the timed calls can reuse their storage.
    odometry::stackTrackMeasurement(request, H, prediction, scene.layout());
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(odometry::stackTrackMeasurement(request, H, prediction, scene.layout()));
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}

BENCHMARK(BM_TriangulateGaussNewton20);
BENCHMARK(BM_TriangulateLinear20);
BENCHMARK(BM_TriangulateStereoFusion10x2);
BENCHMARK(BM_StackTrackMeasurement20);

} // namespace

BENCHMARK_MAIN();
