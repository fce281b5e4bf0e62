#ifndef MURVEX_RECORDING_INTERNAL_REPLAY_HPP
#define MURVEX_RECORDING_INTERNAL_REPLAY_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <murvex/replay.hpp>

#include "recording/playback_pacer.hpp"

struct CommandLineParameters;

namespace api {
class InternalAPI;
}

namespace odometry {
struct InputLine;
class DebugAPI;
}

namespace recording {

// Makes the engine from the prepared engine builder; the default builds the real engine, tests
// pass a fake. Must return an engine implementing api::InternalAPI.
using ReplayEngineFactory = std::function<std::unique_ptr<api::InternalAPI>(murvex::Vio::Builder &)>;

// What murvex::Replay::Builder's setters store.
class ReplayBuilderData : public murvex::Replay::Builder::Data {
public:
    ReplayBuilderData(std::string dataFolder, murvex::Vio::Builder vioBuilder);

    std::string dataFolder;
    std::string parametersPath; // replaces vio_config.yaml when set; must exist
    murvex::Vio::Builder vioBuilder;
    bool allowFfmpeg = true;
    std::shared_ptr<CommandLineParameters> parameters; // empty: the replay makes its own
    std::vector<std::string> arguments;                // argv form: arguments[0] is the program name
    double targetFrameRate = -1.0;                     // > 0 overrides the setting
    std::vector<int> targetFrameWidths;                // non-empty overrides the setting
    ReplayEngineFactory buildEngine;                   // empty: the real engine
    PlaybackPacer::Clock playbackClock = PlaybackPacer::wallClock(); // paces frames lines; tests pass their own
};

// The replay with the operations internal tools use.
class InternalReplay : public murvex::Replay {
public:
    using LineFilter = std::function<bool(const odometry::InputLine &)>;
    // The line and its pacing delay in seconds (0 for lines without frames).
    using LineCallback = std::function<void(const odometry::InputLine &, double)>;

    // Lines for which the filter returns false are read and then dropped. Set before replaying.
    virtual void setLineFilter(LineFilter filter) = 0;
    // Called on the worker for every processed line, after its inputs. Set before replaying.
    virtual void setLineCallback(LineCallback callback) = 0;
    // Forwarded to the engine; std::logic_error once the data has ended.
    virtual void setVisualizationEnabled(bool enabled) = 0;
    virtual void connectDebugApi(odometry::DebugAPI &debugApi) = 0;
    // Kind 0 pauses GNSS and external poses, kind 1 dims every image; other kinds do nothing.
    // Returns the new state (false for other kinds). Must not overlap replayOneLine on the
    // first call for a kind.
    virtual bool toggleInputFilter(int kind) = 0;
    virtual std::shared_ptr<CommandLineParameters> getParameters() const = 0;
    // Null once the data has ended.
    virtual api::InternalAPI *getVio() const = 0;
    virtual bool isFinished() const = 0;
    // Ends the calling thread's run of replayOneLine calls before the end of the data, so that
    // any thread may read the next lines; does nothing on a thread that does not read.
    virtual void endRun() = 0;
};

// Builds the replay from the builder's record (see murvex::Replay::Builder::build).
std::unique_ptr<InternalReplay> createInternalReplay(ReplayBuilderData &data);

} // namespace recording

#endif
