#include "odometry/back_end.hpp"
#include "odometry/control_factory.hpp"

namespace odometry {

// Kept apart from the controller so that code using stand-in back ends links without the filter
// back end.
std::unique_ptr<Control> Control::build(
    const Parameters &parameters, const OutputCallback &outputCallback, api::OutputProcessor *outputProcessor) {
    return buildControl(parameters, outputCallback, outputProcessor, {&BackEnd::build, &BackEnd::rebuild});
}

} // namespace odometry
