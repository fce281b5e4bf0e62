#include "api/builder_data.hpp"
#include "api/engine.hpp"

namespace murvex {

std::unique_ptr<Vio> Vio::Builder::build() {
    auto &fields = dynamic_cast<api::BuilderData &>(*data);
    return api::createEngine(api::prepareEngine(fields), odometry::Control::build);
}

} // namespace murvex
