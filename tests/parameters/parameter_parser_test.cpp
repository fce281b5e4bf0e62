/*
 * Tests ParameterParser through its public calls: command-line arguments, YAML and JSON streams
 * and direct `set` calls all feed one key-value store, and typed `get` reads convert the stored
 * value and mark its key as read. `checkUnusedParameters` reports every key never read, so several
 * tests read all their keys and then expect it not to throw. Small helpers turn a string into a
 * stream or an argv array, and `messageOf` captures an exception's text so exact messages can be
 * compared. Digest lookups and deprecation warnings are checked against the same store.
 */
#include "parameters/parameter_parser.hpp"

#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace {

using testing::HasSubstr;

// Builds argv as `main` would receive it, with a program name prepended so the first real argument
// sits at index 1. The pointers refer into the by-value `args` copy, which stays alive until
// `parseArguments` returns.
void parseArgs(ParameterParser &parser, std::vector<std::string> args) {
    args.insert(args.begin(), "program");
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    parser.parseArguments(static_cast<int>(argv.size()), argv.data());
}

void parseYaml(ParameterParser &parser, const std::string &text) {
    std::istringstream stream(text);
    parser.parseYaml(stream);
}

void parseJson(ParameterParser &parser, const std::string &text) {
    std::istringstream stream(text);
    parser.parseJson(stream);
}

// Runs `f` and returns the `what()` text of an exception of type E. Any other exception type
// propagates and fails the test, and a normal return yields a marker string that no expected
// message equals.
template <class E, class F> std::string messageOf(F &&f) {
    try {
        f();
    } catch (const E &e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(ParameterParser, CommandLineArguments) {
    ParameterParser parser;
    // One to three leading dashes are stripped, and only the first '=' splits key from value, so
    // "---c=x=y" gives c = "x=y". With no '=' the value is empty, and "-=5" stores the empty key.
    parseArgs(parser, {"-a=1", "--b", "---c=x=y", "-=5"});
    EXPECT_EQ(parser.get<std::string>("a"), "1");
    EXPECT_EQ(parser.get<std::string>("b"), "");
    EXPECT_EQ(parser.get<std::string>("c"), "x=y");
    EXPECT_EQ(parser.get<int>(""), 5);
    // Refused forms are a missing leading dash or dashes with nothing after them, and the message
    // repeats the argument verbatim.
    for (const std::string bad : {"a=1", "-", "---"}) {
        ParameterParser other;
        EXPECT_EQ(messageOf<std::runtime_error>([&] { parseArgs(other, {bad}); }), "invalid parameter " + bad);
    }
}

TEST(ParameterParser, BadArgumentKeepsEarlierOnes) {
    ParameterParser parser;
    // Parsing throws at "b", but "-a=1" was already stored, so arguments are not applied
    // all-or-nothing.
    EXPECT_THROW(parseArgs(parser, {"-a=1", "b"}), std::runtime_error);
    EXPECT_EQ(parser.get<int>("a"), 1);
}

TEST(ParameterParser, DuplicateKeys) {
    ParameterParser parser;
    // The message shows the key with a single dash whatever number of dashes was given, and the
    // first value stays.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parseArgs(parser, {"--a=1", "--a=2"}); }),
              "Got parameter `-a` multiple times.");
    EXPECT_EQ(parser.get<int>("a"), 1);

    // The flag switches duplicates to last-wins, with or without "=true". It is consumed as a
    // setting rather than stored, so `has` is false and nothing is left unread.
    for (const std::string allow : {"-allowDuplicateParameters", "-allowDuplicateParameters=true"}) {
        ParameterParser allowing;
        parseArgs(allowing, {allow, "-a=1", "-a=2"});
        EXPECT_EQ(allowing.get<int>("a"), 2);
        EXPECT_FALSE(allowing.has("allowDuplicateParameters"));
        EXPECT_NO_THROW(allowing.checkUnusedParameters());
    }

    ParameterParser notAllowing;
    // With "=false" the flag is stored like any other key and, never read, is reported as unused.
    parseArgs(notAllowing, {"-allowDuplicateParameters=false"});
    EXPECT_EQ(messageOf<std::runtime_error>([&] { notAllowing.checkUnusedParameters(); }),
              "invalid parameter(s): allowDuplicateParameters");
}

TEST(ParameterParser, TextConversions) {
    ParameterParser parser;
    // Every value is stored as text, and conversion happens on each `get`, so one key such as
    // "caps" can be read as several types.
    parseArgs(parser, {"-flag", "-yes=true", "-no=false", "-caps=True", "-empty=", "-u=-1", "-big=99999999999",
                       "-f=1.5", "-d=2.25", "-list=1,2,3", "-trailing=1,2,", "-hole=1,,2", "-bracket=[1,2]",
                       "-words=a, b,,c", "-dlist=0.5,2"});
    // A bare flag has an empty value, which reads as true. Only lowercase "true" and "false" are
    // accepted as spelled values, so "True" is refused.
    EXPECT_TRUE(parser.get<bool>("flag"));
    EXPECT_TRUE(parser.get<bool>("yes"));
    EXPECT_FALSE(parser.get<bool>("no"));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<bool>("caps"); }), "invalid boolean value for caps: True");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<int>("empty"); }), "invalid integer value for empty: ");
    // "-1" read as unsigned wraps to 4294967295, while 99999999999, beyond the unsigned range, is
    // refused.
    EXPECT_EQ(parser.get<unsigned>("u"), 4294967295u);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<unsigned>("big"); }),
              "invalid unsigned value for big: 99999999999");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<float>("caps"); }), "invalid float value for caps: True");
    EXPECT_FLOAT_EQ(parser.get<float>("f"), 1.5f);
    EXPECT_DOUBLE_EQ(parser.get<double>("d"), 2.25);
    EXPECT_EQ(parser.get<std::vector<int>>("list"), (std::vector<int>{1, 2, 3}));
    // An empty value yields an empty vector rather than an error. A trailing comma is ignored, but
    // an empty item in the middle is refused, and list messages name the key as std::vector<key>.
    EXPECT_TRUE(parser.get<std::vector<int>>("empty").empty());
    EXPECT_EQ(parser.get<std::vector<int>>("trailing"), (std::vector<int>{1, 2}));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("hole"); }),
              "invalid int value for std::vector<hole>: 1,,2");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("bracket"); }),
              "invalid int value for std::vector<bracket>: [1,2]");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<double>>("caps"); }),
              "invalid double value for std::vector<caps>: True");
    // String lists split on each comma with no trimming, so brackets and leading blanks stay and
    // an empty item is kept.
    EXPECT_EQ(parser.get<std::vector<std::string>>("bracket"), (std::vector<std::string>{"[1", "2]"}));
    EXPECT_EQ(parser.get<std::vector<std::string>>("words"), (std::vector<std::string>{"a", " b", "", "c"}));
    EXPECT_EQ(parser.get<std::vector<double>>("dlist"), (std::vector<double>{0.5, 2.0}));
    // A missing key throws runtime_error rather than invalid_argument. Failed conversions still
    // mark their keys read.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.get<int>("missing"); }), "key missing not found");
    // Every failed read above still counted as a read.
    EXPECT_NO_THROW(parser.checkUnusedParameters());
}

