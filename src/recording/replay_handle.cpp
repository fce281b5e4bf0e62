#include "recording/replay_handle.hpp"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "recording/replay_impl.hpp"

namespace recording {

ReplayHandle::ReplayHandle(std::shared_ptr<InternalReplayImpl> replay) : replay(std::move(replay)) {}

ReplayHandle::~ReplayHandle() {
    if (!replay->shutDownWaitsForThisThread()) {
        // The callbacks of the engine's last outputs may still call this handle meanwhile.
        replay->shutDown();
        return;
    }
    // The release would wait for this very thread (the callback that destroys the replay, or the
    // replay thread): a thread of its own waits for it instead.
    replay->abandon();
    auto *kept = new std::shared_ptr<InternalReplayImpl>(std::move(replay));
    try {
        std::thread([kept] { delete kept; }).detach();
    } catch (const std::system_error &e) {
        // Without that thread the replay is left as it is: releasing it here would never return.
        std::fprintf(stderr, "Murvex ERROR: a replay destroyed inside its own callback is kept: %s\n", e.what());
    }
}

void ReplayHandle::startReplay() { hold()->startReplay(); }
void ReplayHandle::runReplay() { hold()->runReplay(); }
bool ReplayHandle::replayOneLine() { return hold()->replayOneLine(); }
void ReplayHandle::setPlaybackSpeed(double speed) { hold()->setPlaybackSpeed(speed); }
void ReplayHandle::setDryRun(bool dryRun) { hold()->setDryRun(dryRun); }
void ReplayHandle::setOutputCallback(OutputCallback callback) { hold()->setOutputCallback(std::move(callback)); }
void ReplayHandle::setExtendedOutputCallback(ExtendedOutputCallback callback) {
    hold()->setExtendedOutputCallback(std::move(callback));
}
void ReplayHandle::close() { hold()->close(); }
void ReplayHandle::setLineFilter(LineFilter filter) { hold()->setLineFilter(std::move(filter)); }
void ReplayHandle::setLineCallback(LineCallback callback) { hold()->setLineCallback(std::move(callback)); }
void ReplayHandle::setVisualizationEnabled(bool enabled) { hold()->setVisualizationEnabled(enabled); }
void ReplayHandle::connectDebugApi(odometry::DebugAPI &debugApi) { hold()->connectDebugApi(debugApi); }
bool ReplayHandle::toggleInputFilter(int kind) { return hold()->toggleInputFilter(kind); }
std::shared_ptr<CommandLineParameters> ReplayHandle::getParameters() const { return hold()->getParameters(); }
api::InternalAPI *ReplayHandle::getVio() const { return hold()->getVio(); }
bool ReplayHandle::isFinished() const { return hold()->isFinished(); }
void ReplayHandle::endRun() { hold()->endRun(); }

} // namespace recording
