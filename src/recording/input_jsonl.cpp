/*
 * Reads a recording folder's data.jsonl one line at a time into odometry::InputLine records for
 * the replay. InputJSONL opens the file when it is built and counts the cameras by probing video
 * files. readLine parses each line with nlohmann::json, skips malformed lines with rate-limited
 * warnings, and hands the line to one reader chosen by the first known top-level key. The readers
 * share the current raw text (lineText) and the vpsPoseSeen flag. estimateFrameRate and
 * camerasWithPictures open their own streams, so they never move readLine's position;
 * InputI::create is the entry point.
 */
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "recording/input_filter.hpp"
#include "recording/json_members.hpp"
#include "recording/lidar_file.hpp"
#include "recording/recording_folder.hpp"
#include "util/files.hpp"
#include "util/lidar_model.hpp"
#include "util/logging.hpp"
#include "util/strings.hpp"

namespace odometry {
namespace {

using json = nlohmann::json;
using recording::JsonMembers;

// Bound on a frames entry's cameraInd in both readFrames and camerasWithPictures: indices 0 to 4
// are accepted.
constexpr int kMaxCameras = 5;
// Far above any line the recorder writes; a longer one is a damaged file, not data to load whole.
constexpr std::size_t kMaxLineBytes = 32u << 20;

// Named-pose members in the order they are looked for, and the text their name becomes.
struct NamedPoseKey {
    const char *name;
    // Empty: the line text is kept as written; non-empty: readNamedPose puts this text in place of
    // the member name.
    const char *replacement;
};
// Order matters because readNamedPose stops at the first name present: a line holding both
// "groundTruth" and "output" is kept as a groundTruth line and is not renamed.
constexpr NamedPoseKey kNamedPoseKeys[] = {{"groundTruth", ""}, {"ARKit", ""}, {"arengine", ""}, {"arcore", ""},
    {"realsense", ""}, {"output", "outputPrevious"}};

// "rgb" and "rgba" both map to RGB. Any other name throws, which ends the whole readLine call with
// an exception instead of skipping the line.
murvex::ColorFormat colorFormatFromName(const std::string &name) {
    if (name == "gray") return murvex::ColorFormat::GRAY;
    if (name == "rgb" || name == "rgba") return murvex::ColorFormat::RGB;
    if (name == "gray16") return murvex::ColorFormat::GRAY16;
    if (name == "none") return murvex::ColorFormat::NONE;
    throw std::runtime_error("Unsupported recorder color format " + name);
}

// Zero-initialised, so every off-diagonal element is 0; used for GNSS covariances and for the
// default VPS position covariance.
recording::Matrix3 diagonal(double a, double b, double c) {
    recording::Matrix3 m{};
    m[0][0] = a;
    m[1][1] = b;
    m[2][2] = c;
    return m;
}

// std::getline with a bound: the next line (without its "\n") into `text`; false at the end of
// the input. Throws std::runtime_error for a line longer than kMaxLineBytes.
bool readBoundedLine(std::istream &input, std::string &text, const std::string &path, long lineNumber) {
    text.clear();
    // 64 KiB buffer: each getline pass stores at most 65535 characters, so longer lines are put
    // together from several passes.
    char chunk[1 << 16];
    for (;;) {
        input.getline(chunk, sizeof(chunk));
        auto count = static_cast<std::size_t>(input.gcount());
        // getline sets failbit when it fills the buffer without meeting a '\n'. Example: a
        // 70000-byte line gives 65535 characters with chunkFull true, then 4465 more plus the
        // '\n'.
        const bool chunkFull = input.fail() && !input.eof() && count == sizeof(chunk) - 1;
        const bool lineEnded = !input.fail() && !input.eof();
        // gcount counts the extracted '\n', but getline does not store it in chunk.
        if (lineEnded) --count; // the "\n" was counted
        // Checked before appending, so `text` never grows past the limit. The error names the line
        // number the caller passed in.
        if (text.size() + count > kMaxLineBytes) {
            throw std::runtime_error(util::formatString(
                "Line %ld of %s is longer than %zu bytes.", lineNumber, path.c_str(), kMaxLineBytes));
        }
        text.append(chunk, count);
        if (lineEnded) return true;
        // Reached at end of input: a last line without a trailing '\n' still counts if it has
        // content, while the empty rest after a final '\n' gives false.
        if (!chunkFull) return !text.empty(); // the end of the input
        // Only failbit is cleared, so the next pass continues the same line; eofbit and badbit
        // stay set.
        input.clear(input.rdstate() & ~std::ios::failbit);
    }
}

// Counts events and says when to print: the 1st, 10th, 100th ... time.
class RateLimit {
public:
    bool next() {
        // Trace: calls 1, 10 and 100 return true, and reportAt then becomes 10, 100 and 1000;
        // calls 2-9 and 11-99 return false.
        if (++count < reportAt) return false;
        reportAt *= 10;
        return true;
    }

private:
    long count = 0;
    long reportAt = 1;
};

// Holds one open stream over data.jsonl. readLine advances it, rewind reopens it, and the const
// queries never touch it.
class InputJSONL : public InputI {
public:
    InputJSONL(const std::string &folder, double lidarTimeOffset)
        : folder(folder), dataPath(util::joinPath(folder, "data.jsonl")), lidarTimeOffset(lidarTimeOffset) {
        // A non-empty problem text means the path cannot be read as a regular file; building the
        // object then fails.
        const std::string problem = util::regularFileProblem(dataPath);
        if (!problem.empty()) throw std::runtime_error(problem + ".");
        input.open(dataPath);
        if (!input) throw std::runtime_error("Could not open " + dataPath + ".");
        bool isImageFolder;
        // Cameras are counted upward from index 0 and the count stops at the first index with no
        // video. Videos 0 and 2 without 1 give one camera, and no video 0 gives 0.
        if (!findVideoFile(0, isImageFolder).empty()) {
            cameraCount = 1;
            while (!findVideoFile(cameraCount, isImageFolder).empty()) ++cameraCount;
        }
    }

