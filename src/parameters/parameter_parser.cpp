/*
 * Collects name-value pairs from the command line, a JSON object or a YAML mapping, and converts
 * them on demand to the requested type. Argument and JSON values are kept as text and converted by
 * the TextType rules, while YAML values stay nodes and are converted by yaml-cpp. Every stored
 * name is also registered under its digest, so callers can look values up by digest. Each get
 * marks its key as read, and checkUnusedParameters then rejects any key that nothing read.
 */
#include "parameters/parameter_parser.hpp"

#include <cmath>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "util/logging.hpp"
#include "util/strings.hpp"

namespace {

// This name is never stored: given bare or as "true" it lets later set calls overwrite earlier
// values, and any other value is stored like an ordinary key.
const char *const kAllowDuplicates = "allowDuplicateParameters";

template <class T> struct TextType;

// A number must take the whole text; blanks may stand on either side, as std::stoi and std::stof
// skip those in front: "12abc", "7.9" or "1e300" are no integers.
void requireWhole(const std::string &text, std::size_t used) {
    // With "12 " the rest after used is blank and passes; with "12abc" used is 2 and "abc" throws.
    if (text.find_first_not_of(" \t\n\v\f\r", used) != std::string::npos) {
        throw std::invalid_argument("trailing characters");
    }
}

int wholeInteger(const std::string &text) {
    std::size_t used = 0;
    // std::stoi throws std::invalid_argument or std::out_of_range, both std::logic_error, which
    // convertText catches and rewords.
    const int value = std::stoi(text, &used);
    requireWhole(text, used);
    return value;
}

// Finite, read as std::stof and std::stod read (hexadecimal "0x1p0" included): no setting
// gives infinity or NaN a meaning.
template <class T> T finiteNumber(const std::string &text) {
    std::size_t used = 0;
    // Only std::stof or std::stod is chosen at compile time here, so "1e300" overflows float and
    // throws, while as a double it is accepted.
    const T value = std::is_same_v<T, float> ? std::stof(text, &used) : std::stod(text, &used);
    requireWhole(text, used);
    if (!std::isfinite(value)) throw std::invalid_argument("not finite");
    return value;
}

template <> struct TextType<int> {
    static constexpr const char *word = "integer";
    static int convert(const std::string &text) { return wholeInteger(text); }
};
template <> struct TextType<unsigned int> {
    static constexpr const char *word = "unsigned";
    // Read as a signed 32-bit integer: "-1" gives 4294967295.
    static unsigned int convert(const std::string &text) { return static_cast<unsigned int>(wholeInteger(text)); }
};
template <> struct TextType<float> {
    static constexpr const char *word = "float";
    static float convert(const std::string &text) { return finiteNumber<float>(text); }
};
template <> struct TextType<double> {
    static constexpr const char *word = "double";
    static double convert(const std::string &text) { return finiteNumber<double>(text); }
};
template <> struct TextType<std::string> {
    static constexpr const char *word = "string";
    static std::string convert(const std::string &text) { return text; }
};
template <> struct TextType<bool> {
    static constexpr const char *word = "boolean";
    static bool convert(const std::string &text) {
        // Empty text is a bare flag such as "-verbose" and reads as true; spellings like "1" or
        // "yes" throw.
        if (text.empty() || text == "true") return true;
        if (text == "false") return false;
        throw std::invalid_argument("not a boolean");
    }
};

template <class T> struct IsVector : std::false_type {};
template <class E> struct IsVector<std::vector<E>> : std::true_type {};

// Any logic_error from the conversion is rethrown with the key and the whole text, e.g. "invalid
// integer value for x: 7.9"; for a vector the element word and the full comma list appear.
template <class T> T convertText(const std::string &name, const std::string &text) {
    try {
        if constexpr (IsVector<T>::value) {
            using E = typename T::value_type;
            return splitAndConvert<E>(text, ',', &TextType<E>::convert);
        } else {
            return TextType<T>::convert(text);
        }
    } catch (const std::logic_error &) {
        if constexpr (IsVector<T>::value) {
            using E = typename T::value_type;
            // Vector words name the element type: "int", "double", "string".
            const char *word = std::is_same_v<E, int> ? "int" : TextType<E>::word;
            throw std::invalid_argument(
                std::string("invalid ") + word + " value for std::vector<" + name + ">: " + text);
        } else {
            throw std::invalid_argument(std::string("invalid ") + TextType<T>::word + " value for " + name + ": " + text);
        }
    }
}

// YAML values are converted by yaml-cpp; non-finite floats are then rejected by hand, because
// yaml-cpp reads .inf and .nan as valid numbers.
template <class T> T convertNode(const std::string &name, const YAML::Node &node) {
    if constexpr (IsVector<T>::value) {
        T values;
        try {
            values = node.as<T>();
        } catch (const YAML::Exception &) {
            // A map, or a sequence with a bad element, throws here in turn: that error is the
            // one the caller sees.
            throw std::invalid_argument(
                "Failed to parse node `" + node.as<std::string>() + "` as vector. Are square brackets missing?");
        }
        if constexpr (std::is_floating_point_v<typename T::value_type>) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (!std::isfinite(values[i])) {
                    throw std::invalid_argument(std::string("invalid ") + TextType<typename T::value_type>::word +
                                                " value for std::vector<" + name + ">: " + node[i].Scalar());
                }
            }
        }
        return values;
    } else {
        // A failed scalar conversion throws yaml-cpp's own exception, which is not reworded here.
        const T value = node.as<T>();
        if constexpr (std::is_floating_point_v<T>) {
            // YAML's .inf and .nan: no setting gives them a meaning.
            if (!std::isfinite(value)) {
                throw std::invalid_argument(std::string("invalid ") + TextType<T>::word + " value for " + name + ": " +
                                            node.Scalar());
            }
        }
        return value;
    }
}

} // namespace

