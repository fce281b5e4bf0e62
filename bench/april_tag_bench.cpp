// AprilTag detection on one 640x400 key-frame image (one detector thread), with one and with
// four tags in view, through the SLAM component (detection, pose estimate, refinement, check).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "slam/april_tag.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "support/april_tag_images.hpp"
#include "support/synthetic_tracks.hpp"
#include "util/bitmap.hpp"

namespace {

// Definitions of tags 0..3 in a fresh folder (removed by the caller).
std::string writeTagDefinitions() {
    char pattern[] = "/tmp/murvex_tag_bench_XXXXXX";
    if (!::mkdtemp(pattern)) return "";
    const std::string path = std::string(pattern) + "/tags.json";
    std::ofstream file(path);
    file << "[";
    for (int id = 0; id < 4; ++id) {
        file << (id ? "," : "") << R"({"id":)" << id << R"(,"family":"tagStandard41h12","size":0.2,)"
             << R"("tagToWorld":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
    }
    file << "]";
    return path;
}

void BM_AprilTagKeyFrame(benchmark::State &state) {
    std::vector<int> ids;
    for (int i = 0; i < state.range(0); ++i) ids.push_back(i);
    test_support::TagPainter painter("tagStandard41h12");
    cv::Mat image = painter.frame(640, 400, ids, 110);

    odometry::Parameters parameters;
    parameters.slam.aprilTagDetection = true;
    parameters.slam.aprilTagPath = writeTagDefinitions();
    parameters.slam.useLandmarks = true;
    parameters.tracker.useStereo = false;
    auto rig = synthetic::makeRigFrames({Eigen::Matrix4d::Identity()}, 640, 400, 400);
    rig->frames[0]->bitmap = util::Bitmap::createReference(image);
    // Frames take their roles (and become the tracked ones) when they have an image.
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    config->update(rig->frameSet, {Eigen::Matrix4d::Identity()}, std::vector<tracker::RollingShutter>(1), {});
    rig->frameSet.config = config;
    auto map = slam::Map::create();
    auto tags = slam::AprilTag::create(parameters, nullptr);
    int keyFrameId = 0;
    std::size_t seen = 0;
    for (auto _ : state) {
        state.PauseTiming();
        map->clear();
        map->addCamera(0).model = slam::Camera::Model::wrap(parameters, rig->frames[0]->camera);
        map->beginKeyFrame(++keyFrameId);
        state.ResumeTiming();
        tags->process(rig->frameSet, *map);
        seen = map->landmarkCount();
    }
    state.counters["tags_in_map"] = double(seen);
    if (seen != std::size_t(state.range(0))) state.SkipWithError("not every painted tag reached the map");
    std::filesystem::remove_all(std::filesystem::path(parameters.slam.aprilTagPath).parent_path());
}

} // namespace

BENCHMARK(BM_AprilTagKeyFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