    // Loops until a line parses. It returns false only at the end of the input. Lines that are not
    // objects, carry "version" or have no "time" return true with a default InputLine, where every
    // has* flag is false.
    bool readLine(InputLine &line) override {
        line = InputLine();
        json value;
        for (;;) {
            if (!readBoundedLine(input, lineText, dataPath, ++lineNumber)) return false;
            // Drops the '\r' of CRLF line endings before parsing.
            if (!lineText.empty() && lineText.back() == '\r') lineText.pop_back();
            // With exceptions off, bad JSON yields a discarded value instead of throwing, so the
            // loop can skip it.
            value = json::parse(lineText, nullptr, false);
            if (!value.is_discarded()) break;
            // A crash mid-write leaves a cut last line; the lines before it are still good.
            if (malformedLines.next()) util::warn("Malformed JSON line: %s", lineText.c_str());
        }
        if (!value.is_object() || value.contains("version") || !value.contains("time")) return true;

        const JsonMembers members(lineText, lineNumber);
        line.time = members.number(value["time"], "time");
        // The first matching key wins and the others are ignored: a line with both "sensor" and
        // "frames" is read only as a sensor line.
        if (value.contains("sensor")) {
            readSensor(members, members.object(value["sensor"], "sensor"), line);
        } else if (value.contains("frames")) {
            readFrames(members, value, line);
        } else if (value.contains("gps")) {
            readGnss(members, members.object(value["gps"], "gps"), "gps", line);
        } else if (value.contains("rtkgps")) {
            readGnss(members, members.object(value["rtkgps"], "rtkgps"), "rtkgps", line);
        } else if (value.contains("lidar")) {
            readLidar(members, members.object(value["lidar"], "lidar"), line);
        } else if (value.contains("depth")) {
            // Depth lines of other tools carry nothing the replay uses.
        } else if (value.contains("externalPose") && !vpsPoseSeen) {
            readExternalPose(members, members.object(value["externalPose"], "externalPose"), line);
        } else if (value.contains("trigger")) {
            const json &trigger = members.object(value["trigger"], "trigger");
            // A trigger without "tag" leaves triggerTag at -1.
            if (trigger.contains("tag")) line.triggerTag = members.integer(trigger["tag"], "trigger.tag");
        } else if (value.contains("vps")) {
            readVps(members, members.object(value["vps"], "vps"), line);
        } else {
            // Lines matching none of the named-pose keys either return true with nothing but time
            // set.
            readNamedPose(value, line);
        }
        return true;
    }

