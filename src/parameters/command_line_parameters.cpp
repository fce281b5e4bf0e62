/*
 * Builds a run's parameters and options, first from an optional JSON options file and then from
 * the command line, and renders the help text. A second parser reads the arguments, so the JSON
 * values and the argument values are checked separately. On -h or -help the help text is printed,
 * and HelpRequested is thrown only after all values were parsed.
 */
#include "parameters/command_line_parameters.hpp"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "parameters/parameter_parser.hpp"
#include "util/files.hpp"

namespace {

constexpr std::size_t kKeyColumnWidth = 25;

} // namespace

const char *HelpRequested::what() const noexcept {
    return "help requested";
}

std::string commandLineHelpText() {
    std::string text = "Supported arguments\n";
    for (const CommandLineOption &option : commandLineOptions) {
        const std::string key = "-" + (option.shortName.empty() ? option.name : option.shortName);
        // Right-aligned in the key column; a longer key is printed whole.
        if (key.size() < kKeyColumnWidth) text += std::string(kKeyColumnWidth - key.size(), ' ');
        text += key + "   " + option.help + " [" + option.defaultValue + "]\n";
    }
    text += "\n ... or any of the values in codegen/parameter_definitions\n";
    text += " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n";
    text += "\n";
    return text;
}

CommandLineParameters::CommandLineParameters(int argc, char **argv, bool parseParameters) {
    std::string text;
    std::string problem;
    // An absent file leaves problem empty and is skipped; any problem the reader reports is
    // thrown.
    if (util::readRegularFile(kCommandJsonPath, util::kMaxMetadataFileBytes, text, problem)) {
        std::istringstream file(text);
        ParameterParser parser;
        parser.parseJson(file);
        options.parse(parser);
        // The JSON file is checked against the options only, so a parameter name in it is reported
        // as invalid.
        parser.checkUnusedParameters();
    } else if (!problem.empty()) {
        throw std::runtime_error(problem + ".");
    }
    parseArguments(argc, argv, parseParameters);
}

void CommandLineParameters::parseArguments(int argc, char **argv, bool parseParameters) {
    ParameterParser parser;
    parser.parseArguments(argc, argv);
    // Without parseParameters the unread arguments are never checked, so unknown names pass.
    if (parseParameters) parameters.parse(parser);
    options.parse(parser);
    if (parser.has("h") || parser.has("help")) {
        std::fputs(commandLineHelpText().c_str(), stdout);
        std::fflush(stdout);
        throw HelpRequested();
    }
    if (parseParameters) parser.checkUnusedParameters();
}
