#!/usr/bin/python3
"""Generates odometry::Parameters, its reader and the command-line options from the definitions.

Inputs: src/codegen/parameter_definitions, src/codegen/command_line_options and the salt line of
src/parameters/key_digest.hpp. Outputs (in --output-dir):
  parameters.hpp            the structure with its defaults (no key text)
  parameters_reader.cpp     Parameters::parse and the digest tables (key text only for
                            "parameterSets", "none" and the deprecated keys)
  parameter_values.cpp      key names and value texts of a structure, for tools and tests only
  command_line_options.hpp  CommandLineOptions and the option table
  command_line_options.cpp  the option table (names for the help text) and the digest reader
Every file is written only when its content changes, so an unchanged definition list rebuilds nothing.
"""

import argparse
import hashlib
import os
import re
import shlex
import sys

GROUPS = [("odometry", "OdometryGroup"), ("tracker", "TrackerGroup"), ("slam", "SlamGroup")]
SCALAR_TYPES = {"bool": "bool", "int": "int", "unsigned": "unsigned", "float": "float",
                "double": "double", "string": "std::string", "enum": "int"}
LIST_TYPES = {"ints": "int", "doubles": "double", "strings": "std::string"}
INT32_MIN, INT32_MAX, UINT32_MAX = -2**31, 2**31 - 1, 2**32 - 1
NAME_RE = re.compile(r"^[A-Za-z][A-Za-z0-9]*$")
ENUM_VALUE_RE = re.compile(r"^[A-Z][A-Z0-9_]*$")
SET_NAME_RE = re.compile(r"^[a-z0-9][a-z0-9-]*$")


class DefinitionError(Exception):
    pass


def fail(where, message):
    raise DefinitionError(f"{where}: {message}")


def read_salt(header_path):
    with open(header_path, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r'kKeySalt\s*=\s*"([A-Za-z0-9]{17})"', text)
    if not match:
        raise DefinitionError(f"{header_path}: no 17-character kKeySalt found")
    return match.group(1)


def digest(salt, text):
    return hashlib.sha256((salt + text).encode("utf-8")).digest()


def cpp_digest(d):
    return "{{" + ", ".join(f"0x{b:02x}" for b in d) + "}}"


def cpp_string(text):
    out = []
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif 32 <= ord(ch) < 127:
            out.append(ch)
        else:
            out.append("\\x%02x" % ord(ch) if ord(ch) < 256 else ch)
    return '"' + "".join(out) + '"'


