/*
 * Builds engine configuration text from a Python dictionary, one "key: value" line per item.
 * Neither keys nor values are quoted, so keys that are not plain names and values containing line
 * breaks are refused.
 */
#include "wrappers/oak/python/configuration_yaml.hpp"

#include <algorithm>
#include <stdexcept>

namespace python {
namespace {

bool isPlainNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void appendLine(std::string &text, const std::string &key, const std::string &value) {
    // An empty key is refused as well as one with any character outside letters, digits and
    // underscore. For example, "a: b" would end the key early and start another.
    if (key.empty() || !std::all_of(key.begin(), key.end(), isPlainNameCharacter)) {
        throw std::invalid_argument("configuration key `" + key +
                                    "` is not a plain name (letters, digits and underscores only)");
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("configuration value of `" + key + "` contains a line break");
    }
    text += key;
    text += ": ";
    text += value;
    text += '\n';
}

} // namespace

std::string configurationYaml(const pybind11::dict &configuration) {
    std::string text;
    for (const auto &item : configuration) {
        // The string caster takes `str` (as UTF-8) and `bytes` (as they are), nothing else.
        const auto key = item.first.cast<std::string>();
        // The value text is Python's str() of the value, so 3 gives "3" and True gives "True".
        const auto value = pybind11::str(item.second).cast<std::string>();
        appendLine(text, key, value);
    }
    return text;
}

} // namespace python