// Every numeric read takes the whole value (blanks around it aside) or refuses it; no setting
// gives infinity or NaN a meaning, so they are refused in every form.
TEST(ParameterParser, NumbersOnlyWhenTheWholeValueIsOne) {
    enum class As { Int, Unsigned, Float, Double, Ints, Doubles };
    struct Case {
        As as;
        const char *text;
        bool yaml;
        const char *refused; // what the message ends with; null: accepted
        double value;        // the last element for lists
    };
    // For example, "0x10" is refused as int but read as 16 by float. "1e300" fits a double but not
    // a float, so only float refuses it. Blanks around a value are allowed, but an inner blank as
    // in "12 3" is not.
    const Case cases[] = {
        {As::Int, "12", false, nullptr, 12},
        {As::Int, " -7", false, nullptr, -7},
        {As::Int, "12abc", false, "12abc", 0},
        {As::Int, "7.9", false, "7.9", 0},
        {As::Int, "1e300", false, "1e300", 0},
        {As::Int, "12 ", false, nullptr, 12},
        {As::Int, "\t12\n", false, nullptr, 12},
        {As::Int, "12 3", false, "12 3", 0},
        {As::Int, "0x10", false, "0x10", 0},
        {As::Int, "99999999999", false, "99999999999", 0},
        {As::Unsigned, "-1", false, nullptr, 4294967295.0},
        {As::Unsigned, "5u", false, "5u", 0},
        {As::Float, "1.5", false, nullptr, 1.5},
        {As::Float, "-2e-3", false, nullptr, -2e-3f},
        {As::Float, "0x10", false, nullptr, 16},
        {As::Float, "0x1p0", false, nullptr, 1},
        {As::Float, "2.5 ", false, nullptr, 2.5},
        {As::Float, "0x1p200", false, "0x1p200", 0},
        {As::Float, "inf", false, "inf", 0},
        {As::Float, "-INFINITY", false, "-INFINITY", 0},
        {As::Float, "nan", false, "nan", 0},
        {As::Float, "1e300", false, "1e300", 0},
        {As::Float, "2.5m", false, "2.5m", 0},
        {As::Double, "1e300", false, nullptr, 1e300},
        {As::Double, "0X1p3", false, nullptr, 8},
        {As::Double, " -0x1p-2 ", false, nullptr, -0.25},
        {As::Double, "0x1p2000", false, "0x1p2000", 0},
        {As::Double, "1.5 x", false, "1.5 x", 0},
        {As::Double, "nan(1)", false, "nan(1)", 0},
        {As::Ints, "1, 2", false, nullptr, 2},
        {As::Ints, "1 ,2 ", false, nullptr, 2},
        {As::Ints, "1,2x", false, "1,2x", 0},
        {As::Doubles, "0.5,inf", false, "0.5,inf", 0},
        {As::Float, "2.5", true, nullptr, 2.5},
        {As::Float, ".inf", true, ".inf", 0},
        {As::Double, "-.Inf", true, "-.Inf", 0},
        {As::Double, ".nan", true, ".nan", 0},
        {As::Doubles, "[0.5, 1.5]", true, nullptr, 1.5},
        {As::Doubles, "[0.5, .nan]", true, ".nan", 0},
    };
    for (const Case &c : cases) {
        // Tags each failure with the enum's number and the text, so a failing row of the table can
        // be found.
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.as) << " " << c.text << (c.yaml ? " in YAML" : ""));
        ParameterParser parser;
        if (c.yaml) {
            // YAML rows go through a one-key document, so YAML's own spellings such as ".inf" and
            // ".nan" are checked. The other rows store the raw text.
            parseYaml(parser, std::string("k: ") + c.text + "\n");
        } else {
            parser.set("k", c.text);
        }
        // Every read is widened to double so one comparison covers all types. 4294967295 and
        // values such as 1.5 and -0.25 are exact in double, and -2e-3f is written as a float
        // literal so it matches float rounding.
        const auto read = [&]() -> double {
            switch (c.as) {
            case As::Int: return parser.get<int>("k");
            case As::Unsigned: return parser.get<unsigned>("k");
            case As::Float: return parser.get<float>("k");
            case As::Double: return parser.get<double>("k");
            case As::Ints: return parser.get<std::vector<int>>("k").back();
            case As::Doubles: return parser.get<std::vector<double>>("k").back();
            }
            // Not reached for any listed enum value; it gives the lambda a return on every path.
            return 0;
        };
        if (!c.refused) {
            EXPECT_EQ(read(), c.value);
            continue;
        }
        const std::string message = messageOf<std::invalid_argument>(read);
        EXPECT_THAT(message, testing::StartsWith("invalid ")) << message;
        const bool list = c.as == As::Ints || c.as == As::Doubles;
        // Scalar messages end with "value for k: " and list messages with "std::vector<k>: ",
        // followed by the whole stored value rather than the element that failed.
        EXPECT_THAT(message, testing::EndsWith(std::string(list ? "std::vector<k>: " : "value for k: ") + c.refused));
    }
}

