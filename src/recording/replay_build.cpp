#include "api/builder_data.hpp"
#include "api/engine.hpp"
#include "recording/internal_replay.hpp"

namespace murvex {

std::unique_ptr<Replay> Replay::Builder::build() {
    auto &fields = dynamic_cast<recording::ReplayBuilderData &>(*data);
    if (!fields.buildEngine) {
        fields.buildEngine = [](Vio::Builder &vioBuilder) {
            auto &engineFields = dynamic_cast<api::BuilderData &>(*vioBuilder.getData());
            return api::createEngine(api::prepareEngine(engineFields), odometry::Control::build);
        };
    }
    return recording::createInternalReplay(fields);
}

} // namespace murvex
