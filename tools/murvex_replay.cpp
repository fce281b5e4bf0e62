// murvex-replay: replays a recording folder through the engine and writes every output as one
// JSON line.
//
//   murvex-replay -i=FOLDER [-o=OUTPUTS.jsonl] [-maxFrames=N] [-v=LEVEL] [-key=value ...]
//
// The options are those of the command-line table (-help lists them); any other -key=value is a
// setting and overrides the recording's vio_config.yaml. The replay runs as fast as the engine
// goes. At the end it prints to stderr how many frame sets and outputs there were and the wall
// time per frame set. A recording that gives no frame set fails; a run without any output says
// why none came.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <murvex/replay.hpp>
#include <murvex/vio.hpp>

#include "recording/input_line.hpp"
#include "parameters/command_line_parameters.hpp"
#include "recording/internal_replay.hpp"
#include "replay_output_file.hpp"
#include "util/thread_settings.hpp"

namespace {

// Options this program acts on beyond what the replayer reads itself (maxFrames, logLevel,
// calibrationPath, the display options).
void checkOptions(const CommandLineOptions &options) {
    if (options.inputPath.empty()) {
        throw std::invalid_argument("-inputPath (-i) is required: the recording folder to replay.");
    }
    if (!options.outputType.empty()) {
        throw std::invalid_argument("-outputType=" + options.outputType +
                                    " is not supported: outputs are written as JSON lines only.");
    }
    if (options.recordingOnly && options.recordingPath.empty()) {
        throw std::invalid_argument("-recordingOnly needs -recordingPath (-r).");
    }
}

// What the line filter saw: frame lines, and of them the frame sets that kept their pictures.
struct LineCounts {
    int frameLines = 0;
    int frameSets = 0;
};

// Without frame sets the engine gets nothing to work on: say what the recording lacked.
void requireFrameSets(const LineCounts &lines, const std::string &inputPath) {
    if (lines.frameSets > 0) return;
    if (lines.frameLines == 0) {
        throw std::runtime_error("nothing to replay: " + inputPath + "/data.jsonl has no frame lines.");
    }
    throw std::runtime_error("nothing to replay: the videos of " + inputPath + " gave pictures for none of its " +
                             std::to_string(lines.frameLines) + " frame lines.");
}

int run(int argc, char **argv) {
    // Reads ../data/cmd.json and the arguments, checks them all and handles -help.
    const CommandLineParameters commandLine(argc, argv, true);
    const CommandLineOptions &options = commandLine.options;
    checkOptions(options);
    if (!options.cpuAffinityMain.empty()) util::setCpuAffinity(options.cpuAffinityMain);

    // Created before the replay so that a bad path fails before any work.
    std::optional<ReplayOutputFile> outputs;
    if (!options.outputPath.empty()) outputs.emplace(options.outputPath);

    murvex::Vio::Builder vioBuilder = murvex::Vio::builder();
    if (!options.recordingPath.empty()) {
        vioBuilder.setRecordingFolder(options.recordingPath).setRecordingOnly(options.recordingOnly);
    }
    // The replayer reads the arguments again after the recording's vio_config.yaml, so that a
    // setting given here overrides the recording's.
    std::unique_ptr<murvex::Replay> replay = murvex::Replay::builder(options.inputPath, vioBuilder)
                                                 .setParametersPath(options.parametersPath)
                                                 .setArguments(argc, argv)
                                                 .build();
    replay->setPlaybackSpeed(-1.0);
    // Every replay the builder makes is an internal one. The line filter runs on this thread, the
    // driving one, and only counts.
    // A frame line whose pictures could not be read keeps its entries but loses hasFrames.
    LineCounts lines;
    dynamic_cast<recording::InternalReplay &>(*replay).setLineFilter([&lines](const odometry::InputLine &line) {
        if (!line.frames.empty()) ++lines.frameLines;
        if (line.hasFrames) ++lines.frameSets;
        return true;
    });
    std::atomic<std::size_t> outputCount{0};
    replay->setOutputCallback([&outputs, &outputCount](std::shared_ptr<const murvex::VioOutput> output) {
        ++outputCount;
        if (outputs) outputs->write(*output);
    });

    const auto start = std::chrono::steady_clock::now();
    replay->runReplay();
    replay->close();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    replay.reset();

    if (outputs) {
        outputs->finish();
        const ReplayOutputFile::Counts counts = outputs->counts();
        std::fprintf(stderr, "murvex-replay: %zu outputs (%zu TRACKING) written to %s\n", counts.outputs,
            counts.tracking, options.outputPath.c_str());
    }
    const int frameSets = lines.frameSets;
    std::fprintf(stderr, "murvex-replay: %d frame sets in %.2f s, %.2f ms per frame set\n", frameSets,
        seconds.count(), frameSets > 0 ? 1e3 * seconds.count() / frameSets : 0.0);
    // -maxFrames=0 asks for nothing.
    if (options.maxFrames == 0) return 0;
    requireFrameSets(lines, options.inputPath);
    // Outputs start once the odometry tracks; a short run may legitimately end before that.
    if (outputCount == 0 && !options.recordingOnly) {
        std::fprintf(stderr,
            "murvex-replay: no output: the odometry did not start tracking in %d frame sets (too few frames, "
            "or a calibration that does not fit the recording).\n",
            frameSets);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const HelpRequested &) {
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "murvex-replay: %s\n", e.what());
        return 1;
    }
}
