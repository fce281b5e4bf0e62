#ifndef MURVEX_PARAMETERS_COMMAND_LINE_PARAMETERS_HPP
#define MURVEX_PARAMETERS_COMMAND_LINE_PARAMETERS_HPP

#include <exception>
#include <string>
#include <vector>

#include "api/camera_calibration.hpp"
#include "parameters/command_line_options.hpp"
#include "parameters/parameters.hpp"

// Options file read before the arguments, relative to the working directory. It may hold only
// option names and short names (JSON object of strings); a missing file is skipped silently.
constexpr const char *kCommandJsonPath = "../data/cmd.json";

// Thrown by CommandLineParameters::parseArguments after it printed the help text for -h or -help.
// Library code never ends the process: the command-line program catches this and exits with 0.
class HelpRequested : public std::exception {
public:
    const char *what() const noexcept override;
};

// "Supported arguments", one line per option, then the pointer to the parameter definitions.
std::string commandLineHelpText();

// The parameters, the options and the calibrated cameras of one run; held by shared pointer.
struct CommandLineParameters {
    odometry::Parameters parameters;
    CommandLineOptions options;
    std::vector<api::CameraCalibration> cameras; // filled by the calibration reader

    // Reads kCommandJsonPath (options only), then the arguments (see parseArguments).
    CommandLineParameters(int argc, char **argv, bool parseParameters);

    // argv[0] is the program name. With parseParameters the arguments also fill `parameters`, and
    // every argument must be read by one of the two readers. -h or -help prints the help text to
    // standard output and throws HelpRequested (after the values were read, so bad values still
    // throw their own error first).
    void parseArguments(int argc, char **argv, bool parseParameters);
};

#endif