def tokenize(path):
    """Yields (line number, tokens) for every non-empty line; '#' starts a comment."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            try:
                tokens = shlex.split(line, comments=True, posix=True)
            except ValueError as e:
                fail(f"{path}:{number}", str(e))
            if tokens:
                yield f"{path}:{number}", tokens


# ---------------------------------------------------------------------------------------------
# Values


def parse_scalar(where, kind, text):
    """Returns the C++ literal of a scalar value of `kind`, checking its range."""
    if kind == "bool":
        if text not in ("true", "false"):
            fail(where, f"invalid bool value {text!r}")
        return text
    if kind in ("int", "unsigned"):
        if not re.fullmatch(r"-?[0-9]+", text):
            fail(where, f"invalid {kind} value {text!r}")
        value = int(text)
        low, high = (INT32_MIN, INT32_MAX) if kind == "int" else (0, UINT32_MAX)
        if not low <= value <= high:
            fail(where, f"{kind} value {text} out of range")
        if kind == "unsigned":
            return f"{value}u"
        return str(value) if value != INT32_MIN else "(-2147483647 - 1)"
    if kind in ("float", "double"):
        try:
            value = float(text)
        except ValueError:
            fail(where, f"invalid {kind} value {text!r}")
        if value != value or value in (float("inf"), float("-inf")):
            fail(where, f"{kind} value {text} is not finite")
        if kind == "float":
            if abs(value) > 3.4028234663852886e38:
                fail(where, f"float value {text} out of range")
            return repr(value) + "f"
        return repr(value)
    if kind == "string":
        return cpp_string(text)
    fail(where, f"unknown type {kind}")


def parse_default(where, member):
    kind, text = member["type"], member["default"]
    if kind == "enum":
        if text not in member["values"]:
            fail(where, f"default {text} is not one of the values of {member['name']}")
        return str(member["values"].index(text))
    if kind in LIST_TYPES:
        element = {"ints": "int", "doubles": "double", "strings": "string"}[kind]
        pieces = text.split(",") if text != "" else []
        return "{" + ", ".join(parse_scalar(where, element, p) for p in pieces) + "}"
    return parse_scalar(where, kind, text)


# ---------------------------------------------------------------------------------------------
# Parameter definitions


def read_definitions(path):
    members, deprecated, sets, items = [], [], [], []
    names, group, current_set = {}, None, None
    for where, tokens in tokenize(path):
        head = tokens[0]
        if current_set is not None:
            if head == "end" and len(tokens) == 1:
                current_set = None
                continue
            if len(tokens) != 2:
                fail(where, "a set assignment is KEY VALUE")
            current_set["assignments"].append((where, tokens[0], tokens[1]))
            continue
        if head == "group":
            if len(tokens) != 2 or tokens[1] not in [g for g, _ in GROUPS]:
                fail(where, "group must be odometry, tracker or slam")
            order = [g for g, _ in GROUPS]
            if group is not None and order.index(tokens[1]) <= order.index(group):
                fail(where, "groups must come in the order odometry, tracker, slam, each once")
            group = tokens[1]
            continue
        if head == "set":
            if len(tokens) != 2 or not SET_NAME_RE.match(tokens[1]) or tokens[1] == "none":
                fail(where, "set NAME: lower-case words joined by '-', and not 'none'")
            if any(s["name"] == tokens[1] for s in sets):
                fail(where, f"set {tokens[1]} defined twice")
            current_set = {"name": tokens[1], "assignments": [], "where": where}
            sets.append(current_set)
            continue
        if group is None:
            fail(where, "a member or deprecated key before the first group line")
        if head == "deprecated":
            if len(tokens) != 2 or not NAME_RE.match(tokens[1]):
                fail(where, "deprecated NAME")
            if tokens[1] in names:
                fail(where, f"{tokens[1]} is defined twice")
            names[tokens[1]] = where
            deprecated.append(tokens[1])
            items.append(("deprecated", tokens[1]))
            continue
        kind = head
        if kind not in SCALAR_TYPES and kind not in LIST_TYPES:
            fail(where, f"unknown type {kind}")
        expected_tokens = 4 if kind == "enum" else 3
        if len(tokens) != expected_tokens:
            fail(where, f"expected {expected_tokens} fields for {kind}")
        name = tokens[1]
        if not NAME_RE.match(name) or name in ("none",):
            fail(where, f"invalid key name {name}")
        if name in names:
            fail(where, f"{name} is defined twice (first at {names[name]})")
        names[name] = where
        member = {"type": kind, "name": name, "default": tokens[2], "group": group, "where": where}
        if kind == "enum":
            values = tokens[3].split(",")
            if len(values) < 2 or len(set(values)) != len(values) or not all(ENUM_VALUE_RE.match(v) for v in values):
                fail(where, "enum values: two or more distinct upper-case words")
            member["values"] = values
        member["cpp_default"] = parse_default(where, member)
        members.append(member)
        items.append(("member", member))
    if current_set is not None:
        fail(current_set["where"], "set without end")
    if not members or members[0]["name"] != "parameterSets" or members[0]["type"] != "strings":
        fail(path, "the first member must be the string list parameterSets")
    by_name = {m["name"]: m for m in members}
    for s in sets:
        if not s["assignments"]:
            fail(s["where"], f"set {s['name']} assigns nothing")
        resolved = []
        for where, key, value in s["assignments"]:
            member = by_name.get(key)
            if member is None:
                fail(where, f"set {s['name']} assigns unknown key {key}")
            if member["type"] not in ("bool", "int", "unsigned", "float", "double"):
                fail(where, f"sets assign only bool and numeric members, not {key}")
            resolved.append((member, parse_scalar(where, member["type"], value)))
        s["resolved"] = resolved
    return members, deprecated, sets, items


# ---------------------------------------------------------------------------------------------
# Output: structure header


def member_cpp_type(member):
    if member["type"] in LIST_TYPES:
        return f"std::vector<{LIST_TYPES[member['type']]}>"
    return SCALAR_TYPES[member["type"]]


def generate_header(members):
    out = ["// Generated from src/codegen/parameter_definitions; do not edit.",
           "#ifndef MURVEX_PARAMETERS_PARAMETERS_HPP",
           "#define MURVEX_PARAMETERS_PARAMETERS_HPP",
           "",
           "#include <string>",
           "#include <vector>",
           "",
           "#include <Eigen/Core>",
           "",
           "class ParameterParser;",
           "",
           "namespace odometry {",
           "",
           "// Every tunable setting of the engine, each with its compiled-in default. The members of the three",
           "// groups are the configuration keys (key = member name; enumerations hold the index of their value).",
           "// Built once per engine, filled by parse() and the callers' front ends, then only read.",
           "struct Parameters {",
           "    struct Lidar {",
           "        int model = 0; // code of util::parseLidarModel",
           "        Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();",
           "    };",
           ""]
    for group, type_name in GROUPS:
        out.append(f"    struct {type_name} {{")
        for m in members:
            if m["group"] != group:
                continue
            comment = ""
            if m["type"] == "enum":
                comment = " // " + ", ".join(f"{i} {v}" for i, v in enumerate(m["values"]))
            out.append(f"        {member_cpp_type(m)} {m['name']} = {m['cpp_default']};{comment}")
        out.append("    };")
        out.append("")
    out += ["    // Not configuration keys: set by the calibration reader and the replayer.",
            "    int verbosity = 1;",
            "    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();",
            "    Eigen::Vector3d imuToGnss = Eigen::Vector3d::Zero();",
            "    std::vector<Lidar> lidars;",
            "",
            "    OdometryGroup odometry;",
            "    TrackerGroup tracker;",
            "    SlamGroup slam;",
            "",
            "    // Applies the parameter sets named by \"parameterSets\", then every key the parser holds, each",
            "    // overriding what came before; members that the configuration does not name keep their value.",
            "    // Throws std::invalid_argument for an unknown set name or enumeration value and passes the",
            "    // parser's conversion errors on; the caller then runs checkUnusedParameters.",
            "    void parse(ParameterParser &parser);",
            "};",
            "",
            "} // namespace odometry",
            "",
            "#endif",
            ""]
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------
# Output: reader


def generate_reader(members, deprecated, sets, items, salt):
    out = ["// Generated from src/codegen/parameter_definitions; do not edit.",
           "// Key names, set names and enumeration values appear here only as salted digests.",
           '#include "parameters/parameters.hpp"',
           '#include "parameters/parameter_tables.hpp"',
           "",
           "#include <stdexcept>",
           "",
           '#include "parameters/parameter_parser.hpp"',
           '#include "util/strings.hpp"',
           "",
           "namespace odometry {",
           "namespace {",
           ""]
    out.append(f"const KeyDigest kMemberKeys[{len(members)}] = {{")
    for m in members:
        out.append(f"    {cpp_digest(digest(salt, m['name']))},")
    out.append("};")
    out.append("")
    enum_members = [m for m in members if m["type"] == "enum"]
    enum_values = [v for m in enum_members for v in m["values"]]
    out.append(f"const KeyDigest kEnumValues[{len(enum_values)}] = {{")
    for v in enum_values:
        out.append(f"    {cpp_digest(digest(salt, v))},")
    out.append("};")
    out.append("")
    out.append(f"const KeyDigest kSetNames[{len(sets)}] = {{")
    for s in sets:
        out.append(f"    {cpp_digest(digest(salt, s['name']))},")
    out.append("};")
    out.append("")
    for index, s in enumerate(sets):
        out.append(f"void applySet{index}(Parameters &p) {{")
        for member, literal in s["resolved"]:
            out.append(f"    p.{member['group']}.{member['name']} = {literal};")
        out.append("}")
        out.append("")
    out.append(f"void (*const kSetAssignments[{len(sets)}])(Parameters &) = {{")
    out.append("    " + ", ".join(f"applySet{i}" for i in range(len(sets))) + ",")
    out.append("};")
    out += ["",
            "// The first value whose digest matches the upper-cased text gives the index.",
            "void readEnumeration(ParameterParser &parser, const KeyDigest &key, const KeyDigest *values, int count,",
            "                     int &member) {",
            "    const std::string text = util::toUpperCase(parser.getByDigest<std::string>(key));",
            "    for (int i = 0; i < count; ++i) {",
            "        if (ParameterParser::keyMatches(values[i], text)) {",
            "            member = i;",
            "            return;",
            "        }",
            "    }",
            '    throw std::invalid_argument("Unknown parameter for " + *parser.findDigest(key) + ": " + text);',
            "}",
            "",
            "template <class T> void read(ParameterParser &parser, const KeyDigest &key, T &member) {",
            "    if (parser.hasDigest(key)) member = parser.getByDigest<T>(key);",
            "}",
            "",
            "} // namespace",
            "",
            "void Parameters::parse(ParameterParser &parser) {",
            '    if (parser.has("parameterSets")) {',
            '        for (const std::string &name : parser.get<std::vector<std::string>>("parameterSets")) {',
            '            bool matched = name == "none";',
            f"            for (int i = 0; i < {len(sets)}; ++i) {{",
            "                if (ParameterParser::keyMatches(kSetNames[i], name)) {",
            "                    matched = true;",
            "                    kSetAssignments[i](*this);",
            "                }",
            "            }",
            '            if (!matched) throw std::invalid_argument("Unknown parameter set: " + name);',
            "        }",
            "    }",
            ""]
    enum_offset = 0
    member_index = {m["name"]: i for i, m in enumerate(members)}
    for kind, item in items:
        if kind == "deprecated":
            out.append(f'    parser.warnDeprecated({cpp_string(item)}, "");')
            continue
        m = item
        i = member_index[m["name"]]
        target = f"{m['group']}.{m['name']}"
        if m["type"] == "enum":
            count = len(m["values"])
            out.append(f"    if (parser.hasDigest(kMemberKeys[{i}])) "
                       f"readEnumeration(parser, kMemberKeys[{i}], kEnumValues + {enum_offset}, {count}, {target});")
            enum_offset += count
        else:
            out.append(f"    read(parser, kMemberKeys[{i}], {target});")
    out += ["}",
            "",
            "namespace generated {",
            "",
            "std::vector<KeyDigest> memberKeyDigests() {",
            "    return {std::begin(kMemberKeys), std::end(kMemberKeys)};",
            "}",
            "",
            "std::vector<KeyDigest> parameterSetDigests() {",
            "    return {std::begin(kSetNames), std::end(kSetNames)};",
            "}",
            "",
            "std::vector<KeyDigest> enumerationValueDigests() {",
            "    return {std::begin(kEnumValues), std::end(kEnumValues)};",
            "}",
            "",
            "} // namespace generated",
            "} // namespace odometry",
            ""]
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------
# Output: names and values (tools and tests only)


def generate_values(members, options):
    out = ["// Generated from src/codegen/parameter_definitions and command_line_options; do not edit.",
           "// Holds the key names as text: linked only into tools and tests, never into the engine.",
           '#include "parameters/parameter_values.hpp"',
           "",
           "#include <initializer_list>",
           "#include <sstream>",
           "",
           "namespace odometry {",
           "namespace {",
           "",
           "std::string text(bool value) { return value ? \"true\" : \"false\"; }",
           "std::string text(const std::string &value) { return value; }",
           "template <class T> std::string text(const T &value) {",
           "    std::ostringstream stream;",
           "    stream.precision(9);",
           "    stream << value;",
           "    return stream.str();",
           "}",
           "template <class T> std::string text(const std::vector<T> &values) {",
           "    std::string result;",
           "    for (std::size_t i = 0; i < values.size(); ++i) result += (i ? \",\" : \"\") + text(values[i]);",
           "    return result;",
           "}",
           "std::string enumText(int index, std::initializer_list<const char *> names) {",
           "    if (index < 0 || index >= static_cast<int>(names.size())) return std::to_string(index);",
           "    return names.begin()[index];",
           "}",
           "",
           "} // namespace",
           "",
           "std::vector<ParameterValue> parameterValues(const Parameters &p) {",
           "    return {"]
    for m in members:
        target = f"p.{m['group']}.{m['name']}"
        if m["type"] == "enum":
            names = ", ".join(cpp_string(v) for v in m["values"])
            value = f"enumText({target}, {{{names}}})"
        else:
            value = f"text({target})"
        out.append(f"        {{{cpp_string(m['group'])}, {cpp_string(m['name'])}, {value}}},")
    out += ["    };", "}", "", "} // namespace odometry", "",
            "std::vector<odometry::ParameterValue> commandLineOptionValues(const CommandLineOptions &o) {",
            "    using odometry::text;",
            "    using odometry::enumText;",
            "    return {"]
    for o in options:
        if o["type"] == "enum":
            names = ", ".join(cpp_string(v) for v in o["values"])
            value = f"enumText(o.{o['name']}, {{{names}}})"
        else:
            value = f"text(o.{o['name']})"
        out.append(f"        {{\"option\", {cpp_string(o['name'])}, {value}}},")
    out += ["    };", "}", ""]
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------
# Command-line options


def read_options(path):
    options = []
    for where, tokens in tokenize(path):
        if len(tokens) != 6:
            fail(where, "expected TYPE NAME SHORT INITIAL \"DEFAULT TEXT\" \"HELP\"")
        kind, name, short, initial, default_text, help_text = tokens
        option = {"name": name, "short": "" if short == "-" else short, "default_text": default_text,
                  "help": help_text, "where": where}
        if kind.startswith("enum:"):
            values = kind[len("enum:"):].split(",")
            if len(values) < 2 or not all(ENUM_VALUE_RE.match(v) for v in values):
                fail(where, "enum values: upper-case words")
            option.update(type="enum", values=values)
            if initial not in values:
                fail(where, f"initial value {initial} is not one of the values")
            option["cpp_initial"] = str(values.index(initial))
        elif kind in SCALAR_TYPES or kind == "ints":
            option["type"] = kind
            if kind == "ints":
                option["cpp_initial"] = "{" + ", ".join(parse_scalar(where, "int", v) for v in initial.split(",") if v) + "}"
            else:
                option["cpp_initial"] = parse_scalar(where, kind, initial)
        else:
            fail(where, f"unknown option type {kind}")
        if not NAME_RE.match(name) or (option["short"] and not NAME_RE.match(option["short"])):
            fail(where, "invalid option name")
        options.append(option)
    keys = [k for o in options for k in (o["name"], o["short"]) if k]
    if len(keys) != len(set(keys)):
        fail(path, "an option name or short name is used twice")
    return options


def option_cpp_type(option):
    return {"string": "std::string", "bool": "bool", "int": "int", "float": "float", "double": "double",
            "ints": "std::vector<int>", "enum": "int"}[option["type"]]


def generate_options_header(options):
    out = ["// Generated from src/codegen/command_line_options; do not edit.",
           "#ifndef MURVEX_PARAMETERS_COMMAND_LINE_OPTIONS_HPP",
           "#define MURVEX_PARAMETERS_COMMAND_LINE_OPTIONS_HPP",
           "",
           "#include <string>",
           "#include <vector>",
           "",
           "class ParameterParser;",
           "",
           "// One row of the option table; defaultValue is display text only.",
           "struct CommandLineOption {",
           "    std::string name;",
           "    std::string shortName;",
           "    std::string defaultValue;",
           "    std::string help;",
           "};",
           "",
           f"// The {len(options)} options, in help order.",
           "extern const std::vector<CommandLineOption> commandLineOptions;",
           "",
           "struct CommandLineOptions {"]
    for o in options:
        comment = ""
        if o["type"] == "enum":
            comment = " // " + ", ".join(f"{i} {v}" for i, v in enumerate(o["values"]))
        out.append(f"    {option_cpp_type(o)} {o['name']} = {o['cpp_initial']};{comment}")
    out += ["",
            "    // Sets every member whose option name or short name the parser holds; others stay unchanged.",
            "    // Throws std::invalid_argument for a value that does not convert or an unknown enumeration value.",
            "    void parse(ParameterParser &parser);",
            "};",
            "",
            "#endif",
            ""]
    return "\n".join(out)


def generate_options_source(options, salt):
    out = ["// Generated from src/codegen/command_line_options; do not edit.",
           "// The table holds the option names for the help text; the reader knows them only as digests.",
           '#include "parameters/command_line_options.hpp"',
           "",
           "#include <stdexcept>",
           "",
           '#include "parameters/parameter_parser.hpp"',
           '#include "util/strings.hpp"',
           "",
           "const std::vector<CommandLineOption> commandLineOptions = {"]
    for o in options:
        out.append(f"    {{{cpp_string(o['name'])}, {cpp_string(o['short'])}, {cpp_string(o['default_text'])}, "
                   f"{cpp_string(o['help'])}}},")
    out += ["};", "", "namespace {", ""]
    out.append("const KeyDigest kOptionKeys[] = {")
    for o in options:
        for key in (o["name"], o["short"]):
            if key:
                out.append(f"    {cpp_digest(digest(salt, key))}, // {options.index(o) + 1}")
    out.append("};")
    enum_values = [v for o in options if o["type"] == "enum" for v in o["values"]]
    out.append("")
    out.append("const KeyDigest kOptionValues[] = {")
    for v in enum_values:
        out.append(f"    {cpp_digest(digest(salt, v))},")
    out.append("};")
    out += ["",
            "template <class T> void read(ParameterParser &parser, const KeyDigest &key, T &member) {",
            "    if (parser.hasDigest(key)) member = parser.getByDigest<T>(key);",
            "}",
            "",
            "void readEnumeration(ParameterParser &parser, const KeyDigest &key, const KeyDigest *values, int count,",
            "                     int &member) {",
            "    if (!parser.hasDigest(key)) return;",
            "    const std::string text = util::toUpperCase(parser.getByDigest<std::string>(key));",
            "    for (int i = 0; i < count; ++i) {",
            "        if (ParameterParser::keyMatches(values[i], text)) {",
            "            member = i;",
            "            return;",
            "        }",
            "    }",
            '    throw std::invalid_argument("Unknown parameter for " + *parser.findDigest(key) + ": " + text);',
            "}",
            "",
            "} // namespace",
            "",
            "// The name is read before the short name, so the short name wins when both are given.",
            "void CommandLineOptions::parse(ParameterParser &parser) {"]
    key_index, value_offset = 0, 0
    for o in options:
        for key in (o["name"], o["short"]):
            if not key:
                continue
            if o["type"] == "enum":
                out.append(f"    readEnumeration(parser, kOptionKeys[{key_index}], kOptionValues + {value_offset}, "
                           f"{len(o['values'])}, {o['name']});")
            else:
                out.append(f"    read(parser, kOptionKeys[{key_index}], {o['name']});")
            key_index += 1
        if o["type"] == "enum":
            value_offset += len(o["values"])
    out += ["}", ""]
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------


def write_if_changed(path, content):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--definitions", required=True)
    parser.add_argument("--options", required=True)
    parser.add_argument("--salt-header", required=True)
    parser.add_argument("--output-dir", required=True)
    args = parser.parse_args()
    try:
        salt = read_salt(args.salt_header)
        members, deprecated, sets, items = read_definitions(args.definitions)
        options = read_options(args.options)
    except (DefinitionError, OSError) as e:
        print(f"generate_parameters: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.output_dir, exist_ok=True)
    outputs = {
        "parameters.hpp": generate_header(members),
        "parameters_reader.cpp": generate_reader(members, deprecated, sets, items, salt),
        "parameter_values.cpp": generate_values(members, options),
        "command_line_options.hpp": generate_options_header(options),
        "command_line_options.cpp": generate_options_source(options, salt),
    }
    for name, content in outputs.items():
        write_if_changed(os.path.join(args.output_dir, name), content)
    return 0


if __name__ == "__main__":
    sys.exit(main())