struct ParameterParser::State {
    // Top-level YAML pairs; a repeated key or a later parseYaml replaces the node.
    std::map<std::string, YAML::Node> root;
    // Maps each registered digest back to its name.
    std::unordered_map<KeyDigest, std::string, KeyDigestHash> keysByDigest;
    std::map<std::string, std::string> values;
    // Names returned by get or marked by warnDeprecated; only these escape checkUnusedParameters.
    std::set<std::string> readKeys;
    bool allowDuplicates = false;
};

ParameterParser::ParameterParser() : state(std::make_unique<State>()) { state->keysByDigest.max_load_factor(1.0f); }

ParameterParser::~ParameterParser() = default;

void ParameterParser::parseArguments(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Any number of leading dashes is stripped, so "-a=1" and "--a=1" both set a; a word with
        // no dash, or one made only of dashes, throws.
        const std::size_t start = argument.find_first_not_of('-');
        if (start == 0 || start == std::string::npos) throw std::runtime_error("invalid parameter " + argument);
        const std::string rest = argument.substr(start);
        // Split at the first '=', so "-a=b=c" gives the value "b=c"; no '=' gives an empty value.
        const std::size_t equals = rest.find('=');
        if (equals == std::string::npos) {
            set(rest, "");
        } else {
            set(rest.substr(0, equals), rest.substr(equals + 1));
        }
    }
}

void ParameterParser::parseJson(std::istream &stream) {
    nlohmann::json document;
    stream >> document;
    // A JSON null document adds nothing.
    if (document.is_null()) return;
    if (!document.is_object()) {
        throw std::invalid_argument("JSON configuration must be an object of string values, got " +
                                    std::string(document.type_name()));
    }
    // Check every member before storing any, so that a bad one stores nothing.
    for (const auto &member : document.items()) {
        if (!member.value().is_string()) {
            throw std::invalid_argument("JSON configuration value of `" + member.key() + "` must be a string, got " +
                                        std::string(member.value().type_name()));
        }
    }
    for (const auto &member : document.items()) set(member.key(), member.value().get<std::string>());
}

void ParameterParser::parseYaml(std::istream &stream, const std::string &source) {
    // Empty input, or a single null document, adds nothing.
    const std::vector<YAML::Node> documents = YAML::LoadAll(stream);
    // A later document would otherwise be dropped without a word.
    if (documents.size() > 1) {
        throw std::invalid_argument(source + " holds " + std::to_string(documents.size()) +
                                    " YAML documents; the configuration is one mapping of keys to values");
    }
    if (documents.empty() || documents.front().IsNull()) return;
    const YAML::Node &document = documents.front();
    if (!document.IsMap()) {
        throw std::invalid_argument(source + " is not a YAML mapping of keys to values");
    }
    for (const auto &pair : document) {
        const std::string key = pair.first.as<std::string>();
        // YAML keys bypass set, so they never hit the duplicate check; a repeated key replaces the
        // node stored earlier.
        state->root[key] = pair.second;
        registerKey(key);
    }
}

