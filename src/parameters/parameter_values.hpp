#ifndef MURVEX_PARAMETERS_PARAMETER_VALUES_HPP
#define MURVEX_PARAMETERS_PARAMETER_VALUES_HPP

#include <string>
#include <vector>

#include "parameters/command_line_options.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

struct ParameterValue {
    std::string group;
    std::string key;
    std::string value; // lists comma-separated, enumerations by value name
};

// Every key of the three groups with its value as text, in structure order. Holds the key names
// as text, so it lives in the murvex_parameter_values library that only tools and tests link.
std::vector<ParameterValue> parameterValues(const Parameters &parameters);

} // namespace odometry

// Every command-line option with its value as text (group "option"), in table order.
std::vector<odometry::ParameterValue> commandLineOptionValues(const CommandLineOptions &options);

#endif