    // clear() resets the eof and fail bits left by reading to the end. Only lineNumber is reset:
    // the malformed-line rate limit, lidarFileWarned and vpsPoseSeen keep their values.
    void rewind() override {
        input.close();
        input.clear();
        input.open(dataPath);
        lineNumber = 0;
    }

    std::string findVideoFile(int cameraIndex, bool &isImageFolder) const override {
        return recording::findVideoFile(folder, cameraIndex, isImageFolder);
    }

    std::string getPath() const override { return dataPath; }

    int getCameraCount() const override { return cameraCount; }

    bool estimateFrameRate(double &fps) const override;
    std::vector<int> camerasWithPictures() const override;

private:
    // Sensor types other than gyroscope, accelerometer and altitude are ignored without a warning.
    void readSensor(const JsonMembers &members, const json &sensor, InputLine &line) const {
        const std::string &type = members.string(members.member(sensor, "type", "sensor.type"), "sensor.type");
        const auto values = [&](std::size_t count) -> const json & {
            return members.array(members.member(sensor, "values", "sensor.values"), "sensor.values", count);
        };
        const auto vector = [&]() {
            const json &v = values(3);
            return recording::Vector3{members.number(v[0], "sensor.values[0]"),
                members.number(v[1], "sensor.values[1]"), members.number(v[2], "sensor.values[2]")};
        };
        if (type == "gyroscope") {
            line.gyroscope = vector();
            line.hasGyroscope = true;
        } else if (type == "accelerometer") {
            line.accelerometer = vector();
            line.hasAccelerometer = true;
        } else if (type == "altitude") {
            // Altitude uses only the first element of a one-element values array, narrowed to
            // float.
            line.altitude = static_cast<float>(members.number(values(1)[0], "sensor.values[0]"));
            line.hasAltitude = true;
        }
    }

    // "number" is required even when "frames" is empty. Each entry's time defaults to the line's
    // time unless the entry gives its own.
    void readFrames(const JsonMembers &members, const json &value, InputLine &line) const {
        line.hasFrames = true;
        line.frameNumber = members.integer(members.member(value, "number", "number"), "number");
        const json &entries = members.array(value["frames"], "frames");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string path = "frames[" + std::to_string(i) + "]";
            const json &e = members.object(entries[i], path);
            InputLineFrame frame;
            frame.time = line.time;
            if (JsonMembers::has(e, "time")) frame.time = members.number(e["time"], {path, ".time"});
            if (JsonMembers::has(e, "cameraParameters")) {
                readCameraParameters(members, members.object(e["cameraParameters"], {path, ".cameraParameters"}),
                    path, frame.cameraParameters);
            }
            const int cameraInd = members.integer(members.member(e, "cameraInd", {path, ".cameraInd"}), {path, ".cameraInd"});
            // Indices outside 0-4 are reported through members.fail. The index picks the slot in
            // line.frames, so it has to be checked before the resize below.
            if (cameraInd < 0 || cameraInd >= kMaxCameras) members.fail({path, ".cameraInd"}, "a camera index 0-4");
            if (e.contains("features")) {
                const json &features = members.array(e["features"], {path, ".features"});
                std::string fPath; // reused: its buffer outlives the loop
                for (std::size_t f = 0; f < features.size(); ++f) {
                    fPath.assign(path).append(".features[").append(std::to_string(f)).append("]");
                    const json &feature = members.object(features[f], fPath);
                    // Each feature needs an integer id and a two-element point, stored as float x
                    // and y.
                    const json &point = members.array(members.member(feature, "point", {fPath, ".point"}), {fPath, ".point"}, 2);
                    frame.features.push_back({members.integer(members.member(feature, "id", {fPath, ".id"}), {fPath, ".id"}),
                        static_cast<float>(members.number(point[0], {fPath, ".point[0]"})),
                        static_cast<float>(members.number(point[1], {fPath, ".point[1]"}))});
                }
            }
            if (e.contains("colorFormat")) {
                frame.colorFormat = colorFormatFromName(members.string(e["colorFormat"], {path, ".colorFormat"}));
            }
            if (e.contains("missingBitmap")) frame.missingBitmap = members.boolean(e["missingBitmap"], {path, ".missingBitmap"});
            if (e.contains("depthScale")) {
                frame.depthScale = members.number(e["depthScale"], {path, ".depthScale"});
                frame.hasDepthScale = true;
            }
            // The recorder writes "aligned", and it is stored inverted; when it is absent,
            // unaligned stays false.
            if (e.contains("aligned")) frame.unaligned = !members.boolean(e["aligned"], {path, ".aligned"});
            if (e.contains("width")) frame.width = members.integer(e["width"], {path, ".width"});
            if (e.contains("height")) frame.height = members.integer(e["height"], {path, ".height"});
            // Reads width and height first: the depth size falls back to them, and stays -1 when
            // neither is given.
            frame.depthWidth = e.contains("depthWidth") ? members.integer(e["depthWidth"], {path, ".depthWidth"}) : frame.width;
            frame.depthHeight =
                e.contains("depthHeight") ? members.integer(e["depthHeight"], {path, ".depthHeight"}) : frame.height;
            if (e.contains("descriptorPath")) frame.descriptorPath = members.string(e["descriptorPath"], {path, ".descriptorPath"});

            // Fills gaps with placeholder frames stamped with the line time. Example: one entry
            // with cameraInd 2 gives three frames, 0 and 1 default. A repeated cameraInd
            // overwrites the earlier entry.
            while (static_cast<int>(line.frames.size()) <= cameraInd) {
                line.frames.emplace_back();
                line.frames.back().time = line.time;
            }
            line.frames[cameraInd] = std::move(frame);
        }
    }

