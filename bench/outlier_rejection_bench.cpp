// The whole outlier-rejection pipeline for one stereo frame set of 200 tracks: the joint
// stereo test (absolute pose, or the upright two-point model) on the stereo tracks, then the
// two-view test (rotation, and relative pose when the rotation does not explain the tracks)
// on the mono tracks. Statuses are restored between runs; the pipeline's generators carry on.

#include <vector>

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include "cameras/frame_set_config.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_tracks.hpp"
#include "tracker/ransac_pipeline.hpp"

namespace {

using tracker::Feature;

synthetic::TrackProblem makeFrameSetTracks() {
    Eigen::Matrix3d imuToCamera;
    imuToCamera << 0, -1, 0, 0, 0, -1, 1, 0, 0;
    synthetic::TrackOptions options;
    options.imuToCamera = {synthetic::rigidTransform(imuToCamera, Eigen::Vector3d::Zero()),
        synthetic::rigidTransform(imuToCamera, Eigen::Vector3d(-0.1, 0, 0))};
    options.stereo = true;
    options.numTracks = 200;
    options.outlierRatio = 0.1;
    options.pixelNoise = 0.3;
    options.minDepth = 1;
    options.maxDepth = 10;
    // About one frame at 30 Hz of a walking hand-held rig.
    options.rotation = Eigen::AngleAxisd(0.02, Eigen::Vector3d(0.3, 0.2, 1).normalized()).toRotationMatrix();
    options.translation = Eigen::Vector3d(0.04, 0.01, 0.005);
    synthetic::TrackProblem problem = synthetic::makeTrackProblem(options, 42);
    // A quarter of the tracks mono.
    for (std::size_t i = 0; i < problem.current.size(); i += 4) {
        for (auto *list : {&problem.previous, &problem.current}) {
            (*list)[i].frameIndex[1] = -1;
            (*list)[i].status[1] = Feature::UNSET;
        }
    }
    return problem;
}

void runPipeline(benchmark::State &state, bool upright) {
    synthetic::TrackProblem problem = makeFrameSetTracks();
    const std::vector<Feature> fresh = problem.current;
    odometry::Parameters::TrackerGroup parameters;
    parameters.useStereoRansac = !upright;
    parameters.useStereoUpright2p = upright;
    auto pipeline = tracker::RansacPipeline::build(parameters);
    const std::vector<tracker::OverlapRect> pairs = {{0, 1, 0, 0, 640, 400}};
    double poses[32];
    Eigen::Map<Eigen::Matrix4d> previousUpright(poses), currentUpright(poses + 16);
    previousUpright = synthetic::rigidTransform(problem.previousCameraToWorld(0), Eigen::Vector3d::Zero());
    currentUpright = synthetic::rigidTransform(problem.currentCameraToWorld(0), Eigen::Vector3d::Zero());
    for (auto _ : state) {
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            problem.current[i].status[0] = fresh[i].status[0];
            problem.current[i].status[1] = fresh[i].status[1];
        }
        pipeline->process(problem.previous, problem.current, problem.previousFrames->frames,
            problem.currentFrames->frames, pairs, upright ? poses : nullptr);
        benchmark::DoNotOptimize(problem.current.data());
    }
}

void BM_OutlierRejectionStereoFrameSet(benchmark::State &state) { runPipeline(state, false); }
void BM_OutlierRejectionStereoFrameSetUpright(benchmark::State &state) { runPipeline(state, true); }

BENCHMARK(BM_OutlierRejectionStereoFrameSet)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_OutlierRejectionStereoFrameSetUpright)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
