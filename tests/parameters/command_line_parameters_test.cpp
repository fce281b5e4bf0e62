/*
 * Tests CommandLineParameters, which fills CommandLineOptions from an argv and from a cmd.json
 * file reached as ../data/cmd.json from the working directory; when its third argument is true, it
 * also runs the engine parameters reader. Arguments builds the argv with a program name in front.
 * Each test runs in a temporary work directory that the fixture creates, enters and removes. The
 * tests cover initial values, long and short names, error texts, the help text and a second parse
 * over an existing object.
 */
#include "parameters/command_line_parameters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

class Arguments {
public:
    // The program name goes in first and the pointers are taken afterwards; storage is never
    // changed again, so the pointers stay valid for the object's life.
    explicit Arguments(std::vector<std::string> arguments) : storage(std::move(arguments)) {
        storage.insert(storage.begin(), "program");
        for (std::string &argument : storage) pointers.push_back(argument.data());
    }
    int count() const { return static_cast<int>(pointers.size()); }
    char **vector() { return pointers.data(); }

private:
    std::vector<std::string> storage;
    std::vector<char *> pointers;
};

// Runs each test in a fresh working directory "work" with a sibling "data", so that
// "../data/cmd.json" is under the test's control.
class CommandLineParametersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so pattern then holds the created directory's
        // path.
        char pattern[] = "/tmp/murvex_cmdline_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(system(("mkdir -p " + root + "/work " + root + "/data").c_str()), 0);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        // Kept so that TearDown can return here before deleting the tree.
        previousDirectory = cwd;
        ASSERT_EQ(chdir((root + "/work").c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(previousDirectory.c_str()), 0);
        ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
    }
    // The temporary stream is closed, and the file written, at the end of the statement.
    void writeCommandJson(const std::string &text) { std::ofstream(root + "/data/cmd.json") << text; }

    std::shared_ptr<CommandLineParameters> build(std::vector<std::string> arguments, bool parseParameters = true) {
        Arguments args(std::move(arguments));
        return std::make_shared<CommandLineParameters>(args.count(), args.vector(), parseParameters);
    }
    // Returns the exception's message, or the marker text when nothing is thrown, so tests can
    // compare errors with EXPECT_EQ.
    std::string errorOf(std::vector<std::string> arguments, bool parseParameters = true) {
        try {
            build(std::move(arguments), parseParameters);
        } catch (const std::exception &e) {
            return e.what();
        }
        return "(no exception)";
    }

    std::string root;
    std::string previousDirectory;
};