    static void readCameraParameters(
        const JsonMembers &members, const json &p, const std::string &entryPath, api::CameraParameters &parameters) {
        const std::string path = entryPath + ".cameraParameters.";
        const auto read = [&](const char *key, double &field) {
            if (JsonMembers::has(p, key)) field = members.number(p[key], {path, key});
        };
        read("focalLengthX", parameters.fx);
        read("focalLengthY", parameters.fy);
        read("principalPointX", parameters.cx);
        read("principalPointY", parameters.cy);
        // !(x > 0) also catches NaN and the -1 default. The single focalLength then sets both
        // axes. Example: focalLengthX 500, no focalLengthY and focalLength 510 give fx = fy = 510.
        if ((!(parameters.fx > 0) || !(parameters.fy > 0)) && JsonMembers::has(p, "focalLength")) {
            parameters.fx = parameters.fy = members.number(p["focalLength"], {path, "focalLength"});
        }
    }

    static void readGnss(const JsonMembers &members, const json &g, const std::string &name, InputLine &line) {
        const auto number = [&](const char *key) {
            return members.number(members.member(g, key, name + "." + key), name + "." + key);
        };
        // "accuracy" is required. "verticalAccuracy" falls back to it.
        const double horizontal = number("accuracy");
        const double vertical = g.contains("verticalAccuracy") ? number("verticalAccuracy") : horizontal;
        // Accuracies are squared onto the diagonal. Example: accuracy 3 and verticalAccuracy 5
        // give diag(9, 9, 25).
        line.gnss.positionCovariance = diagonal(horizontal * horizontal, horizontal * horizontal, vertical * vertical);
        line.gnss.coordinates = {number("latitude"), number("longitude"), number("altitude")};
        line.gnss.time = line.time;
        line.hasGnss = true;
    }

