#ifndef MURVEX_PARAMETERS_PARAMETER_PARSER_HPP
#define MURVEX_PARAMETERS_PARAMETER_PARSER_HPP

#include <iosfwd>
#include <memory>
#include <set>
#include <string>

#include "parameters/key_digest.hpp"

// Key/value store for one configuration read: fill it from exactly one front end
// (arguments, a JSON object of strings or YAML), read typed values, then call
// checkUnusedParameters, which rejects every key given and never read.
// One thread creates, fills, reads and destroys a parser.
//
// get<T> is instantiated for int, unsigned int, float, double, std::string, bool and
// std::vector of int, double and std::string.
class ParameterParser {
public:
    ParameterParser();
    ~ParameterParser();
    ParameterParser(const ParameterParser &) = delete;
    ParameterParser &operator=(const ParameterParser &) = delete;

    // "-key=value", "--key" (empty value), ...; argv[0] is skipped.
    void parseArguments(int argc, char **argv);
    // One JSON value: null, or an object whose members are all strings.
    void parseJson(std::istream &stream);
    // One YAML document, a mapping (or empty); its top-level pairs override earlier ones key by
    // key. Throws std::invalid_argument naming `source` for more documents or another kind of node.
    void parseYaml(std::istream &stream, const std::string &source = "The YAML configuration");

    void set(const std::string &name, const std::string &value);
    bool has(const std::string &name) const;
    template <class T> T get(const std::string &name);

    static KeyDigest hashKey(const std::string &text);
    void registerKey(const std::string &name);
    // The registered name of a digest, or null.
    const std::string *findDigest(const KeyDigest &digest) const;
    bool hasDigest(const KeyDigest &digest) const;
    // Precondition: hasDigest(digest).
    template <class T> T getByDigest(const KeyDigest &digest);
    static bool keyMatches(const KeyDigest &digest, const std::string &text);

    // Warns and counts the key as read when it was given; its value is ignored.
    void warnDeprecated(const std::string &name, const std::string &note);
    std::set<std::string> unreadKeys() const;
    // Throws std::runtime_error "invalid parameter(s): a b ..." when a key was never read.
    void checkUnusedParameters() const;

private:
    struct State;
    std::unique_ptr<State> state;
};

#endif