TEST(ParameterParser, YamlValues) {
    ParameterParser parser;
    // Values keep their YAML structure. "1,2,3" is a scalar, so a vector read refuses it with a
    // hint about brackets. "nothing:" is a null that still counts as present and reads as the
    // string "null".
    parseYaml(parser, "a: 3\n"
                      "list: [1, 2, 3]\n"
                      "plain: 1,2,3\n"
                      "nothing:\n"
                      "wordy: [1, x]\n"
                      "nested: {k: 1}\n"
                      "flag: yes\n"
                      "neg: -1\n");
    EXPECT_EQ(parser.get<int>("a"), 3);
    EXPECT_EQ(parser.get<std::vector<int>>("list"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("plain"); }),
              "Failed to parse node `1,2,3` as vector. Are square brackets missing?");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<double>>("nothing"); }),
              "Failed to parse node `null` as vector. Are square brackets missing?");
    EXPECT_TRUE(parser.has("nothing"));
    EXPECT_EQ(parser.get<std::string>("nothing"), "null");
    // Failed conversions inside YAML nodes surface as yaml-cpp's TypedBadConversion rather than
    // invalid_argument. A YAML "-1" read as unsigned is refused, unlike the text "-1" set
    // directly.
    EXPECT_THROW(parser.get<std::vector<int>>("wordy"), YAML::TypedBadConversion<std::string>);
    EXPECT_THROW(parser.get<std::vector<int>>("nested"), YAML::TypedBadConversion<std::string>);
    EXPECT_THROW(parser.get<int>("nested"), YAML::TypedBadConversion<int>);
    EXPECT_TRUE(parser.get<bool>("flag"));
    EXPECT_THROW(parser.get<unsigned>("neg"), YAML::TypedBadConversion<unsigned int>);
    EXPECT_NO_THROW(parser.checkUnusedParameters());
}