void ParameterParser::set(const std::string &name, const std::string &value) {
    if (name == kAllowDuplicates && (value.empty() || value == "true")) {
        state->allowDuplicates = true;
        return;
    }
    // A duplicate is rejected across all set sources together, e.g. the same name given both in
    // JSON and in arguments, unless duplicates were allowed first.
    if (!state->allowDuplicates && state->values.count(name)) {
        throw std::invalid_argument("Got parameter `-" + name + "` multiple times.");
    }
    state->values[name] = value;
    registerKey(name);
}

bool ParameterParser::has(const std::string &name) const {
    return state->values.count(name) > 0 || state->root.count(name) > 0;
}

// The key is marked read before conversion, so a value that fails to convert still counts as read.
template <class T> T ParameterParser::get(const std::string &name) {
    const auto text = state->values.find(name);
    if (text != state->values.end()) {
        state->readKeys.insert(name);
        return convertText<T>(name, text->second);
    }
    const auto node = state->root.find(name);
    if (node == state->root.end()) throw std::runtime_error("key " + name + " not found");
    state->readKeys.insert(name);
    return convertNode<T>(name, node->second);
}

KeyDigest ParameterParser::hashKey(const std::string &text) { return computeKeyDigest(text); }

// A name always gives the same digest, so registering it again only rewrites the same entry.
void ParameterParser::registerKey(const std::string &name) { state->keysByDigest[hashKey(name)] = name; }

const std::string *ParameterParser::findDigest(const KeyDigest &digest) const {
    const auto it = state->keysByDigest.find(digest);
    return it == state->keysByDigest.end() ? nullptr : &it->second;
}

// Only names that came through set or parseYaml have a digest here.
bool ParameterParser::hasDigest(const KeyDigest &digest) const {
    const std::string *name = findDigest(digest);
    return name && has(*name);
}

template <class T> T ParameterParser::getByDigest(const KeyDigest &digest) {
    const std::string *name = findDigest(digest);
    // A digest that was never registered fails this assertion.
    MURVEX_ASSERT(name, "x:parameter digest");
    return get<T>(*name);
}

bool ParameterParser::keyMatches(const KeyDigest &digest, const std::string &text) { return hashKey(text) == digest; }

void ParameterParser::warnDeprecated(const std::string &name, const std::string &note) {
    if (!has(name)) return;
    util::warn("the '%s' parameter is deprecated%s%s", name.c_str(), note.empty() ? "" : ": ", note.c_str());
    // Marking it read keeps a deprecated key that is present from being rejected as unused.
    state->readKeys.insert(name);
}

// The set merges both sources, so a name in both is listed once, in sorted order.
std::set<std::string> ParameterParser::unreadKeys() const {
    std::set<std::string> unread;
    for (const auto &entry : state->values) {
        if (!state->readKeys.count(entry.first)) unread.insert(entry.first);
    }
    for (const auto &entry : state->root) {
        if (!state->readKeys.count(entry.first)) unread.insert(entry.first);
    }
    return unread;
}

void ParameterParser::checkUnusedParameters() const {
    const std::set<std::string> unread = unreadKeys();
    if (unread.empty()) return;
    // Example: unread keys b and a give "invalid parameter(s): a b".
    std::string message = "invalid parameter(s):";
    for (const std::string &name : unread) message += " " + name;
    throw std::runtime_error(message);
}

// Only these types are instantiated here, so get and getByDigest link for these and no others.
#define MURVEX_INSTANTIATE_GET(T)                                                                  \
    template T ParameterParser::get<T>(const std::string &);                                       \
    template T ParameterParser::getByDigest<T>(const KeyDigest &);

MURVEX_INSTANTIATE_GET(int)
MURVEX_INSTANTIATE_GET(unsigned int)
MURVEX_INSTANTIATE_GET(float)
MURVEX_INSTANTIATE_GET(double)
MURVEX_INSTANTIATE_GET(bool)
MURVEX_INSTANTIATE_GET(std::string)
MURVEX_INSTANTIATE_GET(std::vector<int>)
MURVEX_INSTANTIATE_GET(std::vector<double>)
MURVEX_INSTANTIATE_GET(std::vector<std::string>)
