#ifndef MURVEX_RECORDING_JSON_MEMBERS_HPP
#define MURVEX_RECORDING_JSON_MEMBERS_HPP

#include <string>

#include <nlohmann/json.hpp>

namespace recording {

// A member's name for messages: a prefix and a literal, joined only when an error is reported.
class MemberPath {
public:
    MemberPath(const char *name) : prefix(nullptr), name(name) {}
    MemberPath(const std::string &prefix, const char *name) : prefix(&prefix), name(name) {}
    MemberPath(const std::string &path) : prefix(&path), name("") {}
    std::string text() const { return prefix ? *prefix + name : std::string(name); }

private:
    const std::string *prefix;
    const char *name;
};

// Typed reads of the members of one data.jsonl line. A member of the wrong type, or an array
// shorter than what is read, throws std::runtime_error naming the member and the line; nothing
// is read past a value.
class JsonMembers {
public:
    using json = nlohmann::json;

    JsonMembers(const std::string &lineText, long lineNumber) : lineText(lineText), lineNumber(lineNumber) {}

    [[noreturn]] void fail(const MemberPath &member, const std::string &expected) const;

    // Member `key` of object `object` (required), by type.
    const json &member(const json &object, const char *key, const MemberPath &path) const;
    double number(const json &value, const MemberPath &path) const;
    // Integers, and floating values that hold an integer; within the range of int.
    int integer(const json &value, const MemberPath &path) const;
    bool boolean(const json &value, const MemberPath &path) const;
    const std::string &string(const json &value, const MemberPath &path) const;
    const json &array(const json &value, const MemberPath &path, std::size_t minimumSize = 0) const;
    const json &object(const json &value, const MemberPath &path) const;

    // Present and not null.
    static bool has(const json &object, const char *key) {
        const auto it = object.find(key);
        return it != object.end() && !it->is_null();
    }

private:
    const std::string &lineText;
    long lineNumber;
};

} // namespace recording

#endif