TEST_F(CommandLineParametersTest, NoArgumentsKeepInitialValues) {
    testing::internal::CaptureStdout();
    // A null argv with a count of 0 is accepted, and the fresh data directory holds no cmd.json.
    const auto bundle = std::make_shared<CommandLineParameters>(0, nullptr, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const CommandLineOptions &o = bundle->options;
    EXPECT_EQ(o.inputPath, "");
    EXPECT_EQ(o.logLevel, 1);
    EXPECT_EQ(o.targetFrameWidthUpsample, std::vector<int>{-1});
    EXPECT_EQ(o.maxFrames, -1);
    EXPECT_FLOAT_EQ(o.depthScaleCorrection, 1.0f);
    EXPECT_EQ(o.displayOpticalFlow, 0);
    EXPECT_EQ(o.displayStereoEpipolarCurves, 0);
    EXPECT_TRUE(o.showGrid);
    EXPECT_FLOAT_EQ(o.frameSize, 0.2f);
    EXPECT_EQ(o.theme, 0);
    EXPECT_DOUBLE_EQ(o.guiJumpFilterAlpha, 0.1);
    EXPECT_FALSE(o.openvx);
    EXPECT_TRUE(bundle->cameras.empty());
    EXPECT_EQ(bundle->parameters.odometry.camPoseCount, 20);
    // Pins the size of the option table, so adding or removing an option shows up here.
    EXPECT_EQ(commandLineOptions.size(), 33u);
}

TEST_F(CommandLineParametersTest, NamesAndShortNamesSetTheOptions) {
    EXPECT_EQ(build({"-v=3"})->options.logLevel, 3);
    EXPECT_EQ(build({"-logLevel=3"})->options.logLevel, 3);
    EXPECT_TRUE(build({"-stepMode"})->options.stepMode);
    EXPECT_FALSE(build({"-step=false"})->options.stepMode);
    EXPECT_EQ(build({"-width=640,480"})->options.targetFrameWidthUpsample, (std::vector<int>{640, 480}));
    EXPECT_EQ(build({"--frames=10", "-i=in.mp4", "-o=out.jsonl"})->options.maxFrames, 10);
    EXPECT_EQ(build({"-flow=primary"})->options.displayOpticalFlow, 1);
    EXPECT_EQ(build({"-displayOpticalFlow=Debug"})->options.displayOpticalFlow, 3);
    EXPECT_EQ(build({"-epipolar=detected"})->options.displayStereoEpipolarCurves, 2);
    // Both keys of one option: the short name is read last and wins.
    EXPECT_EQ(build({"-logLevel=2", "-v=5"})->options.logLevel, 5);

    const auto bundle = build({"-camPoseCount=12", "-v=2"});
    EXPECT_EQ(bundle->parameters.odometry.camPoseCount, 12);
    EXPECT_EQ(bundle->options.logLevel, 2);
}

TEST_F(CommandLineParametersTest, ErrorsCarryTheReadersMessages) {
    EXPECT_EQ(errorOf({"-flow=sparkle"}), "Unknown parameter for flow: SPARKLE");
    EXPECT_EQ(errorOf({"-displayStereoEpipolarCurves=all"}),
              "Unknown parameter for displayStereoEpipolarCurves: ALL");
    EXPECT_EQ(errorOf({"-v=loud"}), "invalid integer value for v: loud");
    // A trailing comma is accepted, while a leading one is not.
    EXPECT_EQ(errorOf({"-width=640,"}), "(no exception)");
    EXPECT_EQ(errorOf({"-width=,640"}), "invalid int value for std::vector<width>: ,640");
    // Without a leading dash the argument is refused as a whole.
    EXPECT_EQ(errorOf({"maxFrames=3"}), "invalid parameter maxFrames=3");
    EXPECT_EQ(errorOf({"-v=1", "-v=2"}), "Got parameter `-v` multiple times.");
    // Unknown keys are reported after the others are read, by name and without the dash.
    EXPECT_EQ(errorOf({"-nonsense=1", "-v=2"}), "invalid parameter(s): nonsense");
    // Without the parameters reader, unknown arguments are not checked.
    EXPECT_EQ(errorOf({"-nonsense=1", "-camPoseCount=x"}, false), "(no exception)");
}

TEST_F(CommandLineParametersTest, HelpPrintsTheTableAndStopsWithoutEndingTheProcess) {
    std::ifstream expectedFile(MURVEX_PARAMETERS_TEST_DATA "/command_line_help.txt");
    ASSERT_TRUE(expectedFile.is_open());
    const std::string expected((std::istreambuf_iterator<char>(expectedFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ(commandLineHelpText(), expected);

    for (bool parseParameters : {true, false}) {
        for (const char *argument : {"-h", "-help", "--help=1"}) {
            SCOPED_TRACE(argument);
            testing::internal::CaptureStdout();
            // The unknown key does not stop the help: HelpRequested is thrown instead of ending
            // the process, and stdout carries exactly the help text.
            EXPECT_THROW(build({argument, "-unknownKey"}, parseParameters), HelpRequested);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
        }
    }
    // A bad value stops with its own error before the help is printed.
    testing::internal::CaptureStdout();
    EXPECT_THROW(build({"-help", "-v=x"}), std::invalid_argument);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(CommandLineParametersTest, CommandJsonHoldsOptionsOnly) {
    // Values in cmd.json are given as strings; a bare number for the same key is refused further
    // down.
    writeCommandJson(R"({"maxFrames": "10", "v": "4"})");
    auto bundle = build({});
    EXPECT_EQ(bundle->options.maxFrames, 10);
    EXPECT_EQ(bundle->options.logLevel, 4);
    // The command line overrides the file.
    EXPECT_EQ(build({"-maxFrames=3"})->options.maxFrames, 3);
    // The replayer's and builder's call reads the file as well.
    EXPECT_EQ(std::make_shared<CommandLineParameters>(0, nullptr, true)->options.maxFrames, 10);

    writeCommandJson(R"({"camPoseCount": "10"})");
    // Engine parameter keys are refused in the file, which holds options only.
    EXPECT_EQ(errorOf({}), "invalid parameter(s): camPoseCount");
    writeCommandJson(R"({"maxFrames": 10})");
    EXPECT_ANY_THROW(build({}));
    writeCommandJson("{not json");
    EXPECT_ANY_THROW(build({}));
    writeCommandJson(R"({"flow": "nope"})");
    EXPECT_EQ(errorOf({}), "Unknown parameter for flow: NOPE");
}

// A second parse sets only the option it names and keeps the earlier log level and parameter.
TEST_F(CommandLineParametersTest, ParseArgumentsAgainChangesOnlyWhatItNames) {
    auto bundle = build({"-v=3", "-camPoseCount=9"});
    Arguments more({"-frames=5"});
    bundle->parseArguments(more.count(), more.vector(), true);
    EXPECT_EQ(bundle->options.logLevel, 3);
    EXPECT_EQ(bundle->options.maxFrames, 5);
    EXPECT_EQ(bundle->parameters.odometry.camPoseCount, 9);
}

} // namespace
