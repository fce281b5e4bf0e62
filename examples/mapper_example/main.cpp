// Replays a recording folder with SLAM on and prints what each mapper output brings: the key
// frames created, moved or removed since the previous one, and the size of the map.
//
// usage: mapper_example <recording folder> [-key=value ...]   (parameters as on a replay's command line)
#include <cstdio>
#include <memory>
#include <mutex>

#include <murvex/mapping.hpp>
#include <murvex/replay.hpp>
#include <murvex/vio.hpp>

int main(int argc, char **argv) try {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mapper_example <recording folder> [-key=value ...]\n");
        return 2;
    }
    std::mutex printing;
    int outputs = 0;
    bool sawFinal = false;
    murvex::Vio::Builder vioBuilder = murvex::Vio::builder().setConfigurationYAML("useSlam: true\n").setMapperCallback(
        [&](std::shared_ptr<const murvex::mapping::MapperOutput> output) {
            if (!output->map) return;
            std::size_t points = 0;
            for (const auto &entry : output->map->keyFrames) {
                if (entry.second->pointCloud) points += entry.second->pointCloud->size();
            }
            std::lock_guard<std::mutex> lock(printing);
            std::printf("mapper output %d%s: updated [", ++outputs, output->finalMap ? " (final)" : "");
            for (std::size_t i = 0; i < output->updatedKeyFrames.size(); ++i) {
                std::printf(i ? " %lld" : "%lld", static_cast<long long>(output->updatedKeyFrames[i]));
            }
            std::printf("], %zu key frames, %zu points\n", output->map->keyFrames.size(), points);
            sawFinal = sawFinal || output->finalMap;
        });
    // The program name goes along as the arguments' first element, which is skipped.
    std::unique_ptr<murvex::Replay> replay =
        murvex::Replay::builder(argv[1], vioBuilder).setArguments(argc - 1, argv + 1).build();
    replay->setPlaybackSpeed(0);
    replay->runReplay();
    replay.reset(); // the engine and its SLAM stop here and send the final output
    std::lock_guard<std::mutex> lock(printing);
    std::printf("%d mapper outputs\n", outputs);
    return outputs > 0 && sawFinal ? 0 : 1;
} catch (const std::exception &error) {
    std::fprintf(stderr, "mapper_example: %s\n", error.what());
    return 1;
}
