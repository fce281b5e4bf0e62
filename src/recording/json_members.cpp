/*
 * Typed reads of the members of one parsed data.jsonl line: each read checks the value's kind and
 * returns it, or a reference into it, so member, object and array can walk nested values. Any
 * mismatch goes to fail, which throws std::runtime_error quoting the line.
 */
#include "recording/json_members.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace recording {
namespace {

// Cap on how much of the line goes into an error message; longer lines are cut and end with "...".
constexpr std::size_t kQuotedLineLength = 200;

} // namespace

// The member's path text is joined only here, so reads that succeed build no strings.
void JsonMembers::fail(const MemberPath &member, const std::string &expected) const {
    std::string quoted = lineText.substr(0, kQuotedLineLength);
    if (lineText.size() > kQuotedLineLength) quoted += "...";
    throw std::runtime_error("Invalid data.jsonl line " + std::to_string(lineNumber) + ": `" + member.text() + "` must be " +
                             expected + ": " + quoted);
}

const nlohmann::json &JsonMembers::member(const json &object, const char *key, const MemberPath &path) const {
    const auto it = object.find(key);
    // fail never returns, so the end iterator is never dereferenced.
    if (it == object.end()) fail(path, "present");
    return *it;
}

double JsonMembers::number(const json &value, const MemberPath &path) const {
    if (!value.is_number()) fail(path, "a number");
    return value.get<double>();
}

int JsonMembers::integer(const json &value, const MemberPath &path) const {
    double number;
    // Both signed and unsigned JSON integers land here, and each kind gets its own range check
    // against int.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) fail(path, "an integer in range");
            return static_cast<int>(u);
        }
        const auto i = value.get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
            fail(path, "an integer in range");
        }
        return static_cast<int>(i);
    }
    if (!value.is_number_float()) fail(path, "an integer");
    number = value.get<double>();
    // The negated comparison makes NaN fail too; 3.0 gives 3, while 3.5 or 3e10 fail.
    if (!(std::trunc(number) == number) || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max()) {
        fail(path, "an integer");
    }
    return static_cast<int>(number);
}

bool JsonMembers::boolean(const json &value, const MemberPath &path) const {
    if (!value.is_boolean()) fail(path, "a boolean");
    return value.get<bool>();
}

const std::string &JsonMembers::string(const json &value, const MemberPath &path) const {
    if (!value.is_string()) fail(path, "a string");
    // The reference points into value, so it is valid only while the parsed line lives.
    return value.get_ref<const std::string &>();
}

const nlohmann::json &JsonMembers::array(const json &value, const MemberPath &path, std::size_t minimumSize) const {
    if (!value.is_array()) fail(path, "an array");
    // With minimumSize 3, [1,2] fails as "an array of at least 3 elements"; the default 0 accepts
    // any array.
    if (value.size() < minimumSize) fail(path, "an array of at least " + std::to_string(minimumSize) + " elements");
    return value;
}

const nlohmann::json &JsonMembers::object(const json &value, const MemberPath &path) const {
    if (!value.is_object()) fail(path, "an object");
    return value;
}

} // namespace recording
