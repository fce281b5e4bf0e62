#ifndef MURVEX_RECORDING_REPLAY_HANDLE_HPP
#define MURVEX_RECORDING_REPLAY_HANDLE_HPP

#include <memory>

#include "recording/internal_replay.hpp"

namespace recording {

class InternalReplayImpl;

// The replay as its owner holds it. Its destruction never waits for the thread it runs on: inside
// one of the replay's callbacks or on its replay thread, the replay is abandoned there and
// released on a thread of its own (murvex::Replay::~Replay). Each call holds the replay until it
// returns, so a run that a callback's destruction ends still returns.
class ReplayHandle final : public InternalReplay {
public:
    explicit ReplayHandle(std::shared_ptr<InternalReplayImpl> replay);
    ~ReplayHandle() override;

    void startReplay() override;
    void runReplay() override;
    bool replayOneLine() override;
    void setPlaybackSpeed(double speed) override;
    void setDryRun(bool dryRun) override;
    void setOutputCallback(OutputCallback callback) override;
    void setExtendedOutputCallback(ExtendedOutputCallback callback) override;
    void close() override;

    void setLineFilter(LineFilter filter) override;
    void setLineCallback(LineCallback callback) override;
    void setVisualizationEnabled(bool enabled) override;
    void connectDebugApi(odometry::DebugAPI &debugApi) override;
    bool toggleInputFilter(int kind) override;
    std::shared_ptr<CommandLineParameters> getParameters() const override;
    api::InternalAPI *getVio() const override;
    bool isFinished() const override;
    void endRun() override;

    InternalReplayImpl &implementation() const { return *replay; }

private:
    std::shared_ptr<InternalReplayImpl> hold() const { return replay; }

    std::shared_ptr<InternalReplayImpl> replay;
};

} // namespace recording

#endif