TEST(ParameterParser, LaterYamlOverridesAndTextWins) {
    ParameterParser parser;
    // A key repeated within one document keeps its later value, and a later document overrides an
    // earlier one. `set` then overrides a YAML value.
    parseYaml(parser, "a: 1\nb: 1\na: 2\n");
    parseYaml(parser, "b: 5\n");
    EXPECT_EQ(parser.get<int>("a"), 2);
    EXPECT_EQ(parser.get<int>("b"), 5);
    parser.set("b", "7");
    EXPECT_EQ(parser.get<int>("b"), 7);
}

TEST(ParameterParser, YamlDocumentsThatAddNothingOrFail) {
    // Empty, null, comment-only and explicitly empty documents add no keys and do not throw.
    for (const std::string text : {"", "~", "# only a comment\n", "---\n...\n"}) {
        ParameterParser parser;
        parseYaml(parser, text);
        EXPECT_TRUE(parser.unreadKeys().empty()) << text;
    }
    // A later document would be lost, anything but a mapping sets nothing: both are refused
    // naming the source.
    for (const std::string text : {"just a scalar", "\x7f" "ELF\x02\x01\x01", "- 1\n- 2\n", "---\n---\nz: 1\n",
             "a: 1\n---\nb: 2\n"}) {
        ParameterParser parser;
        std::istringstream stream(text);
        // The source name passed as the second argument leads the message, and a refused stream
        // leaves no keys stored, even when its first document was a valid mapping.
        EXPECT_THAT(messageOf<std::invalid_argument>([&] { parser.parseYaml(stream, "cfg.yaml"); }),
                    testing::StartsWith("cfg.yaml "))
            << text;
        EXPECT_TRUE(parser.unreadKeys().empty()) << text;
    }
    for (const std::string text : {"a: [1, 2\n", "? [1, 2]\n: 3\n"}) {
        ParameterParser parser;
        // Syntax errors and non-scalar mapping keys propagate as YAML::Exception.
        EXPECT_THROW(parseYaml(parser, text), YAML::Exception) << text;
        // Still usable afterwards.
        parser.set("x", "1");
        EXPECT_EQ(parser.get<int>("x"), 1);
    }
}

