// Checks the generated structure and reader against the checked-in definition list, read here
// with a parser of its own, and against the names that the other subsystems rely on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parameters/key_digest.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_tables.hpp"
#include "parameters/parameter_values.hpp"
#include "parameters/parameters.hpp"

namespace {

// One member line of the definition list. It holds the group from the latest group line, the type
// word, the key name, an optional default text and, for enum members only, the allowed values.
struct Member {
    std::string group;
    std::string type;
    std::string name;
    std::string defaultText;
    std::vector<std::string> values; // enumerations
};

// All definitions in file order: the member lines, the names from deprecated lines and the names
// opened by set lines. The assignments inside a set block are not kept.
struct Definitions {
    std::vector<Member> members;
    std::vector<std::string> deprecated;
    std::vector<std::string> sets;
};

// Splits a line into words; '#' outside quotes starts a comment, "..." is one word.
std::vector<std::string> words(const std::string &line) {
    // Example: the line float x "a b" # note yields float, x and a b. A quote inside a word only
    // toggles quoting, so a"b c"d is the single word ab cd.
    std::vector<std::string> result;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : line) {
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            // Setting inWord as well makes an empty pair of quotes yield an empty word.
            quoted = inWord = true;
        } else if (c == '#') {
            // A '#' inside quotes is kept, because the quoted branch above handles it first.
            break;
        } else if (c == ' ' || c == '\t') {
            // Runs of spaces or tabs yield no empty words, because only a started word is pushed.
            if (inWord) result.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // An unterminated quote still yields its text up to the end of the line.
    if (inWord) result.push_back(word);
    return result;
}

// std::getline drops a final empty piece, so a,b, gives a and b, while ,a gives an empty piece and
// a; empty text gives no pieces.
std::vector<std::string> split(const std::string &text, char delimiter) {
    std::vector<std::string> pieces;
    std::stringstream stream(text);
    for (std::string piece; std::getline(stream, piece, delimiter);) pieces.push_back(piece);
    return pieces;
}

const Definitions &definitions() {
    // The list is read once, on first use, and the function-local static shares it with every
    // test.
    static const Definitions parsed = [] {
        Definitions d;
        std::ifstream file(MURVEX_PARAMETER_DEFINITIONS);
        // EXPECT is used here rather than ASSERT because ASSERT_* returns from the enclosing
        // function, which is a lambda returning Definitions. A missing file leaves the definitions
        // empty, and the count checks then fail.
        EXPECT_TRUE(file.is_open()) << MURVEX_PARAMETER_DEFINITIONS;
        std::string group;
        bool inSet = false;
        // Lines are split into words first, so blank and comment-only lines give no words and are
        // skipped.
        for (std::string line; std::getline(file, line);) {
            const auto w = words(line);
            if (w.empty()) continue;
            if (inSet) {
                // Inside a set block every line is skipped, including the end line that closes it.
                inSet = w[0] != "end";
            } else if (w[0] == "group") {
                // Every following member line takes this group until the next group line.
                group = w.at(1);
            } else if (w[0] == "set") {
                d.sets.push_back(w.at(1));
                inSet = true;
            } else if (w[0] == "deprecated") {
                d.deprecated.push_back(w.at(1));
            } else {
                // A member line needs at least a type and a name, otherwise at throws
                // std::out_of_range; a missing default becomes an empty text.
                Member m{group, w.at(0), w.at(1), w.size() > 2 ? w[2] : "", {}};
                // An enum line carries its comma-separated values as the fourth word.
                if (m.type == "enum") m.values = split(w.at(3), ',');
                d.members.push_back(m);
            }
        }
        return d;
    }();
    return parsed;
}

// Later entries overwrite earlier ones with the same name, so the map is smaller than the member
// list exactly when a name repeats.
std::map<std::string, Member> membersByName() {
    std::map<std::string, Member> byName;
    for (const Member &m : definitions().members) byName[m.name] = m;
    return byName;
}

TEST(ParameterDefinitionsTest, ListIsComplete) {
    const Definitions &d = definitions();
    // These counts pin the size of the list: at least 500 members, 9 deprecated names, 29 sets and
    // 7 enumerations.
    EXPECT_GE(d.members.size(), 500u);
    EXPECT_EQ(d.deprecated.size(), 9u);
    EXPECT_EQ(d.sets.size(), 29u);
    EXPECT_EQ(membersByName().size(), d.members.size()) << "a key is defined twice";
    size_t enumerations = 0;
    for (const Member &m : d.members) enumerations += m.type == "enum";
    EXPECT_EQ(enumerations, 7u);
    EXPECT_EQ(d.members.front().name, "parameterSets");
}

TEST(ParameterDefinitionsTest, GeneratedDigestsMatchTheList) {
    const Definitions &d = definitions();
    // Digests are built in list order: first the member keys, then the values of every enum
    // flattened member by member, then the set names.
    std::vector<KeyDigest> keys, values, sets;
    for (const Member &m : d.members) {
        keys.push_back(computeKeyDigest(m.name));
        for (const std::string &v : m.values) values.push_back(computeKeyDigest(v));
    }
    for (const std::string &s : d.sets) sets.push_back(computeKeyDigest(s));
    // The generated tables are compared whole and in the same order, so a reordering also fails.
    EXPECT_EQ(odometry::generated::memberKeyDigests(), keys);
    EXPECT_EQ(odometry::generated::enumerationValueDigests(), values);
    EXPECT_EQ(odometry::generated::parameterSetDigests(), sets);
}

TEST(ParameterDefinitionsTest, DefaultsMatchTheList) {
    // Parameters() holds the defaults; parameterValues prints each member's key, group and value
    // as text.
    const auto values = odometry::parameterValues(odometry::Parameters());
    const Definitions &d = definitions();
    // parameterValues yields one entry per member in list order, so entries pair with members by
    // index.
    ASSERT_EQ(values.size(), d.members.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const Member &m = d.members[i];
        SCOPED_TRACE(m.name);
        // Key and group must match the list line by line, which also pins the order of the
        // generated structure.
        EXPECT_EQ(values[i].key, m.name);
        EXPECT_EQ(values[i].group, m.group);
        if (m.type == "float" || m.type == "double") {
            // The tolerance is 1e-7 times the default: a default of 0.25 allows 2.5e-8, and a
            // default of zero needs an exact match.
            EXPECT_NEAR(std::stod(values[i].value), std::stod(m.defaultText), 1e-7 * std::abs(std::stod(m.defaultText)));
        } else if (m.type == "doubles") {
            EXPECT_DOUBLE_EQ(std::stod(values[i].value), std::stod(m.defaultText));
        } else {
            // Other types compare as text: the default's configuration text must equal the printed
            // value.
            EXPECT_EQ(values[i].value, m.defaultText);
        }
    }
}

// A value of the member's type other than its default, as configuration text.
std::string otherValue(const Member &m) {
    // Booleans flip: true becomes false, and any other default becomes true.
    if (m.type == "bool") return m.defaultText == "true" ? "false" : "true";
    // Integers move by 3, so a default of 5 becomes 8; stoll throws if the default text is not a
    // number.
    if (m.type == "int" || m.type == "unsigned") return std::to_string(std::stoll(m.defaultText) + 3);
    // std::to_string prints six decimals, so a default of 0.1 becomes 0.600000.
    if (m.type == "float" || m.type == "double") return std::to_string(std::stod(m.defaultText) + 0.5);
    // Appending text with a space checks that strings keep embedded spaces.
    if (m.type == "string") return m.defaultText + "x y";
    // List types get fixed two-element values, with a negative number in the numeric lists.
    if (m.type == "ints") return "7,-8";
    if (m.type == "doubles") return "0.25,-1.5";
    if (m.type == "strings") return "none,none";
    if (m.type == "enum") {
        // Takes the first value, or the second when the first is the default, so such an enum
        // needs two values. The lowercase text checks that the reader accepts lowercase, while the
        // printed value is uppercase.
        std::string other = m.values[0] == m.defaultText ? m.values[1] : m.values[0];
        std::transform(other.begin(), other.end(), other.begin(), ::tolower);
        return other;
    }
    // A type word not handled above fails the test.
    ADD_FAILURE() << "type " << m.type;
    // The empty return only completes the function after the failure is recorded.
    return "";
}

// Every key of the list reaches its own member: all keys given at once with non-default values,
// none left unread, each member holding exactly its value afterwards.
TEST(ParameterDefinitionsTest, EveryKeyIsReadIntoItsMember) {
    const Definitions &d = definitions();
    ParameterParser parser;
    std::map<std::string, std::string> given;
    for (const Member &m : d.members) {
        // Every key is given once with its non-default value, and then a single parse reads them
        // all.
        given[m.name] = otherValue(m);
        parser.set(m.name, given[m.name]);
    }
    // A default-constructed Parameters is the target, so any member left unread keeps its default
    // and fails the comparison.
    odometry::Parameters p;
    p.parse(parser);
    // No exception here means the parse read every key that was given.
    EXPECT_NO_THROW(parser.checkUnusedParameters());
    const auto values = odometry::parameterValues(p);
    ASSERT_EQ(values.size(), d.members.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // Each printed value is checked against the text given for its own key, which catches two
        // keys read into the same member.
        const Member &m = d.members[i];
        SCOPED_TRACE(m.name);
        std::string expected = given[m.name];
        // Enumeration values are printed uppercase, so the lowercase input is raised before
        // comparing.
        if (m.type == "enum") std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
        if (m.type == "float" || m.type == "double") {
            // A tolerance of 1e-6 (1 + |x|) covers float rounding of values such as 0.600000 and
            // stays positive when the value is zero.
            EXPECT_NEAR(std::stod(values[i].value), std::stod(expected), 1e-6 * (1 + std::abs(std::stod(expected))));
        } else {
            EXPECT_EQ(values[i].value, expected);
        }
    }
}

// The reader holds key texts only as digests: no member key, set name or enumeration value
// appears as a string literal in the generated reader.
TEST(ParameterDefinitionsTest, ReaderHoldsNoKeyText) {
    // MURVEX_GENERATED_READER names the generated reader's source file, which is read whole as
    // text.
    std::ifstream file(MURVEX_GENERATED_READER);
    ASSERT_TRUE(file.is_open()) << MURVEX_GENERATED_READER;
    const std::string source((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::set<std::string> literals;
    // Pairs each quote with the next one: for the text a "x" b "y" the literals are x and y.
    // Starting the next search after the closing quote keeps the text between two literals from
    // being read as one.
    for (size_t start = source.find('"'); start != std::string::npos; start = source.find('"', start)) {
        const size_t end = source.find('"', start + 1);
        // An odd number of quotes leaves one without a partner, which stops the test.
        ASSERT_NE(end, std::string::npos);
        literals.insert(source.substr(start + 1, end - start - 1));
        start = end + 1;
    }
    // Only member names can be exempt: deprecated names, parameterSets and none may appear as
    // literals, while enumeration values and set names are never allowed.
    std::set<std::string> allowed(definitions().deprecated.begin(), definitions().deprecated.end());
    allowed.insert("parameterSets");
    allowed.insert("none");
    for (const Member &m : definitions().members) {
        if (!allowed.count(m.name)) {
            EXPECT_EQ(literals.count(m.name), 0u) << m.name;
        }
        for (const std::string &v : m.values) EXPECT_EQ(literals.count(v), 0u) << v;
    }
    for (const std::string &s : definitions().sets) EXPECT_EQ(literals.count(s), 0u) << s;
}

// Names under which the other subsystems read settings, as they write them, with the key that
// holds each setting. Kept by hand from those subsystems' descriptions of the configuration they
// need, so that a setting dropped from the list, or renamed, shows up here.
struct ReliedName {
    // The name as the subsystem writes it, which may carry a group prefix such as odometry.
    const char *name;
    const char *key; // the same text unless the setting has another key
    // The type word that the definition list must give the key.
    const char *type;
};

// Grouped by the subsystem that reads the names. An entry has an empty key when the name is itself
// the key; otherwise the key is the one that stores the setting named differently there, whether
// by a prefix or a rename.
const std::vector<ReliedName> kReliedNames = {
    // Camera input and feature tracker.
    {"accelerometerBiasDecayRate", "", "double"}, {"accelerometerBiasPriorStd", "", "double"},
    {"accelerometerBiasRandomWalkStd", "", "double"}, {"accelerometerNoiseStd", "", "double"},
    {"accelerometerScalePriorStd", "", "double"}, {"allowMonoTracks", "", "bool"}, {"camPoseCount", "", "int"},
    {"cameraOverlapFraction", "", "float"}, {"cameraOverlapMode", "", "enum"},
    {"conditionedPosePriorStd", "", "double"}, {"depthCloudMaxDistance", "", "float"},
    {"depthCloudMinDistance", "", "float"}, {"depthCloudNormalMaxDistance", "", "float"},
    {"depthCloudNormalRadius", "", "int"}, {"depthCloudNormals", "", "bool"}, {"depthCloudStride", "", "int"},
    {"descriptorBucketCellSize", "", "float"}, {"descriptorCullingCellSize", "", "float"},
    {"descriptorMaxCameras", "", "int"}, {"descriptorMaxDistance", "", "float"},
    {"descriptorMaxTracksNoCells", "", "int"}, {"descriptorMaxTracks", "", "int"},
    {"descriptorPixelDistanceWeight", "", "float"}, {"descriptorScaleRatioWeight", "", "float"},
    {"detectFreakFeatures", "", "bool"}, {"duplicateFrameThreshold", "", "double"},
    {"epipolarThreshold", "", "float"}, {"epipolarVisualizationMode", "epipolarVisualization", "enum"},
    {"essentialMatrixConfidence", "", "double"}, {"essentialMatrixMaxIterations", "", "int"},
    {"essentialMatrixThreshold", "", "double"}, {"estimateTimeShift", "", "bool"}, {"fastThreshold", "", "int"},
    {"featureDetector", "featureDetectorType", "string"}, {"gfttBlockSize", "", "int"},
    {"gfttHarrisK", "", "double"}, {"gfttMinDistance", "", "double"}, {"gfttQualityLevel", "", "double"},
    {"gravity", "", "double"}, {"gyroscopeBiasDecayRate", "", "double"}, {"gyroscopeBiasPriorStd", "", "double"},
    {"gyroscopeBiasRandomWalkStd", "", "double"}, {"gyroscopeNoiseStd", "", "double"},
    {"initialAccelerometerBias", "", "doubles"}, {"initialAccelerometerScale", "", "doubles"},
    {"initialGyroscopeBias", "", "doubles"}, {"inputRectified", "", "bool"}, {"loadFreakFeatures", "", "bool"},
    {"maskRectangles", "", "doubles"}, {"maxDepth", "", "double"}, {"maxTracks", "", "int"},
    {"minDepth", "", "double"}, {"minFeatureDistanceRelative", "", "double"}, {"monoTrackFraction", "", "float"},
    {"noiseScale", "", "double"}, {"opticalFlowEpsilon", "", "double"}, {"opticalFlowMaxIterations", "", "int"},
    {"opticalFlowMaxLevel", "", "int"}, {"opticalFlowMinEigenvalue", "", "double"},
    {"opticalFlowWindowSize", "", "int"}, {"orientationPriorStd", "", "double"},
    {"overlapProjectionDistance", "", "float"}, {"positionPriorStd", "", "double"},
    {"ransacMinInlierFraction", "ransacMinInlierRatio", "double"}, {"ransacSeed", "", "int"},
    {"rectifiedCylindrical", "", "bool"}, {"rectifiedFocalLengthScale", "", "float"},
    {"rectifiedPrincipalPointShiftX", "", "float"}, {"rectifiedPrincipalPointShiftY", "", "float"},
    {"rectifiedWidth", "", "int"}, {"relativePoseRansacFailureProbability", "", "double"},
    {"relativePoseRansacMaxIterations", "", "int"}, {"relativePoseRansacMinIterations", "", "int"},
    {"relativePoseRansacThreshold", "", "double"}, {"relativePoseRansacUseMle", "", "bool"},
    {"rotationOnlyInlierFraction", "", "double"}, {"rotationPreferenceRatio", "", "double"},
    {"rotationRansacIterations", "", "int"}, {"rotationRansacThresholdDegrees", "", "float"},
    {"skipMotionPredictionWhenStationary", "", "bool"}, {"statePointCount", "", "int"},
    {"statePointPriorStd", "", "double"}, {"stationaryGyroscopeBiasVariance", "", "double"},
    {"stationaryUpdateVariance", "", "double"},
    {"stereoRansacFailureProbability", "absolutePoseRansacFailureProbability", "double"},
    {"stereoRansacMaxIterations", "absolutePoseRansacMaxIterations", "int"},
    {"stereoRansacMinIterations", "absolutePoseRansacMinIterations", "int"},
    {"stereoRansacThreshold", "absolutePoseRansacThreshold", "double"},
    {"stereoRansacUseMle", "absolutePoseRansacUseMle", "bool"}, {"subPixelEpsilon", "", "double"},
    {"subPixelMaxIterations", "", "int"}, {"subPixelWindowSize", "", "int"}, {"timeShiftPriorStd", "", "double"},
    {"trackSecondaryOverTime", "", "bool"}, {"trackStatistics", "", "bool"}, {"trackerDebugOutput", "", "bool"},
    {"trackerSeed", "", "unsigned"}, {"trackerVisualizationMode", "flowVisualization", "enum"},
    {"trailOrientationPriorStd", "", "double"}, {"trailPositionPriorStd", "", "double"},
    {"upgradeMonoTracks", "", "bool"}, {"upright2pRansacFailureProbability", "", "double"},
    {"upright2pRansacMaxIterations", "", "int"}, {"upright2pRansacMinIterations", "", "int"},
    {"upright2pRansacThreshold", "", "double"}, {"upright2pRansacUseMle", "", "bool"},
    {"usableImageFraction", "", "double"}, {"useFlowPrediction", "", "bool"}, {"useMonoRansac", "", "bool"},
    {"useOrbDescriptors", "", "bool"}, {"useRectification", "", "bool"}, {"useRelativePoseEstimator", "", "bool"},
    {"useStationaryImuAveraging", "", "bool"}, {"useStereoObservations", "", "bool"},
    {"useStereoRansac", "", "bool"}, {"useStereoUpright2pRansac", "useStereoUpright2p", "bool"},
    {"useStereo", "", "bool"}, {"useUnscentedPrediction", "", "bool"}, {"validateTrackPixels", "", "bool"},
    {"velocityPriorStd", "", "double"}, {"visualizeDetectionMasks", "detectionMaskVisualization", "bool"},
    // Filter updates, session and synchronisation.
    {"accAnomalyFilterEnabled", "", "bool"}, {"accAnomalyRunLength", "", "int"}, {"accAnomalyThreshold", "", "double"},
    {"allowTrackGaps", "", "bool"}, {"altitudeRelativeToFirst", "", "bool"}, {"altitudeStd", "", "double"},
    {"batchVisualUpdates", "", "bool"}, {"blockingReplay", "", "bool"}, {"cameraFrameRate", "", "double"},
    {"conditionOnLastPoseInterval", "", "double"}, {"correctRollingShutter", "", "bool"},
    {"depthErrorScale", "", "float"}, {"depthPointCloudEnabled", "", "bool"}, {"depthScoreWeighting", "", "bool"},
    {"duplicateFrameCheckEnabled", "", "bool"}, {"duplicateFrameTolerance", "duplicateFrameThreshold", "double"},
    {"ekfInitAllowed", "", "bool"}, {"ekfInitMinMatches", "", "unsigned"}, {"ekfInitPoseVariance", "", "double"},
    {"estimateImuCameraTimeShift", "estimateTimeShift", "bool"}, {"externalPoseAlwaysRealign", "", "bool"},
    {"externalPoseFusionEnabled", "", "bool"}, {"externalPoseImmediateUpdate", "", "bool"},
    {"externalPoseMaxAccuracy", "", "double"}, {"externalPoseUncertaintyScale", "", "float"},
    {"featureDepthEnabled", "", "bool"}, {"frameRateLimiterEnabled", "", "bool"}, {"frontEndEnabled", "", "bool"},
    {"frontEndOutputDelay", "", "double"}, {"frontEndOutputPerImuSample", "", "bool"},
    {"frontEndSmoothingDivisor", "", "float"}, {"frontEndSmoothingMaxJump", "", "double"},
    {"frontEndSmoothing", "", "bool"}, {"gnssAlignmentMinDistance", "", "double"}, {"gnssFusionEnabled", "", "bool"},
    {"gnssMaxAccuracy", "", "double"}, {"gnssPositionUpdateEnabled", "", "bool"},
    {"gnssUncertaintyScale", "", "double"}, {"gravityMagnitude", "gravity", "double"},
    {"gyroAnomalyFilterEnabled", "", "bool"}, {"gyroAnomalyRunLength", "", "int"},
    {"gyroAnomalyThreshold", "", "double"}, {"horizontalSpeedTarget", "", "double"},
    {"horizontalSpeedUpdateEnabled", "", "bool"}, {"horizontalSpeedUpdateThreshold", "", "double"},
    {"horizontalSpeedVariance", "", "double"}, {"icpEnabled", "", "bool"}, {"imuPairingDelay", "", "int"},
    {"imuSamplesBeforeFirstFrame", "", "int"}, {"imuSortDelay", "", "float"}, {"josephCovarianceUpdate", "", "bool"},
    {"levelAngleThreshold", "", "float"}, {"levelVerticalVelocityStd", "", "double"},
    {"levelVerticalVelocityUpdateEnabled", "", "bool"}, {"lidarExclusionSector", "", "doubles"},
    {"lidarIndex", "", "int"}, {"lidarIntensityColors", "", "bool"}, {"lidarPointStride", "", "int"},
    {"limitStereoDepth", "", "bool"}, {"linearTrackTriangulation", "", "bool"}, {"maxBufferedAuxSamples", "", "int"},
    {"maxBufferedFrames", "", "unsigned"}, {"maxBufferedImuSamples", "", "unsigned"},
    {"maxBufferedLidarSamples", "", "int"}, {"maxBufferedTriggers", "", "int"}, {"maxSlamMapPointUpdates", "", "int"},
    {"maxStereoDepth", "", "float"}, {"maxSuccessfulVisualUpdates", "", "int"},
    {"maxTriangulationDistance", "", "double"}, {"maxVisualUpdateTriangulations", "", "int"},
    {"measurementNoiseScale", "noiseScale", "double"}, {"minTriangulationDistance", "", "double"},
    {"minVisualUpdateTrackLength", "", "int"}, {"monoTrackWeight", "", "float"}, {"nextGenBackEnd", "", "bool"},
    {"nextGenTrailFromOutput", "", "bool"}, {"outputAllStatuses", "", "bool"}, {"outputEnabled", "", "bool"},
    {"outputInitialization", "", "bool"}, {"outputLostTracking", "", "bool"}, {"pointCloudMaxDistance", "", "float"},
    {"pointCloudMinDistance", "", "float"}, {"pointCloudNormalMaxDistance", "", "float"},
    {"pointCloudNormalRadius", "", "int"}, {"pointCloudNormalsEnabled", "", "bool"},
    {"predictionDepth", "", "double"}, {"removeRejectedTracks", "", "bool"}, {"resetExternalPoseOnVps", "", "bool"},
    {"resetIfNeverTracking", "", "bool"}, {"resetOnLostTracking", "", "bool"}, {"slamDistanceStartMode", "", "bool"},
    {"slamFeedbackAlternate", "", "bool"}, {"slamFeedbackMode", "", "enum"}, {"slamFeedback", "", "bool"},
    {"slamKeyFramePoseAbsolute", "", "bool"}, {"slamKeyFramePoseAnchor", "", "bool"},
    {"slamKeyFramePoseOrientation", "", "bool"}, {"slamKeyFramePoseVariance", "", "float"},
    {"slamLandmarkLocalizerMode", "", "bool"}, {"slamMapPointGatingNoise", "", "float"},
    {"slamMapPointUpdateNoise", "", "float"}, {"slamPosePriorUseOrientation", "", "bool"},
    {"startupZeroVelocityDuration", "", "double"}, {"startupZeroVelocityEnabled", "", "bool"},
    {"startupZeroVelocityInterval", "", "double"}, {"startupZeroVelocityTimeConstant", "", "double"},
    {"startupZeroVelocityVariance", "", "double"}, {"stationarityDetectionEnabled", "", "bool"},
    {"stationarityMaxStdDev", "", "double"}, {"stationarityTStatThreshold", "", "double"},
    {"stationarityWindowSize", "", "double"}, {"stereoDepthEnabled", "", "bool"},
    {"stereoDisparityEnabled", "", "bool"}, {"stereoFeatureDepthOnly", "", "bool"},
    {"stillImageMaxAngle", "", "double"}, {"stillImageMinDuration", "", "float"},
    {"stillImageMinStillFraction", "", "float"}, {"stillImageMinTrackFraction", "", "float"},
    {"timeShiftOffset", "", "double"}, {"trackFrameSampleFraction", "", "double"},
    {"trackFrameSelectionMode", "", "enum"}, {"trackPointCloudEnabled", "", "bool"},
    {"trackerMaxTracks", "maxTracks", "int"}, {"trackerVioPoses", "", "bool"},
    {"trackingQualityDegradedThreshold", "", "float"}, {"trackingQualityInitThreshold", "", "float"},
    {"trackingQualityLostThreshold", "", "float"}, {"trackingQualityMaxRejectedFraction", "", "float"},
    {"trackingQualityMinAcceptedFraction", "", "float"}, {"trackingQualityMinInitSeconds", "", "float"},
    {"trackingQualityRecoveryThreshold", "", "float"}, {"trackingQualityRecoveryWindowFill", "", "float"},
    {"trackingQualityRecoveryWindowSeconds", "", "float"}, {"trackingQualityWindowSeconds", "", "float"},
    {"trackingTimeout", "", "double"}, {"trailBinaryTierCount", "", "int"}, {"trailKeepUnobservedFrames", "", "bool"},
    {"trailSlowDropInterval", "", "int"}, {"trailSlowSlotCount", "", "int"},
    {"triangulationMaxIterations", "", "int"}, {"triangulationMinRcond", "", "double"},
    {"triangulationRelativeTolerance", "", "double"}, {"triangulationResidualScale", "", "double"},
    {"useSlam", "", "bool"}, {"useStereoTriangulation", "", "bool"}, {"vioCpuCores", "cpuAffinity", "string"},
    {"vioThread", "", "bool"}, {"visualStationarityGyroBiasVariance", "", "double"},
    {"visualStationarityUpdateEnabled", "", "bool"}, {"visualStationarityVelocityVariance", "", "double"},
    {"visualUpdateFrameStride", "", "int"}, {"visualUpdateGateInflation", "", "double"},
    {"visualUpdateGatingNoise", "", "double"}, {"visualUpdateNoise", "", "double"},
    {"visualUpdateOnAllFrames", "", "bool"}, {"visualUpdateRandomSeed", "", "unsigned"},
    {"visualUpdateRmsThreshold", "", "double"}, {"visualUpdateRowsPerState", "", "double"},
    {"visualUpdateScoringMethod", "", "enum"}, {"visualUpdateStatistics", "", "bool"},
    {"visualUpdatesEnabled", "", "bool"}, {"vpsCameraIndex", "", "int"}, {"vpsGateInflation", "", "double"},
    {"vpsGatingNoise", "", "double"}, {"vpsUpdateNoise", "", "double"}, {"waitForExternalPose", "", "bool"},
    // Engine and map optimiser.
    {"useAbsolutePosePrior", "", "bool"}, {"useLandmarks", "", "bool"}, {"useVioAbsolutePrior", "", "bool"},
    // SLAM pipeline and replay.
    {"aprilTagPath", "", "string"}, {"aprilTagSize", "", "float"}, {"fixedMap", "", "bool"},
    {"icpMaxCorrespondenceAngle", "", "float"}, {"keyframeCandidateInterval", "", "int"},
    {"mapLoadPath", "", "string"}, {"mapSavePath", "", "string"},
    {"odometry.cameraTrailLength", "camPoseCount", "int"}, {"pauseData", "replayPauseData", "string"},
    {"slam.delayFrames", "delayFrames", "int"}, {"slam.waitForResultsFrames", "waitForResultsFrames", "int"},
    {"targetFrameWidth", "", "ints"},
    // Dense reconstruction, in its order, and the device plug-in's engine configuration text.
    {"reconstructionEnabled", "", "bool"}, {"reconstructionVoxelSize", "", "float"},
    {"reconstructionMinDistance", "", "float"}, {"reconstructionMaxDistance", "", "float"},
    {"reconstructionFreeSpaceSamples", "", "unsigned"}, {"reconstructionBehindSamples", "", "unsigned"},
    {"reconstructionRandomSamples", "", "bool"}, {"reconstructionMinPlaneSamples", "", "unsigned"},
    {"reconstructionMaxLeafSamples", "", "unsigned"}, {"reconstructionBandWidth", "", "float"},
    {"reconstructionFreeSpaceMargin", "", "float"}, {"reconstructionFaceThreshold", "", "float"},
    {"reconstructionColoredPointsOnly", "", "bool"}, {"reconstructionTexturing", "", "bool"},
    {"reconstructionBlendViews", "", "bool"}, {"reconstructionColorFallback", "", "bool"},
    {"reconstructionViewSearchLimit", "", "float"}, {"reconstructionImageBudget", "", "float"},
    {"reconstructionTextureSize", "", "int"}, {"reconstructionMeshOutputPath", "", "string"},
    {"aeEnabled", "", "bool"}, {"computeStereoPointCloud", "", "bool"}, {"stereoPointCloudMaxDepth", "", "float"},
    {"stereoPointCloudStride", "", "int"},
};

TEST(ParameterDefinitionsTest, NamesOtherSubsystemsRelyOnAreKeys) {
    const auto byName = membersByName();
    for (const ReliedName &relied : kReliedNames) {
        // An empty key text means the key is the name itself.
        const std::string key = *relied.key ? relied.key : relied.name;
        SCOPED_TRACE(relied.name);
        const auto found = byName.find(key);
        // ASSERT ends this test at the first missing key, because the type check below
        // dereferences the entry found.
        ASSERT_NE(found, byName.end()) << "no key " << key;
        // The relied type must equal the list's type word, for example enum for
        // trackFrameSelectionMode.
        EXPECT_EQ(found->second.type, relied.type);
    }
    // The reconstruction reads its twenty settings from the SLAM group, in this order.
    std::vector<std::string> reconstruction;
    for (const Member &m : definitions().members) {
        // rfind with position 0 tests for the prefix; reconstructionFromKeyframes shares the
        // prefix but is not one of the twenty.
        if (m.name.rfind("reconstruction", 0) == 0 && m.name != "reconstructionFromKeyframes") {
            EXPECT_EQ(m.group, "slam") << m.name;
            reconstruction.push_back(m.name);
        }
    }
    // Twenty settings, all in the slam group, whose first and last in list order must be these two
    // names.
    ASSERT_EQ(reconstruction.size(), 20u);
    EXPECT_EQ(reconstruction.front(), "reconstructionEnabled");
    EXPECT_EQ(reconstruction.back(), "reconstructionMeshOutputPath");
    // Sets that the device plug-in selects.
    const auto &sets = definitions().sets;
    // Set names that the device plug-in's configuration asks for; each must exist in the list.
    for (const char *set : {"wrapper-base", "oak-d", "live", "fast-vio", "april-tags"}) {
        EXPECT_NE(std::find(sets.begin(), sets.end(), set), sets.end()) << set;
    }
}

// Any set, alone or after another, leaves a configuration in which SLAM can start.
TEST(ParameterDefinitionsTest, EverySetKeepsSlamStartable) {
    // Every ordered pair of sets, each set with itself included: with 29 sets that is 29 times 29
    // = 841 parses.
    for (const std::string &first : definitions().sets) {
        for (const std::string &second : definitions().sets) {
            ParameterParser parser;
            // The second set is given after the first, in one comma-separated value of
            // parameterSets.
            parser.set("parameterSets", first + "," + second);
            odometry::Parameters p;
            // Each parse starts from a fresh Parameters and parser, so no pair sees another's
            // settings.
            p.parse(parser);
            // The camera trail must be longer than the SLAM delay plus the frames waited for
            // results plus one; delays of 2 and 3, for example, need at least 7 poses.
            EXPECT_GT(p.odometry.camPoseCount, p.slam.delayFrames + p.slam.waitForResultsFrames + 1)
                << first << "," << second;
        }
    }
}

// The set table gives sets no assignment to these members: a set never changes them.
TEST(ParameterDefinitionsTest, SetsLeaveTheMembersTheTableGivesThemAlone) {
    // The defaults to compare against.
    const odometry::Parameters d;
    for (const std::string &set : definitions().sets) {
        ParameterParser parser;
        // One set alone, with no other key given.
        parser.set("parameterSets", set);
        odometry::Parameters p;
        p.parse(parser);
        EXPECT_EQ(p.tracker.useStereo, d.tracker.useStereo) << set;
        EXPECT_EQ(p.odometry.vioThread, d.odometry.vioThread) << set;
        EXPECT_EQ(p.odometry.blockingReplay, d.odometry.blockingReplay) << set;
        EXPECT_EQ(p.slam.fixedMap, d.slam.fixedMap) << set;
        EXPECT_EQ(p.slam.useAbsolutePosePrior, d.slam.useAbsolutePosePrior) << set;
        EXPECT_EQ(p.odometry.maxSuccessfulVisualUpdates, d.odometry.maxSuccessfulVisualUpdates) << set;
        EXPECT_EQ(p.odometry.outputJsonExtras, d.odometry.outputJsonExtras) << set;
        EXPECT_EQ(p.slam.pointCloudNormalsEnabled, d.slam.pointCloudNormalsEnabled) << set;
    }
}

// The device plug-in's engine text: flat YAML lines and the set list.
TEST(ParameterDefinitionsTest, DevicePluginConfigurationIsAccepted) {
    // Flat YAML, with booleans spelled True and False and the set list in brackets.
    std::istringstream yaml("useStereo: False\n"
                            "depthErrorScale: 0.1\n"
                            "useSlam: True\n"
                            "keyframeCandidateInterval: 0\n"
                            "mapLoadPath: map.bin\n"
                            "fixedMap: True\n"
                            "aprilTagPath: tags.json\n"
                            "mapSavePath: out.bin\n"
                            "computeStereoPointCloud: True\n"
                            "stereoPointCloudMaxDepth: 3.0\n"
                            "stereoPointCloudStride: 10\n"
                            "aeEnabled: True\n"
                            "parameterSets: [wrapper-base,oak-d,live,fast-vio,april-tags]\n");
    ParameterParser parser;
    // parseYaml fills this parser, and parse then reads its keys like those given with set.
    parser.parseYaml(yaml);
    odometry::Parameters p;
    p.parse(parser);
    // Every line was read by some member, so no unused key is left.
    EXPECT_NO_THROW(parser.checkUnusedParameters());
    EXPECT_FALSE(p.tracker.useStereo);
    EXPECT_FLOAT_EQ(p.odometry.depthErrorScale, 0.1f);
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_EQ(p.slam.keyframeCandidateInterval, 0);
    EXPECT_EQ(p.slam.mapLoadPath, "map.bin");
    EXPECT_TRUE(p.slam.computeStereoPointCloud);
    EXPECT_EQ(p.slam.stereoPointCloudStride, 10);
    EXPECT_TRUE(p.odometry.aeEnabled);
    EXPECT_TRUE(p.slam.useLandmarks);          // from april-tags
    EXPECT_EQ(p.odometry.camPoseCount, 8);     // from fast-vio
    EXPECT_TRUE(p.odometry.outputQueueDropOldest); // from live
    // SLAM can start with this trail length.
    EXPECT_GT(p.odometry.camPoseCount, p.slam.delayFrames + p.slam.waitForResultsFrames + 1);
}

} // namespace