    void readLidar(const JsonMembers &members, const json &lidar, InputLine &line) {
        const std::string &dataFile =
            members.string(members.member(lidar, "dataFile", "lidar.dataFile"), "lidar.dataFile");
        // The file name is resolved against the recording folder and may not point outside it.
        const std::string path = recording::resolveInsideFolder(folder, dataFile, "Lidar data file");
        // Read whole: a device in its place would never end.
        const std::string problem = util::regularFileProblem(path);
        if (!problem.empty()) throw std::runtime_error(problem + ".");
        std::ifstream file(path, std::ios::binary);
        // An open failure warns only once per object and leaves hasLidar false, so the line
        // carries only its time.
        if (!file) {
            if (!lidarFileWarned) util::warn("Lidar data file(s) not found: %s", path.c_str());
            lidarFileWarned = true;
            return;
        }
        line.lidar.model = util::parseLidarModel(members.string(members.member(lidar, "model", "lidar.model"), "lidar.model"));
        // The member buffer is reused from line to line, keeping its capacity for the next scan
        // file.
        lidarBytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        // Records are decoded against the line time shifted by the configured lidar time offset.
        decodeLidarRecords(reinterpret_cast<const std::uint8_t *>(lidarBytes.data()), lidarBytes.size(), line.time,
            lidarTimeOffset, line.lidar);
        line.hasLidar = true;
    }

    // Position and orientation of a pose object; false (after a warning) when it is unusable.
    static bool readPoseObject(const JsonMembers &members, const json &o, const std::string &name,
        const std::string &path, double time, recording::Pose &pose) {
        // The pose is reset first, so a false return leaves no values from an earlier pose.
        pose = recording::Pose();
        pose.time = time;
        const auto number = [&](const json &object, const char *key, const std::string &objectPath) {
            return members.number(members.member(object, key, objectPath + "." + key), objectPath + "." + key);
        };
        // A missing position only warns: the pose stays at its default position and can still
        // return true.
        if (!o.contains("position")) {
            util::warn("Missing position in `%s` pose.", name.c_str());
        } else {
            const json &p = o["position"];
            // Only the presence of "x" is checked here. A missing "y" or "z" is reported by
            // members.member as a member error, not as an invalid pose.
            if (!p.is_object() || !JsonMembers::has(p, "x")) {
                util::warn("Invalid position in `%s` pose.", name.c_str());
                return false;
            }
            const std::string pPath = path + ".position";
            pose.position = {number(p, "x", pPath), number(p, "y", pPath), number(p, "z", pPath)};
        }
        // No orientation is allowed: the default orientation is kept and the result is true.
        if (!o.contains("orientation")) return true;
        const json &q = o["orientation"];
        if (!q.is_object() || !JsonMembers::has(q, "x")) {
            util::warn("Invalid orientation in `%s` pose.", name.c_str());
            return false;
        }
        const std::string qPath = path + ".orientation";
        pose.orientation = {number(q, "x", qPath), number(q, "y", qPath), number(q, "z", qPath), number(q, "w", qPath)};
        return true;
    }

    // Row-major: value[r][c] goes to m[r][c]. The outer array and each row go through
    // members.array with 3 as the count.
    static recording::Matrix3 readMatrix(const JsonMembers &members, const json &value, const std::string &path) {
        recording::Matrix3 m{};
        const json &rows = members.array(value, path, 3);
        for (int r = 0; r < 3; ++r) {
            const std::string rowPath = path + "[" + std::to_string(r) + "]";
            const json &row = members.array(rows[r], rowPath, 3);
            for (int c = 0; c < 3; ++c) m[r][c] = members.number(row[c], rowPath + "[" + std::to_string(c) + "]");
        }
        return m;
    }

    static void readExternalPose(const JsonMembers &members, const json &e, InputLine &line) {
        line.hasExternalPose = true;
        line.externalPose = InputExternalPose();
        // -1 marks an orientation variance the line did not give; readVps uses 1.0 instead.
        line.externalPose.orientationVariance =
            e.contains("orientationVariance")
                ? members.number(e["orientationVariance"], "externalPose.orientationVariance")
                : -1.0;
        // The covariance is required and read before the pose, so a missing matrix fails even when
        // the pose itself would be rejected.
        line.externalPose.positionCovariance = readMatrix(members,
            members.member(e, "positionCovariance", "externalPose.positionCovariance"), "externalPose.positionCovariance");
        // A rejected pose clears the flag but leaves the variance and covariance already filled
        // in.
        if (!readPoseObject(members, e, "externalPose", "externalPose", line.time, line.externalPose.pose)) {
            line.hasExternalPose = false;
        }
    }

