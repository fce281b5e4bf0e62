/*
 * Builds the replay from the builder's fields, first filling in api::buildEngine as the engine
 * factory when none was set.
 */
#include "api/engine.hpp"
#include "recording/internal_replay.hpp"

namespace murvex {

std::unique_ptr<Replay> Replay::Builder::build() {
    auto &fields = dynamic_cast<recording::ReplayBuilderData &>(*data);
    if (!fields.buildEngine) {
        fields.buildEngine = [](Vio::Builder &vioBuilder) { return api::buildEngine(vioBuilder); };
    }
    return recording::createInternalReplay(fields);
}

} // namespace murvex
