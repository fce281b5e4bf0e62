// murvex-config: reads a configuration the way the replay front end does and reports it.
//
//   murvex-config [-yaml=FILE] [-key=value ...]
//
// The optional YAML file is read first, then ../data/cmd.json (options only), then the arguments,
// each overriding the previous ones key by key. On success it lists the arguments with the values
// they produced and every setting that differs from its default; on a configuration error it
// prints the message and exits with 1. -h or -help prints the supported arguments.

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_values.hpp"

namespace {

struct Arguments {
    std::string yamlPath;
    bool hasYaml = false;
    std::vector<char *> forwarded; // argv without the -yaml argument, argv[0] first
};

// The key of a "-key=value" argument: leading dashes dropped, text before the first '='.
std::string argumentKey(const char *argument) {
    std::string text(argument);
    const std::size_t start = text.find_first_not_of('-');
    if (start == std::string::npos || start == 0) return "";
    text = text.substr(start);
    return text.substr(0, text.find('='));
}

Arguments splitArguments(int argc, char **argv) {
    Arguments arguments;
    arguments.forwarded.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string text(argv[i]);
        if (argumentKey(argv[i]) == "yaml" && !arguments.hasYaml) {
            const std::size_t equals = text.find('=');
            arguments.yamlPath = equals == std::string::npos ? "" : text.substr(equals + 1);
            arguments.hasYaml = true;
        } else {
            arguments.forwarded.push_back(argv[i]);
        }
    }
    return arguments;
}

void readYaml(const std::string &path, odometry::Parameters &parameters) {
    std::ifstream file(path);
    if (!file.is_open()) throw std::runtime_error("Could not open the YAML configuration file: " + path);
    ParameterParser parser;
    parser.parseYaml(file, path);
    parameters.parse(parser);
    parser.checkUnusedParameters();
}

std::vector<odometry::ParameterValue> allValues(const odometry::Parameters &parameters,
                                                const CommandLineOptions &options) {
    std::vector<odometry::ParameterValue> values = odometry::parameterValues(parameters);
    for (auto &value : commandLineOptionValues(options)) values.push_back(value);
    return values;
}

void report(const Arguments &arguments, const CommandLineParameters &bundle) {
    const auto values = allValues(bundle.parameters, bundle.options);
    const auto defaultValues = allValues(odometry::Parameters(), CommandLineOptions());

    std::map<std::string, std::string> byKey;
    for (const auto &value : values) byKey[value.key] = value.group + "." + value.key + " = " + value.value;
    for (const CommandLineOption &option : commandLineOptions) {
        if (!option.shortName.empty()) byKey[option.shortName] = byKey[option.name];
    }

    if (arguments.hasYaml) std::printf("YAML configuration: %s\n", arguments.yamlPath.c_str());
    std::printf("Arguments:%s\n", arguments.forwarded.size() > 1 ? "" : " none");
    for (std::size_t i = 1; i < arguments.forwarded.size(); ++i) {
        const std::string key = argumentKey(arguments.forwarded[i]);
        const auto found = byKey.find(key);
        // A key that no table names was read anyway (a deprecated key): its value is ignored.
        const std::string result = found == byKey.end() ? "(deprecated, ignored)" : found->second;
        std::printf("  -%s: %s\n", key.c_str(), result.c_str());
    }

    std::vector<std::string> changed;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].value != defaultValues[i].value) {
            changed.push_back(values[i].group + "." + values[i].key + " = " + values[i].value + " (default " +
                              defaultValues[i].value + ")");
        }
    }
    std::printf("Settings changed from their defaults: %zu\n", changed.size());
    for (const std::string &line : changed) std::printf("  %s\n", line.c_str());
}

} // namespace

int main(int argc, char **argv) {
    try {
        Arguments arguments = splitArguments(argc, argv);
        // Built without arguments first, so that the YAML file comes before the command line.
        auto bundle = std::make_shared<CommandLineParameters>(0, nullptr, true);
        if (arguments.hasYaml) readYaml(arguments.yamlPath, bundle->parameters);
        bundle->parseArguments(static_cast<int>(arguments.forwarded.size()), arguments.forwarded.data(), true);
        if (bundle->options.openvx) throw std::runtime_error("Compiled without OpenVX support.");
        report(arguments, *bundle);
        return 0;
    } catch (const HelpRequested &) {
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "murvex-config: configuration error: %s\n", e.what());
        return 1;
    }
}
