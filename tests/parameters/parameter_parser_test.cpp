#include "parameters/parameter_parser.hpp"

#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace {

using testing::HasSubstr;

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
    parseArgs(parser, {"-a=1", "--b", "---c=x=y", "-=5"});
    EXPECT_EQ(parser.get<std::string>("a"), "1");
    EXPECT_EQ(parser.get<std::string>("b"), "");
    EXPECT_EQ(parser.get<std::string>("c"), "x=y");
    EXPECT_EQ(parser.get<int>(""), 5);
    for (const std::string bad : {"a=1", "-", "---"}) {
        ParameterParser other;
        EXPECT_EQ(messageOf<std::runtime_error>([&] { parseArgs(other, {bad}); }), "invalid parameter " + bad);
    }
}

TEST(ParameterParser, BadArgumentKeepsEarlierOnes) {
    ParameterParser parser;
    EXPECT_THROW(parseArgs(parser, {"-a=1", "b"}), std::runtime_error);
    EXPECT_EQ(parser.get<int>("a"), 1);
}

TEST(ParameterParser, DuplicateKeys) {
    ParameterParser parser;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parseArgs(parser, {"--a=1", "--a=2"}); }),
              "Got parameter `-a` multiple times.");
    EXPECT_EQ(parser.get<int>("a"), 1);

    for (const std::string allow : {"-allowDuplicateParameters", "-allowDuplicateParameters=true"}) {
        ParameterParser allowing;
        parseArgs(allowing, {allow, "-a=1", "-a=2"});
        EXPECT_EQ(allowing.get<int>("a"), 2);
        EXPECT_FALSE(allowing.has("allowDuplicateParameters"));
        EXPECT_NO_THROW(allowing.checkUnusedParameters());
    }

    ParameterParser notAllowing;
    parseArgs(notAllowing, {"-allowDuplicateParameters=false"});
    EXPECT_EQ(messageOf<std::runtime_error>([&] { notAllowing.checkUnusedParameters(); }),
              "invalid parameter(s): allowDuplicateParameters");
}

TEST(ParameterParser, TextConversions) {
    ParameterParser parser;
    parseArgs(parser, {"-flag", "-yes=true", "-no=false", "-caps=True", "-i=12abc", "-empty=", "-u=-1", "-big=99999999999",
                       "-f=1.5", "-d=2.25", "-list=1,2,3", "-trailing=1,2,", "-hole=1,,2", "-bracket=[1,2]",
                       "-words=a, b,,c", "-dlist=0.5,2"});
    EXPECT_TRUE(parser.get<bool>("flag"));
    EXPECT_TRUE(parser.get<bool>("yes"));
    EXPECT_FALSE(parser.get<bool>("no"));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<bool>("caps"); }), "invalid boolean value for caps: True");
    EXPECT_EQ(parser.get<int>("i"), 12);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<int>("empty"); }), "invalid integer value for empty: ");
    EXPECT_EQ(parser.get<unsigned>("u"), 4294967295u);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<unsigned>("big"); }),
              "invalid unsigned value for big: 99999999999");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<float>("caps"); }), "invalid float value for caps: True");
    EXPECT_FLOAT_EQ(parser.get<float>("f"), 1.5f);
    EXPECT_DOUBLE_EQ(parser.get<double>("d"), 2.25);
    EXPECT_EQ(parser.get<std::vector<int>>("list"), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(parser.get<std::vector<int>>("empty").empty());
    EXPECT_EQ(parser.get<std::vector<int>>("trailing"), (std::vector<int>{1, 2}));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("hole"); }),
              "invalid int value for std::vector<hole>: 1,,2");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("bracket"); }),
              "invalid int value for std::vector<bracket>: [1,2]");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<double>>("caps"); }),
              "invalid double value for std::vector<caps>: True");
    EXPECT_EQ(parser.get<std::vector<std::string>>("bracket"), (std::vector<std::string>{"[1", "2]"}));
    EXPECT_EQ(parser.get<std::vector<std::string>>("words"), (std::vector<std::string>{"a", " b", "", "c"}));
    EXPECT_EQ(parser.get<std::vector<double>>("dlist"), (std::vector<double>{0.5, 2.0}));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.get<int>("missing"); }), "key missing not found");
    // Every failed read above still counted as a read.
    EXPECT_NO_THROW(parser.checkUnusedParameters());
}

TEST(ParameterParser, YamlValues) {
    ParameterParser parser;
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
    EXPECT_THROW(parser.get<std::vector<int>>("wordy"), YAML::TypedBadConversion<std::string>);
    EXPECT_THROW(parser.get<std::vector<int>>("nested"), YAML::TypedBadConversion<std::string>);
    EXPECT_THROW(parser.get<int>("nested"), YAML::TypedBadConversion<int>);
    EXPECT_TRUE(parser.get<bool>("flag"));
    EXPECT_THROW(parser.get<unsigned>("neg"), YAML::TypedBadConversion<unsigned int>);
    EXPECT_NO_THROW(parser.checkUnusedParameters());
}

TEST(ParameterParser, LaterYamlOverridesAndTextWins) {
    ParameterParser parser;
    parseYaml(parser, "a: 1\nb: 1\na: 2\n");
    parseYaml(parser, "b: 5\n");
    EXPECT_EQ(parser.get<int>("a"), 2);
    EXPECT_EQ(parser.get<int>("b"), 5);
    parser.set("b", "7");
    EXPECT_EQ(parser.get<int>("b"), 7);
}

TEST(ParameterParser, YamlDocumentsThatAddNothingOrFail) {
    for (const std::string text : {"", "just a scalar", "~", "---\n---\nz: 1\n"}) {
        ParameterParser parser;
        parseYaml(parser, text);
        EXPECT_TRUE(parser.unreadKeys().empty()) << text;
    }
    for (const std::string text : {"a: [1, 2\n", "- 1\n- 2\n", "? [1, 2]\n: 3\n"}) {
        ParameterParser parser;
        EXPECT_THROW(parseYaml(parser, text), YAML::Exception) << text;
        // Still usable afterwards.
        parser.set("x", "1");
        EXPECT_EQ(parser.get<int>("x"), 1);
    }
}

TEST(ParameterParser, JsonObjects) {
    ParameterParser parser;
    parseJson(parser, R"({"b": "2", "a": "1", "a": "3"})");
    EXPECT_EQ(parser.unreadKeys(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(parser.get<int>("a"), 3);

    ParameterParser empty;
    parseJson(empty, "null");
    parseJson(empty, "{}");
    EXPECT_TRUE(empty.unreadKeys().empty());
}

TEST(ParameterParser, BadJsonStoresNothingAndParserStaysUsable) {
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
    EXPECT_THROW(parseJson(parser, "{"), nlohmann::json::parse_error);
    EXPECT_THAT(messageOf<std::invalid_argument>([&] { parseJson(parser, "[1]"); }), HasSubstr("object"));
    EXPECT_THAT(messageOf<std::invalid_argument>([&] { parseJson(parser, "{\"k\": 2}"); }), HasSubstr("`k`"));
}

TEST(ParameterParser, UnreadKeysInByteOrder) {
    ParameterParser parser;
    parseArgs(parser, {"-b=1", "-a=2", "-B=3"});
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
    EXPECT_NE(ParameterParser::hashKey("useStereo"), ParameterParser::hashKey("usestereo"));
    EXPECT_EQ(ParameterParser::hashKey("useStereo"), ParameterParser::hashKey("useStereo"));

    ParameterParser parser;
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
