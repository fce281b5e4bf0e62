#ifndef MURVEX_API_ENGINE_HPP
#define MURVEX_API_ENGINE_HPP

#include <functional>
#include <memory>

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "odometry/control.hpp"

namespace api {

class OutputProcessor;

// Makes the odometry controller; the builder passes odometry::Control::build, tests a fake.
using ControlBuilder = std::function<std::unique_ptr<odometry::Control>(
    const odometry::Parameters &, const odometry::Control::OutputCallback &, OutputProcessor *)>;

// The engine object. Throws std::invalid_argument for settings its components refuse
// (output queue capacities below 1, the controller's own checks).
std::unique_ptr<InternalAPI> createEngine(EngineSetup setup, const ControlBuilder &buildControl);

// The engine with the real odometry, as Vio::Builder::build makes it (defined with it).
std::unique_ptr<InternalAPI> buildEngine(const murvex::Vio::Builder &builder);

} // namespace api

#endif