    static recording::Vector3 readVector(const JsonMembers &members, const json &value, const std::string &path) {
        const json &v = members.array(value, path, 3);
        return {members.number(v[0], {path, "[0]"}), members.number(v[1], {path, "[1]"}), members.number(v[2], {path, "[2]"})};
    }

    void readVps(const JsonMembers &members, const json &v, InputLine &line) {
        line.hasVps = true;
        const json &rays = members.array(members.member(v, "rays", "vps.rays"), "vps.rays");
        const json &points = members.array(members.member(v, "points", "vps.points"), "vps.points");
        // Rays and points are paired by index, and extra entries in the longer list are dropped.
        // Example: 3 rays and 2 points give 2 matches.
        for (std::size_t i = 0; i < rays.size() && i < points.size(); ++i) {
            const std::string index = "[" + std::to_string(i) + "]";
            line.vps.push_back({readVector(members, rays[i], "vps.rays" + index),
                readVector(members, points[i], "vps.points" + index)});
        }
        if (!v.contains("pose")) return;
        // Set before the pose is validated, so even a rejected VPS pose makes readLine ignore
        // later externalPose lines.
        vpsPoseSeen = true;
        if (!line.hasExternalPose) line.externalPose = InputExternalPose();
        line.hasExternalPose = true;
        const json &pose = members.object(v["pose"], "vps.pose");
        if (!readPoseObject(members, pose, "pose", "vps.pose", line.time, line.externalPose.pose)) {
            line.hasExternalPose = false;
            return;
        }
        // Defaults differ from readExternalPose: variance 1.0 and an identity covariance, both
        // optional.
        line.externalPose.orientationVariance =
            pose.contains("orientationVariance") ? members.number(pose["orientationVariance"], "vps.pose.orientationVariance")
                                                 : 1.0;
        line.externalPose.positionCovariance =
            pose.contains("positionCovariance")
                ? readMatrix(members, pose["positionCovariance"], "vps.pose.positionCovariance")
                : diagonal(1, 1, 1);
    }

    // Only the first name present counts. The whole raw line is kept as text, not the parsed
    // value.
    void readNamedPose(const json &value, InputLine &line) const {
        for (const auto &key : kNamedPoseKeys) {
            if (!value.contains(key.name)) continue;
            line.hasJsonLine = true;
            line.jsonLine = lineText;
            // A non-empty C string selects renaming.
            if (*key.replacement) {
                // Replaces the first place the name appears in the raw text, which keeps the rest
                // of the line as it was written.
                const auto at = line.jsonLine.find(key.name);
                if (at != std::string::npos) {
                    line.jsonLine.replace(at, std::char_traits<char>::length(key.name), key.replacement);
                } else {
                    // The name was written with escapes: rename the parsed member instead.
                    json renamed = value;
                    // operator[] creates the replacement member; the old one is moved out and then
                    // erased. dump() serialises the object again, so its formatting can differ
                    // from the raw line.
                    renamed[key.replacement] = std::move(renamed[key.name]);
                    renamed.erase(key.name);
                    line.jsonLine = renamed.dump();
                }
            }
            return;
        }
    }