TEST(ParameterParser, JsonObjects) {
    ParameterParser parser;
    // Values must be JSON strings. With a duplicate key the later value wins (a = 3), and each key
    // is listed once.
    parseJson(parser, R"({"b": "2", "a": "1", "a": "3"})");
    EXPECT_EQ(parser.unreadKeys(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(parser.get<int>("a"), 3);

    ParameterParser empty;
    // A null document and an empty object both add nothing.
    parseJson(empty, "null");
    parseJson(empty, "{}");
    EXPECT_TRUE(empty.unreadKeys().empty());
}

TEST(ParameterParser, BadJsonStoresNothingAndParserStaysUsable) {
    // Covers an empty or truncated text, a non-object root, and values that are not strings.
    // "{"a": "1", "b": 2}" stores not even "a", so the whole object is checked before anything is
    // kept.
    const std::vector<std::string> bad = {"", "{", "{\"a\": 1", "[\"a\"]", "\"text\"", "{\"a\": \"1\", \"b\": 2}",
                                          "{\"a\": {\"x\": \"y\"}}"};
    for (const std::string &text : bad) {
        ParameterParser parser;
        EXPECT_ANY_THROW(parseJson(parser, text)) << text;
        EXPECT_TRUE(parser.unreadKeys().empty()) << text;
        parser.set("x", "1");
        EXPECT_EQ(parser.get<int>("x"), 1);
    }
    ParameterParser parser;
    // Syntax errors come from nlohmann's parse_error. Structural refusals are invalid_argument,
    // naming "object" or the offending key in backticks.
    EXPECT_THROW(parseJson(parser, "{"), nlohmann::json::parse_error);
    EXPECT_THAT(messageOf<std::invalid_argument>([&] { parseJson(parser, "[1]"); }), HasSubstr("object"));
    EXPECT_THAT(messageOf<std::invalid_argument>([&] { parseJson(parser, "{\"k\": 2}"); }), HasSubstr("`k`"));
}

TEST(ParameterParser, UnreadKeysInByteOrder) {
    ParameterParser parser;
    parseArgs(parser, {"-b=1", "-a=2", "-B=3"});
    // Unread keys are listed sorted by byte value, so uppercase "B" precedes "a" and "b". Each
    // read removes a key from the list.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkUnusedParameters(); }), "invalid parameter(s): B a b");
    parser.get<int>("a");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkUnusedParameters(); }), "invalid parameter(s): B b");
    parser.get<int>("b");
    parser.get<int>("B");
    EXPECT_NO_THROW(parser.checkUnusedParameters());
}

TEST(ParameterParser, DeprecatedKeys) {
    ParameterParser parser;
    parseArgs(parser, {"-old=1", "-older=2"});
    testing::internal::CaptureStderr();
    // An absent key prints nothing, and an empty note drops the colon suffix. Warned keys are not
    // reported as unused afterwards, so a warning counts as a read.
    parser.warnDeprecated("absent", "note");
    parser.warnDeprecated("old", "");
    parser.warnDeprecated("older", "use newer");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Murvex WARN: the 'old' parameter is deprecated\n"
              "Murvex WARN: the 'older' parameter is deprecated: use newer\n");
    EXPECT_FALSE(parser.has("absent"));
    EXPECT_NO_THROW(parser.checkUnusedParameters());
}

TEST(ParameterParser, KeyDigests) {
    // Known SHA-256 values of the salt followed by the text.
    const auto hex = [](const KeyDigest &d) {
        static const char *digits = "0123456789abcdef";
        std::string out;
        for (auto b : d) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    };
    EXPECT_EQ(hex(ParameterParser::hashKey("")), "9f2cb078db94ce2370a67cc0667a2f58982b8c2579a429aa61f748afb33a7799");
    EXPECT_EQ(hex(ParameterParser::hashKey("useStereo")),
              "917585e48873b099f5fb0fe5a5cffe35a49afeb68278bfbd1da7f6eff15c7b4d");
    // Hashing is deterministic and case-sensitive.
    EXPECT_NE(ParameterParser::hashKey("useStereo"), ParameterParser::hashKey("usestereo"));
    EXPECT_EQ(ParameterParser::hashKey("useStereo"), ParameterParser::hashKey("useStereo"));

    ParameterParser parser;
    // Digest lookups find keys whether they came from YAML or `set`. `findDigest` gives the stored
    // key name or nullptr, and `keyMatches` checks a digest against a name, case included.
    parseYaml(parser, "fromYaml: 1\n");
    parser.set("fromText", "2");
    const KeyDigest yamlKey = ParameterParser::hashKey("fromYaml");
    ASSERT_TRUE(parser.hasDigest(yamlKey));
    EXPECT_EQ(*parser.findDigest(yamlKey), "fromYaml");
    EXPECT_EQ(parser.getByDigest<int>(yamlKey), 1);
    EXPECT_EQ(parser.getByDigest<int>(ParameterParser::hashKey("fromText")), 2);
    EXPECT_FALSE(parser.hasDigest(ParameterParser::hashKey("never")));
    EXPECT_EQ(parser.findDigest(ParameterParser::hashKey("never")), nullptr);
    EXPECT_TRUE(ParameterParser::keyMatches(yamlKey, "fromYaml"));
    EXPECT_FALSE(ParameterParser::keyMatches(yamlKey, "FromYaml"));
}

} // namespace
