#ifndef MURVEX_ODOMETRY_CONTROL_FACTORY_HPP
#define MURVEX_ODOMETRY_CONTROL_FACTORY_HPP

#include <functional>
#include <memory>

#include "odometry/control.hpp"

namespace odometry {

// How the controller makes its back end and rebuilds it on reset; Control::build uses
// BackEnd::build and BackEnd::rebuild, tests give stand-ins.
struct BackEndFactory {
    std::function<std::unique_ptr<BackEnd>(const Parameters &, api::OutputProcessor *)> build;
    std::function<std::unique_ptr<BackEnd>(const Parameters &, std::unique_ptr<BackEnd>)> rebuild;
};

std::unique_ptr<Control> buildControl(const Parameters &parameters, const Control::OutputCallback &outputCallback,
    api::OutputProcessor *outputProcessor, BackEndFactory backEndFactory);

} // namespace odometry

#endif
