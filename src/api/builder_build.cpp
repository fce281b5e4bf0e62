/*
 * Builder::build turns the builder's stored data into an engine setup and passes it, with
 * odometry::Control::build, to createEngine.
 */
#include "api/builder_data.hpp"
#include "api/engine.hpp"

namespace api {

std::unique_ptr<InternalAPI> buildEngine(const murvex::Vio::Builder &builder) {
    return createEngine(prepareEngine(builderData(builder)), odometry::Control::build);
}

} // namespace api

namespace murvex {

std::unique_ptr<Vio> Vio::Builder::build() { return api::buildEngine(*this); }

} // namespace murvex