    const std::string folder;
    const std::string dataPath;
    const double lidarTimeOffset;
    int cameraCount = 0;
    std::ifstream input;
    // Raw text of the current line: readLine fills it and readNamedPose copies it.
    std::string lineText;
    long lineNumber = 0;
    // Lidar file bytes, reused from line to line.
    std::string lidarBytes;
    RateLimit malformedLines;
    bool lidarFileWarned = false;
    // Set by readVps and never cleared; it turns off readLine's externalPose branch.
    bool vpsPoseSeen = false;
};

// "number" and "time" of a frames line; false when the line does not parse or lacks them.
bool frameNumberAndTime(const std::string &text, double &number, double &time) {
    const json value = json::parse(text, nullptr, false);
    if (!value.is_object()) return false;
    const auto n = value.find("number");
    const auto t = value.find("time");
    if (n == value.end() || t == value.end() || !t->is_number()) return false;
    // A boolean number counts as 1 or 0. Other numbers are truncated toward zero: 12.7 becomes 12
    // and -3.5 becomes -3.
    if (n->is_boolean()) {
        number = n->get<bool>() ? 1 : 0;
    } else if (n->is_number()) {
        number = std::trunc(n->get<double>());
    } else {
        return false;
    }
    time = t->get<double>();
    return true;
}

// fps is -1 on every false return. The first frames line is skipped, and the reference is the
// first later frames line that parses. At least three frames lines are needed, and the last one
// must parse too.
bool InputJSONL::estimateFrameRate(double &fps) const {
    fps = -1;
    std::ifstream log(dataPath);
    if (!log) return false;
    std::string text;
    std::string lastFramesLine;
    long framesLines = 0;
    long lineNumber = 0;
    bool haveFirst = false;
    double firstNumber = 0;
    double firstTime = 0;
    while (readBoundedLine(log, text, dataPath, ++lineNumber)) {
        // A cheap text filter: 6 is the length of "frames", and lines without that word are never
        // parsed.
        if (text.size() < 6 || text.find("frames") == std::string::npos) continue;
        ++framesLines;
        if (framesLines >= 2 && !haveFirst) haveFirst = frameNumberAndTime(text, firstNumber, firstTime);
        // Keeps only the last candidate. readBoundedLine clears the moved-from string before
        // reuse.
        lastFramesLine = std::move(text);
    }
    double lastNumber;
    double lastTime;
    if (!haveFirst || framesLines < 3 || !frameNumberAndTime(lastFramesLine, lastNumber, lastTime)) return false;
    const double frames = lastNumber - firstNumber;
    const double seconds = lastTime - firstTime;
    // Rejects frame numbers or times that do not increase, and NaN.
    if (!(frames > 0) || !(seconds > 0)) return false;
    // Example: reference number 1 at time 10.0 and last number 301 at time 20.0 give round(300 /
    // 10) = 30 fps.
    fps = std::round(frames / seconds);
    return true;
}

// Answers from the first line that readLine would read as a frames line, and returns right after
// it. A stream that failed to open reads no line and gives an empty list.
std::vector<int> InputJSONL::camerasWithPictures() const {
    std::vector<int> cameras;
    std::ifstream log(dataPath);
    std::string text;
    long lineNumber = 0;
    while (readBoundedLine(log, text, dataPath, ++lineNumber)) {
        if (text.find("frames") == std::string::npos) continue;
        const json value = json::parse(text, nullptr, false);
        // The lines readLine takes as frames lines; it also reports the malformed ones.
        if (!value.is_object() || value.contains("version") || !value.contains("time") || value.contains("sensor")
            || !value.contains("frames")) {
            continue;
        }
        const json &entries = value["frames"];
        // A non-array "frames" ends the search with an empty list.
        if (!entries.is_array()) return cameras;
        for (const json &entry : entries) {
            if (!entry.is_object()) continue;
            const auto camera = entry.find("cameraInd");
            const auto format = entry.find("colorFormat");
            const auto missing = entry.find("missingBitmap");
            // A camera counts only with an integer cameraInd, a string colorFormat other than
            // "none", and missingBitmap not true. A repeated index is listed again.
            if (camera == entry.end() || !camera->is_number_integer() || format == entry.end() || !format->is_string()
                || *format == "none" || (missing != entry.end() && *missing == true)) {
                continue;
            }
            const auto index = camera->get<long long>();
            if (index >= 0 && index < kMaxCameras) cameras.push_back(static_cast<int>(index));
        }
        return cameras;
    }
    return cameras;
}

} // namespace

// Throws from the constructor when data.jsonl is missing, not a regular file, or cannot be opened.
std::unique_ptr<InputI> InputI::create(const std::string &folder, double lidarTimeOffset) {
    return std::make_unique<InputJSONL>(folder, lidarTimeOffset);
}

std::unique_ptr<InputI> InputI::create(const std::string &folder, const CommandLineParameters &parameters) {
    // Only the lidar time offset is taken from the command-line parameters.
    return create(folder, parameters.parameters.odometry.lidarTimeOffset);
}

} // namespace odometry
