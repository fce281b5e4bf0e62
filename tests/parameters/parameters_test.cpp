/*
 * Tests for odometry::Parameters: its defaults, copying, and reading values from "-key=value"
 * arguments or YAML through ParameterParser. Each read follows the same path: fill the parser,
 * call Parameters::parse, then call checkUnusedParameters so that keys parse did not consume are
 * reported. The tests cover the order in which parameter sets and single keys take effect,
 * enumeration names, deprecated keys and the exact error texts for bad values. A Parameters object
 * keeps its state between reads, so a second parse changes only the keys it names.
 */
#include "parameters/parameters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameter_parser.hpp"

namespace {

using ::testing::HasSubstr;

// Fills a parser from "-key=value" arguments, as the command line does.
class ParserArguments {
public:
    // Builds an argv-like array whose first entry is a program name, as in a real argv. The
    // pointers point into the strings held in storage, which is never resized after this loop, so
    // they stay valid for as long as this object lives.
    explicit ParserArguments(std::vector<std::string> arguments) : storage(std::move(arguments)) {
        storage.insert(storage.begin(), "program");
        for (std::string &argument : storage) pointers.push_back(argument.data());
    }
    // In parseInto this object is a temporary, and it lives until the end of the full expression,
    // so the pointers are still valid while parseArguments runs.
    void fill(ParameterParser &parser) { parser.parseArguments(static_cast<int>(pointers.size()), pointers.data()); }

private:
    std::vector<std::string> storage;
    std::vector<char *> pointers;
};

// Parses the arguments into `parameters` and runs the final check, as every caller does.
void parseInto(odometry::Parameters &parameters, std::vector<std::string> arguments) {
    ParameterParser parser;
    ParserArguments(std::move(arguments)).fill(parser);
    parameters.parse(parser);
    // This must come after parse: only then does the parser know which keys were consumed, and any
    // left over make it throw "invalid parameter(s): ...".
    parser.checkUnusedParameters();
}

// Starts from the defaults, so a test sees the defaults plus exactly the given arguments.
odometry::Parameters parsed(std::vector<std::string> arguments) {
    odometry::Parameters parameters;
    parseInto(parameters, std::move(arguments));
    return parameters;
}

// Turns the outcome into text so a test can compare the message with EXPECT_EQ; a call that does
// not throw shows up as the mismatch "(no exception)".
template <class F> std::string errorOf(F &&f) {
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(ParametersTest, DefaultsAreTheBoundOnes) {
    const odometry::Parameters p;
    EXPECT_EQ(p.verbosity, 1);
    EXPECT_TRUE(p.imuToOutput.isIdentity());
    EXPECT_TRUE(p.imuToGnss.isZero());
    EXPECT_TRUE(p.lidars.empty());

    const auto &o = p.odometry;
    EXPECT_EQ(o.parameterSets, std::vector<std::string>{"none"});
    EXPECT_EQ(o.camPoseCount, 20);
    EXPECT_EQ(o.statePointCount, 0);
    EXPECT_FALSE(o.blockingReplay);
    EXPECT_TRUE(o.vioThread);
    EXPECT_EQ(o.ekfInitMinMatches, 10u);
    EXPECT_TRUE(o.poseRefineDls);
    EXPECT_TRUE(o.poseAlign3d);
    EXPECT_EQ(o.vpsCameraIndex, 0);
    EXPECT_EQ(o.replayPauseData, "");
    EXPECT_EQ(o.cpuAffinity, "");
    EXPECT_FALSE(o.timingStats);
    EXPECT_FALSE(o.timingStatsPerFrame);
    EXPECT_EQ(o.recordingEncoderOptions, "libx264 -crf 15");
    EXPECT_EQ(o.recordingVideoFormat, "mkv");
    EXPECT_FALSE(o.recordingBinaryVideo);
    EXPECT_FALSE(o.aeEnabled);
    EXPECT_EQ(o.aeTargetBrightness, 127u);
    EXPECT_EQ(o.aeTolerance, 10u);
    EXPECT_FLOAT_EQ(o.aeIntegralTime, 5.0f);
    EXPECT_FLOAT_EQ(o.aeUpdateInterval, 0.15f);
    EXPECT_EQ(o.aeStride, 5u);
    EXPECT_EQ(o.aeBorder, 10u);
    EXPECT_FLOAT_EQ(o.aeDampingFactor, 1.0f);
    EXPECT_EQ(o.aeMinExposure, 1000u);
    EXPECT_EQ(o.aeMaxExposure, 30000u);
    EXPECT_EQ(o.aeMinGain, 100u);
    EXPECT_EQ(o.aeMaxGain, 800u);

    const auto &t = p.tracker;
    EXPECT_DOUBLE_EQ(t.ransacMinInlierRatio, 0.1);
    EXPECT_DOUBLE_EQ(t.relativePoseRansacThreshold, 0.00005);
    EXPECT_DOUBLE_EQ(t.relativePoseRansacFailureProbability, 0.0001);
    EXPECT_EQ(t.relativePoseRansacMaxIterations, 75);
    EXPECT_EQ(t.relativePoseRansacMinIterations, 50);
    EXPECT_TRUE(t.relativePoseRansacUseMle);
    EXPECT_DOUBLE_EQ(t.absolutePoseRansacThreshold, 0.0001);
    EXPECT_DOUBLE_EQ(t.absolutePoseRansacFailureProbability, 0.0001);
    EXPECT_EQ(t.absolutePoseRansacMaxIterations, 500);
    EXPECT_EQ(t.absolutePoseRansacMinIterations, 50);
    EXPECT_TRUE(t.absolutePoseRansacUseMle);
    EXPECT_FALSE(t.useStereoUpright2p);
    EXPECT_DOUBLE_EQ(t.upright2pRansacThreshold, 0.0001);
    EXPECT_DOUBLE_EQ(t.upright2pRansacFailureProbability, 0.0001);
    EXPECT_EQ(t.upright2pRansacMaxIterations, 500);
    EXPECT_EQ(t.upright2pRansacMinIterations, 50);
    EXPECT_TRUE(t.upright2pRansacUseMle);
    EXPECT_EQ(t.ransacSeed, 4649);
    EXPECT_EQ(t.featureDetectorType, "FAST");
    EXPECT_TRUE(t.useStereo);
    EXPECT_EQ(t.flowVisualization, 0);
    EXPECT_EQ(t.epipolarVisualization, 0);
    EXPECT_FALSE(t.detectionMaskVisualization);
    // A list member whose default is the single value -1, not an empty list.
    EXPECT_EQ(t.targetFrameWidth, std::vector<int>{-1});

    const auto &s = p.slam;
    EXPECT_FALSE(s.useSlam);
    EXPECT_FALSE(s.fixedMap);
    EXPECT_TRUE(s.useVioAbsolutePrior);
    EXPECT_FALSE(s.useAbsolutePosePrior);
    EXPECT_EQ(s.loopClosureMinMatches, 15u);
    EXPECT_FALSE(s.useLandmarks);
    EXPECT_EQ(s.aprilTagPath, "");
    EXPECT_EQ(s.aprilTagFamily, "tagStandard41h12");
    EXPECT_FALSE(s.icpEnabled);
    EXPECT_TRUE(s.icpPointToPlane);
    EXPECT_FLOAT_EQ(s.icpMaxCorrespondenceAngle, 0.78f);
    EXPECT_EQ(s.mapSavePath, "");
    EXPECT_EQ(s.mapLoadPath, "");
    EXPECT_EQ(s.trajectoryPath, "");

    // Enumerations whose default is not the first value, and the SLAM start-up check.
    EXPECT_EQ(o.visualUpdateScoringMethod, 1);
    EXPECT_EQ(s.slamFeedbackMode, 2);
    // With the defaults this is 20 against delayFrames + waitForResultsFrames + 1, so default SLAM
    // settings pass this start-up condition.
    EXPECT_GT(o.camPoseCount, s.delayFrames + s.waitForResultsFrames + 1);
}

// The string list and string members copy deeply: growing the copy's list leaves the source with
// one entry. Assigning a whole TrackerGroup replaces every tracker member, list members included.
TEST(ParametersTest, CopiesAreIndependent) {
    odometry::Parameters source;
    odometry::Parameters copy = source;
    copy.odometry.parameterSets.push_back("live");
    copy.tracker.featureDetectorType = "GFTT";
    EXPECT_EQ(source.odometry.parameterSets.size(), 1u);
    EXPECT_EQ(source.tracker.featureDetectorType, "FAST");

    odometry::Parameters::TrackerGroup group;
    group.targetFrameWidth = {640, 480};
    group.maskRectangles = {0.1, 0.2, 0.3, 0.4};
    source.tracker = group;
    EXPECT_EQ(source.tracker.targetFrameWidth, (std::vector<int>{640, 480}));
    EXPECT_EQ(source.tracker.maskRectangles.size(), 4u);
}

// parse assigns only keys that are present, so a value set beforehand (3) survives an empty read
// and parameterSets stays {"none"}.
TEST(ParametersTest, NoKeysLeavesTheStructureUnchanged) {
    odometry::Parameters parameters;
    parameters.odometry.camPoseCount = 3;
    parseInto(parameters, {});
    EXPECT_EQ(parameters.odometry.camPoseCount, 3);
    EXPECT_EQ(parameters.odometry.parameterSets, std::vector<std::string>{"none"});
}

// One key per value type: int, bool written "false", unsigned, float, double, a string whose comma
// is kept as text, comma lists of int and double, and a bare "-useSlam" with no value, which reads
// as true.
TEST(ParametersTest, KeysOfEveryTypeAreRead) {
    const auto p = parsed({"-camPoseCount=12", "-useStereo=false", "-ekfInitMinMatches=7", "-aeDampingFactor=0.5",
                           "-noiseScale=250.5", "-cpuAffinity=1,2", "-targetFrameWidth=640,480",
                           "-initialGyroscopeBias=0.1,0.2,0.3", "-useSlam", "-aprilTagPath=tags.json"});
    EXPECT_EQ(p.odometry.camPoseCount, 12);
    EXPECT_FALSE(p.tracker.useStereo);
    EXPECT_EQ(p.odometry.ekfInitMinMatches, 7u);
    EXPECT_FLOAT_EQ(p.odometry.aeDampingFactor, 0.5f);
    EXPECT_DOUBLE_EQ(p.odometry.noiseScale, 250.5);
    EXPECT_EQ(p.odometry.cpuAffinity, "1,2");
    EXPECT_EQ(p.tracker.targetFrameWidth, (std::vector<int>{640, 480}));
    EXPECT_EQ(p.odometry.initialGyroscopeBias, (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_EQ(p.slam.aprilTagPath, "tags.json");
}

// YAML lists use flow sequences, YAML accepts "False" (the command line rejects "True"), and an
// enumeration is given by name ("secondary" gives 2). The april-tags set also turns on
// useLandmarks.
TEST(ParametersTest, YamlConfigurationIsRead) {
    std::istringstream yaml("parameterSets: [april-tags]\n"
                            "camPoseCount: 14\n"
                            "useStereo: False\n"
                            "targetFrameWidth: [800]\n"
                            "flowVisualization: secondary\n");
    ParameterParser parser;
    parser.parseYaml(yaml);
    odometry::Parameters p;
    p.parse(parser);
    parser.checkUnusedParameters();
    EXPECT_EQ(p.odometry.parameterSets, std::vector<std::string>{"april-tags"});
    EXPECT_TRUE(p.slam.useLandmarks);
    EXPECT_EQ(p.odometry.camPoseCount, 14);
    EXPECT_FALSE(p.tracker.useStereo);
    EXPECT_EQ(p.tracker.targetFrameWidth, std::vector<int>{800});
    EXPECT_EQ(p.tracker.flowVisualization, 2);
}

TEST(ParametersTest, ParameterSetsApplyInOrderAndKeysWin) {
    // Named assignments of the sets.
    const auto tags = parsed({"-parameterSets=april-tags"});
    EXPECT_TRUE(tags.slam.useLandmarks);
    EXPECT_FALSE(tags.slam.useVioAbsolutePrior);

    const auto fast = parsed({"-parameterSets=fast-vio"});
    EXPECT_EQ(fast.odometry.camPoseCount, 8);

    const auto icp = parsed({"-parameterSets=icp-slam"});
    EXPECT_TRUE(icp.slam.useSlam);
    EXPECT_TRUE(icp.slam.icpEnabled);

    // A later set wins over an earlier one, whatever the order of the sets in the list.
    EXPECT_EQ(parsed({"-parameterSets=fast-vio,state-points"}).odometry.camPoseCount, 12);
    EXPECT_EQ(parsed({"-parameterSets=state-points,fast-vio"}).odometry.camPoseCount, 8);
    EXPECT_FALSE(parsed({"-parameterSets=slam,no-slam"}).slam.useSlam);
    EXPECT_TRUE(parsed({"-parameterSets=no-slam,slam"}).slam.useSlam);

    // A key beats every set, also when it comes first in the text.
    const auto keyFirst = parsed({"-camPoseCount=30", "-parameterSets=fast-vio,state-points"});
    EXPECT_EQ(keyFirst.odometry.camPoseCount, 30);
    EXPECT_EQ(keyFirst.odometry.statePointCount, 2);

    // "none" matches and assigns nothing; the list is stored in the member.
    const auto none = parsed({"-parameterSets=none"});
    EXPECT_EQ(none.odometry.camPoseCount, 20);
    EXPECT_EQ(none.odometry.parameterSets, std::vector<std::string>{"none"});
    // Five set names are accepted and stored as given, in order.
    const auto plugin = parsed({"-parameterSets=wrapper-base,oak-d,live,fast-vio,april-tags"});
    EXPECT_EQ(plugin.odometry.parameterSets.size(), 5u);
}

// Set names are case-sensitive, unlike enumeration values: "Fast-Vio" is unknown. Sets are applied
// one by one, so fast-vio has already set 8 when the error is thrown, and parse stops before
// reading camPoseCount=30.
TEST(ParametersTest, UnknownSetIsRejectedAfterEarlierSetsApplied) {
    odometry::Parameters p;
    ParameterParser parser;
    ParserArguments({"-parameterSets=fast-vio,Fast-Vio", "-camPoseCount=30"}).fill(parser);
    try {
        p.parse(parser);
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Unknown parameter set: Fast-Vio");
    }
    EXPECT_EQ(p.odometry.camPoseCount, 8); // the set before it applied, the key not yet read
}

TEST(ParametersTest, EnumerationsIgnoreCaseAndRejectUnknownValues) {
    EXPECT_EQ(parsed({"-flowVisualization=secondary"}).tracker.flowVisualization, 2);
    // Value names are matched regardless of case: "Debug" gives 3 and "DETECTED" gives 2.
    EXPECT_EQ(parsed({"-flowVisualization=Debug"}).tracker.flowVisualization, 3);
    EXPECT_EQ(parsed({"-epipolarVisualization=DETECTED"}).tracker.epipolarVisualization, 2);
    EXPECT_EQ(parsed({"-visualUpdateScoringMethod=shuffle"}).odometry.visualUpdateScoringMethod, 0);
    EXPECT_EQ(parsed({"-slamFeedbackMode=icp_poses"}).slam.slamFeedbackMode, 6);
    EXPECT_EQ(parsed({"-cameraOverlapMode=all_pairs"}).tracker.cameraOverlapMode, 2);

    odometry::Parameters p;
    ParameterParser parser;
    ParserArguments({"-flowVisualization=sparkle", "-useSlam=true"}).fill(parser);
    try {
        p.parse(parser);
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        // The message shows the value upper-cased, as the parser compares it.
        EXPECT_STREQ(e.what(), "Unknown parameter for flowVisualization: SPARKLE");
    }
    // A failed enumeration leaves its member at its previous value (0).
    EXPECT_EQ(p.tracker.flowVisualization, 0);
    EXPECT_FALSE(p.slam.useSlam); // later members are not read
    // A number is no value name.
    EXPECT_EQ(errorOf([] { parsed({"-slamCameraModel=1"}); }), "Unknown parameter for slamCameraModel: 1");
}

TEST(ParametersTest, UnreadAndDeprecatedKeys) {
    // Key names are case-sensitive, so "camposecount" is not consumed. The expected text lists
    // camposecount before noSuchKey, the reverse of the argument order.
    EXPECT_EQ(errorOf([] { parsed({"-camPoseCount=5", "-noSuchKey=1", "-camposecount=3"}); }),
              "invalid parameter(s): camposecount noSuchKey");

    testing::internal::CaptureStderr();
    // A deprecated key only warns on stderr, in argument order. Its value is not parsed ("x"
    // passes) and it is not reported as unused, while the ordinary key after it is still read.
    const auto p = parsed({"-processingQueueSize=99", "-loopClosureTargetAssumedDistance=x", "-statePointCount=1"});
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "Murvex WARN: the 'processingQueueSize' parameter is deprecated\n"
                        "Murvex WARN: the 'loopClosureTargetAssumedDistance' parameter is deprecated\n");
    EXPECT_EQ(p.odometry.statePointCount, 1);

    // Each deprecated key warns once and counts as read.
    for (const char *key :
         {"processingQueueSize", "visualStationarityMovementThreshold", "visualStationarityFrameCountThreshold",
          "useAbsolutePositionPrior", "absolutePositionPriorUncertaintyFactor", "absolutePositionPriorForce2d",
          "absolutePosePriorUncertaintyFactor", "loopClosureTargetMaxDistanceMultiplier",
          "loopClosureTargetAssumedDistance"}) {
        testing::internal::CaptureStderr();
        // Each key gets value 1 in its own parse, so each warning is captured on its own.
        EXPECT_NO_THROW(parsed({std::string("-") + key + "=1"})) << key;
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(std::string("'") + key + "'"));
    }
}

TEST(ParametersTest, BadValuesGiveTheParserMessages) {
    struct Case {
        std::string argument;
        std::string message;
    };
    // The empty value, 99999999999 (beyond int), 4294967296 (2^32, one beyond a 32-bit unsigned)
    // and 1e99 (beyond float) all fail. "True" is not accepted as a boolean on the command line.
    // List messages name the key as std::vector<key>, and an empty list piece or brackets are
    // rejected.
    const std::vector<Case> cases = {
        {"-camPoseCount=abc", "invalid integer value for camPoseCount: abc"},
        {"-camPoseCount=", "invalid integer value for camPoseCount: "},
        {"-camPoseCount=99999999999", "invalid integer value for camPoseCount: 99999999999"},
        {"-ekfInitMinMatches=4294967296", "invalid unsigned value for ekfInitMinMatches: 4294967296"},
        {"-ekfInitMinMatches=x", "invalid unsigned value for ekfInitMinMatches: x"},
        {"-aeDampingFactor=1e99", "invalid float value for aeDampingFactor: 1e99"},
        {"-noiseScale=fast", "invalid double value for noiseScale: fast"},
        {"-useStereo=True", "invalid boolean value for useStereo: True"},
        {"-targetFrameWidth=640,,480", "invalid int value for std::vector<targetFrameWidth>: 640,,480"},
        {"-targetFrameWidth=[640]", "invalid int value for std::vector<targetFrameWidth>: [640]"},
        {"-maskRectangles=0.1,,0.2", "invalid double value for std::vector<maskRectangles>: 0.1,,0.2"},
        {"-camPoseCount=1", ""}, // control: a good value
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument);
        // An empty message marks a case that must parse, which shows that the loop's checks can
        // pass.
        if (c.message.empty()) {
            EXPECT_NO_THROW(parsed({c.argument}));
        } else {
            EXPECT_THROW(parsed({c.argument}), std::invalid_argument);
            // This parses a second time to compare the text; the line above checks the exception
            // type.
            EXPECT_EQ(errorOf([&] { parsed({c.argument}); }), c.message);
        }
    }
    // The parser's own quirk, kept: the text -1 reads as the largest unsigned.
    EXPECT_EQ(parsed({"-aeStride=-1"}).odometry.aeStride, 4294967295u);
    // A list of strings keeps empty pieces: an empty set name is unknown.
    EXPECT_EQ(errorOf([] { parsed({"-parameterSets=live,,oak-d"}); }), "Unknown parameter set: ");
}

// In YAML these throw: a sequence given for a scalar, a scalar given for a list, a bad list
// element, a negative unsigned and a plain scalar for parameterSets. Any exception type is
// accepted.
TEST(ParametersTest, BadYamlValuesThrowAndNeverCrash) {
    for (const char *text : {"camPoseCount: [1, 2]\n", "useStereo: maybe\n", "targetFrameWidth: 640\n",
                             "targetFrameWidth: [640, wide]\n", "parameterSets: live\n", "aeStride: -3\n"}) {
        SCOPED_TRACE(text);
        std::istringstream yaml(text);
        ParameterParser parser;
        parser.parseYaml(yaml);
        odometry::Parameters p;
        EXPECT_ANY_THROW(p.parse(parser));
    }
}

TEST(ParametersTest, SecondReadOverridesOnlyWhatItNames) {
    odometry::Parameters p;
    parseInto(p, {"-parameterSets=fast-vio", "-useStereo=false"});
    parseInto(p, {"-camPoseCount=11"});
    EXPECT_EQ(p.odometry.camPoseCount, 11);
    // 100 was not given in either read, so it comes from fast-vio and survives the second read, as
    // useStereo=false does.
    EXPECT_EQ(p.tracker.maxTracks, 100); // from the first read's set
    EXPECT_FALSE(p.tracker.useStereo);
}

} // namespace
