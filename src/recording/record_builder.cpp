/*
 * Serialises each kind of data.jsonl record with nlohmann::json: every public RecordBuilder method
 * copies a template held by Impl, fills in its fields and dumps it compactly. All frames lines
 * share Impl's frame counter, and some also use per-stream counters, so their numbers depend on
 * call order. Frame sets with descriptors also write binary files under the builder's folder, and
 * info.json until that write succeeds. colorFormatName and packFreakRecord are free helpers for
 * colour names and descriptor bytes.
 */
#include "recording/record_builder.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/logging.hpp"

namespace recorder {
namespace {

using json = nlohmann::json;
using murvex::ColorFormat;

constexpr const char *kVersionLine = R"({"version":"1.0.0"})";
// Contents of info.json, written by writeFreakFile until one write succeeds.
constexpr const char *kFreakLayoutInfo = R"({"data":[{"binary layout":"64BfffBB","name":"freak1/"}]})";

json vectorJson(const recording::Vector3 &v) { return json::array({v.x, v.y, v.z}); }

// Row by row: element i of the outer array is row i of the matrix.
json matrixJson(const recording::Matrix3 &m) {
    json rows = json::array();
    for (const auto &row : m) rows.push_back(json::array({row[0], row[1], row[2]}));
    return rows;
}

// Each feature becomes an object with its id and a point array [x, y], the float coordinates
// widened to double.
json featuresJson(const std::vector<murvex::MonocularFeature> &features) {
    json list = json::array();
    for (const auto &f : features) {
        list.push_back({{"id", f.id}, {"point", {static_cast<double>(f.x), static_cast<double>(f.y)}}});
    }
    return list;
}

// A replay fills the entry with a blank picture instead of taking the next one of its stream.
void markMissing(json &entry, bool inStream) {
    // Only missing entries get the key; a picture in its stream leaves it absent rather than
    // false.
    if (!inStream) entry["missingBitmap"] = true;
}

// Zero-pads to at least eight digits, e.g. 42 gives 00000042; larger numbers keep all their
// digits.
std::string eightDigits(std::uint64_t number) {
    char name[32];
    std::snprintf(name, sizeof(name), "%08llu", static_cast<unsigned long long>(number));
    return name;
}

} // namespace

// Copies the struct's bytes as laid out in memory: the first 76 unchanged, then byte 76 and byte
// 80 as the last two of the 78, leaving out bytes 77 to 79 and any after 80.
PackedFreakRecord packFreakRecord(const murvex::FreakDescriptorRecord &record) {
    std::uint8_t bytes[sizeof(record)];
    std::memcpy(bytes, &record, sizeof(record));
    PackedFreakRecord packed;
    std::memcpy(packed.data(), bytes, 76);
    packed[76] = bytes[76];
    packed[77] = bytes[80];
    return packed;
}

// RGB, RGBA, BGR and BGRA all map to rgb; NONE gives none, which callers pass for pictures outside
// their stream.
const char *colorFormatName(ColorFormat format) {
    switch (format) {
    case ColorFormat::NONE: return "none";
    case ColorFormat::GRAY: return "gray";
    case ColorFormat::RGB:
    case ColorFormat::RGBA:
    case ColorFormat::BGR:
    case ColorFormat::BGRA: return "rgb";
    case ColorFormat::RGBA_ALT: return "rgba";
    case ColorFormat::GRAY16: return "gray16";
    default: break;
    }
    // Reached by any enumerator not listed, with its integer value in the message.
    throw std::invalid_argument(
        "Unsupported recorder color format " + std::to_string(static_cast<int>(format)));
}

// The record templates, parsed once; every record fills a copy.
struct RecordBuilder::Impl {
    // Each Impl parses its templates once at construction; the record methods only copy them, so
    // the templates themselves never change.
    const json gyroscope = json::parse(R"({"time": 0.0, "sensor": {"type": "gyroscope", "values": [0.0, 0.0, 0.0]}})");
    const json accelerometer =
        json::parse(R"({"time": 0.0, "sensor": {"type": "accelerometer", "values": [0.0, 0.0, 0.0]}})");
    const json gps = json::parse(R"({"time": 0.0, "gps": {"latitude": 0.0, "longitude": 0.0, "altitude": 0.0,
        "accuracy": 0.0, "enuPositionCovariance": [[0,0,0], [0,0,0], [0,0,0]]}})");
    const json altitude = json::parse(R"({"time": 0.0, "sensor": {"type": "altitude", "values": [0.0]}})");
    const json vps = json::parse(R"({"time": 0.0, "vps": {"rays": [], "points": []}})");
    const json cameraParameters = json::parse(
        R"({"focalLengthX": 0.0, "focalLengthY": 0.0, "principalPointX": 0.0, "principalPointY": 0.0})");
    const json cameraEntry = json::parse(R"({"cameraInd": 0})");
    const json depthEntry = json::parse(R"({"cameraInd": 0, "width": 0, "height": 0, "colorFormat": "",
        "depthScale": 0.0, "aligned": false, "features": []})");
    const json framesLine = json::parse(R"({"time": 0.0, "number": 0, "frames": []})");
    const json poseWithVelocity = json::parse(R"({"position": {"x": 0.0, "y": 0.0, "z": 0.0},
        "orientation": {"w": 0.0, "x": 0.0, "y": 0.0, "z": 0.0}, "velocity": {"x": 0.0, "y": 0.0, "z": 0.0}})");
    const json pose = json::parse(R"({"position": {"x": 0.0, "y": 0.0, "z": 0.0},
        "orientation": {"w": 0.0, "x": 0.0, "y": 0.0, "z": 0.0}})");
    const json externalPose = json::parse(R"({"position": {"x": 0.0, "y": 0.0, "z": 0.0},
        "orientation": {"w": 0.0, "x": 0.0, "y": 0.0, "z": 0.0},
        "positionCovariance": [[0,0,0], [0,0,0], [0,0,0]], "orientationVariance": -1.0})");
    const json droppedFrame = json::parse(R"({"time": 0.0, "droppedFrame": true})");

    std::string folder;
    // Number the next frames line takes; framesLineText increments it after use, so descriptor
    // file names and depth numbers read before that call match the line's number.
    std::uint64_t frameCounter = 0;
    // Per stream index, the last number handed out; a stream has no entry until its first frame.
    std::map<int, int> streamCounters;
    // Stays false until info.json is written successfully, so each later descriptor write retries
    // it.
    bool freakInfoWritten = false;
    bool infoFailureReported = false;
    bool descriptorFailureReported = false;

    explicit Impl(std::string folder) : folder(std::move(folder)) {}

    // The first call for a stream returns 0, later ones 1, 2 and so on; e.g. three stereo frames
    // give each camera 0, 1, 2.
    int nextStreamCount(int stream) {
        auto [it, inserted] = streamCounters.emplace(stream, 0);
        if (!inserted) ++it->second;
        return it->second;
    }

    // Only position and orientation are replaced; other template keys such as velocity or
    // covariances keep their template values until the caller sets them.
    json filledPose(const json &poseTemplate, const recording::Pose &p) const {
        json filled = poseTemplate;
        filled["position"] = {{"x", p.position.x}, {"y", p.position.y}, {"z", p.position.z}};
        filled["orientation"] = {
            {"w", p.orientation.w}, {"x", p.orientation.x}, {"y", p.orientation.y}, {"z", p.orientation.z}};
        return filled;
    }

    // The values array replaces the template's whole, so its length follows the caller: three for
    // gyroscope and accelerometer, one for altitude.
    json sensor(const json &sensorTemplate, double time, json values) const {
        json line = sensorTemplate;
        line["time"] = time;
        line["sensor"]["values"] = std::move(values);
        return line;
    }

    // The camera entry of the mono, stereo and image kinds.
    json cameraEntryFor(int cameraInd, int width, int height, ColorFormat format, const Intrinsics *intrinsics) const {
        // The template has only cameraInd, so width and height appear only when above 0, and
        // colorFormat only for a format other than NONE.
        json entry = cameraEntry;
        entry["cameraInd"] = cameraInd;
        if (width > 0) entry["width"] = width;
        if (height > 0) entry["height"] = height;
        if (format != ColorFormat::NONE) entry["colorFormat"] = colorFormatName(format);
        // Intrinsics count as given when focalLengthX or principalPointX is positive; focalLengthY
        // or principalPointY alone adds no cameraParameters.
        if (intrinsics && (intrinsics->focalLengthX > 0 || intrinsics->principalPointX > 0)) {
            json parameters = cameraParameters;
            parameters["focalLengthX"] = intrinsics->focalLengthX;
            parameters["focalLengthY"] = intrinsics->focalLengthY;
            parameters["principalPointX"] = intrinsics->principalPointX;
            parameters["principalPointY"] = intrinsics->principalPointY;
            entry["cameraParameters"] = std::move(parameters);
        }
        return entry;
    }

    json depthEntryFor(int cameraInd, int width, int height, ColorFormat format, double depthScale, bool aligned,
        const std::vector<murvex::MonocularFeature> &features) const {
        // Unlike camera entries, every key is always written, so NONE shows as none and zero sizes
        // stay 0.
        json entry = depthEntry;
        entry["cameraInd"] = cameraInd;
        entry["width"] = width;
        entry["height"] = height;
        entry["colorFormat"] = colorFormatName(format);
        entry["depthScale"] = depthScale;
        entry["aligned"] = aligned;
        entry["features"] = featuresJson(features);
        return entry;
    }

    std::string framesLineText(double time, json entries) {
        json line = framesLine;
        line["time"] = time;
        // Post-increment: the line carries the old value, so the first frames line is number 0.
        line["number"] = frameCounter++;
        line["frames"] = std::move(entries);
        return line.dump();
    }

    // Writes the descriptors of camera `camera` for the current frames line; returns its path
    // relative to the folder.
    std::string writeFreakFile(std::size_t camera, const std::vector<PackedFreakRecord> &records) {
        // Folder numbering starts at 1: camera index 0 writes to freak1, index 2 to freak3.
        const std::string subFolder = "freak" + std::to_string(camera + 1);
        const std::string relativePath = subFolder + "/" + eightDigits(frameCounter) + ".bin";
        const std::string directory = util::joinPath(folder, subFolder);
        // On failure the path is still returned and named by the entry, though no file is written
        // there.
        if (!util::createDirectories(directory)) {
            util::warn("Could not create the descriptor folder %s.", directory.c_str());
            return relativePath;
        }
        // Cleared so reportOnce shows the errno of this attempt, or generic text when the stream
        // failed without setting it.
        errno = 0;
        std::ofstream file(util::joinPath(folder, relativePath), std::ios::binary | std::ios::trunc);
        for (const auto &record : records) {
            file.write(reinterpret_cast<const char *>(record.data()), static_cast<std::streamsize>(record.size()));
        }
        // Closed before the check: a full disk shows only when the buffered bytes go out.
        file.close();
        if (!file) reportOnce(descriptorFailureReported, util::joinPath(folder, relativePath));
        // Without this file a replay would read the descriptor files in another layout: tried
        // again with the next descriptor file until it is written.
        if (!freakInfoWritten) {
            errno = 0;
            std::ofstream layout(util::joinPath(folder, "info.json"), std::ios::trunc);
            layout << kFreakLayoutInfo << '\n';
            layout.close();
            // The stream's state after close covers both the write and the flush of the buffered
            // text.
            freakInfoWritten = static_cast<bool>(layout);
            if (!freakInfoWritten) reportOnce(infoFailureReported, util::joinPath(folder, "info.json"));
        }
        return relativePath;
    }

    // The first failure of a kind prints one "Murvex ERROR" line naming its file.
    static void reportOnce(bool &reported, const std::string &path) {
        // Flags are per kind and per builder, so a descriptor failure and an info.json failure
        // each print their own line.
        if (reported) return;
        reported = true;
        std::fprintf(stderr, "Murvex ERROR: Could not write %s (%s); later such failures are not reported.\n",
            path.c_str(), errno != 0 ? std::strerror(errno) : "write failed");
    }
};

RecordBuilder::RecordBuilder(std::string folder) : impl(std::make_unique<Impl>(std::move(folder))) {}
RecordBuilder::~RecordBuilder() = default;

std::string RecordBuilder::versionLine() { return kVersionLine; }

std::string RecordBuilder::gyroscope(double time, const recording::Vector3 &angularVelocity) const {
    return impl->sensor(impl->gyroscope, time, vectorJson(angularVelocity)).dump();
}

std::string RecordBuilder::accelerometer(double time, const recording::Vector3 &acceleration) const {
    return impl->sensor(impl->accelerometer, time, vectorJson(acceleration)).dump();
}

std::string RecordBuilder::altitude(double time, float altitude) const {
    return impl->sensor(impl->altitude, time, json::array({static_cast<double>(altitude)})).dump();
}

std::string RecordBuilder::gnss(double time, const recording::WgsCoordinates &coordinates,
    const recording::Matrix3 &enuPositionCovariance, double accuracy) const {
    json line = impl->gps;
    line["time"] = time;
    // A reference into line, so the assignments below land inside its gps object.
    json &gps = line["gps"];
    gps["latitude"] = coordinates.latitude;
    gps["longitude"] = coordinates.longitude;
    gps["altitude"] = coordinates.altitude;
    gps["accuracy"] = accuracy;
    gps["enuPositionCovariance"] = matrixJson(enuPositionCovariance);
    return line.dump();
}

// rays and points stay parallel: index k of both comes from match k, and no matches leaves both
// empty.
std::string RecordBuilder::vps(double time, const std::vector<recording::VpsMatch> &matches) const {
    json line = impl->vps;
    line["time"] = time;
    json &rays = line["vps"]["rays"];
    json &points = line["vps"]["points"];
    for (const auto &match : matches) {
        rays.push_back(vectorJson(match.ray));
        points.push_back(vectorJson(match.point));
    }
    return line.dump();
}

std::string RecordBuilder::externalPose(
    const recording::Pose &pose, const recording::Matrix3 &positionCovariance, double orientationVariance) const {
    json filled = impl->filledPose(impl->externalPose, pose);
    filled["positionCovariance"] = matrixJson(positionCovariance);
    filled["orientationVariance"] = orientationVariance;
    // The time sits beside the pose at the top level, not inside the pose object.
    return json{{"externalPose", std::move(filled)}, {"time", pose.time}}.dump();
}

// name becomes the top-level key, so the caller chooses which pose kind the line records.
std::string RecordBuilder::namedPose(const std::string &name, const recording::Pose &pose) const {
    return json{{name, impl->filledPose(impl->pose, pose)}, {"time", pose.time}}.dump();
}

std::string RecordBuilder::namedPoseWithVelocity(
    const std::string &name, const recording::Pose &pose, const recording::Vector3 &velocity) const {
    json filled = impl->filledPose(impl->poseWithVelocity, pose);
    filled["velocity"] = {{"x", velocity.x}, {"y", velocity.y}, {"z", velocity.z}};
    return json{{name, std::move(filled)}, {"time", pose.time}}.dump();
}

std::string RecordBuilder::droppedFrame(double time) const {
    json line = impl->droppedFrame;
    line["time"] = time;
    return line.dump();
}

std::string RecordBuilder::trigger(double time, int tag) const {
    return json{{"time", time}, {"trigger", {{"tag", tag}}}}.dump();
}

// model and dataFile are stored as given; nothing here checks the file.
std::string RecordBuilder::lidar(double time, const std::string &model, const std::string &dataFile) const {
    return json{{"lidar", {{"dataFile", dataFile}, {"model", model}}}, {"time", time}}.dump();
}

// With no line break or only a trailing one, the text is validated and kept byte for byte, gaining
// a line break if it had none; any inner line break forces a parse and compact dump, e.g.
// {"a":<newline> 1} becomes {"a":1}.
std::string RecordBuilder::freeJsonText(const std::string &text) {
    const auto lineBreak = text.find('\n');
    if (lineBreak == std::string::npos || lineBreak + 1 == text.size()) {
        // Empty text fails this check and throws.
        if (!json::accept(text)) throw std::invalid_argument("Recorded JSON text is not valid JSON.");
        return lineBreak == std::string::npos ? text + "\n" : text;
    }
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) throw std::invalid_argument("Recorded JSON text is not valid JSON.");
    return value.dump() + "\n";
}

std::string RecordBuilder::monoFrame(
    double time, int width, int height, bool inStream, const Intrinsics *intrinsics, ColorFormat format) {
    // A picture outside its stream passes NONE, so the entry has no colorFormat key and
    // markMissing adds missingBitmap instead.
    json entry = impl->cameraEntryFor(0, width, height, inStream ? format : ColorFormat::NONE, intrinsics);
    markMissing(entry, inStream);
    return impl->framesLineText(time, json::array({std::move(entry)}));
}

std::string RecordBuilder::monoFeatures(
    double time, int width, int height, const std::vector<murvex::MonocularFeature> &features) {
    // Feature-only lines name no colour format and are never marked missing.
    json entry = impl->cameraEntryFor(0, width, height, ColorFormat::NONE, nullptr);
    entry["features"] = featuresJson(features);
    return impl->framesLineText(time, json::array({std::move(entry)}));
}

std::string RecordBuilder::stereoFeatures(
    double time, int width, int height, const std::vector<StereoFeature> &features) {
    json entries = json::array();
    // Both entries carry the same ids in the same order; camera 0 takes the left coordinates,
    // camera 1 the right.
    for (int camera = 0; camera < 2; ++camera) {
        json entry = impl->cameraEntryFor(camera, width, height, ColorFormat::NONE, nullptr);
        json list = json::array();
        for (const auto &f : features) {
            const float x = camera == 0 ? f.leftX : f.rightX;
            const float y = camera == 0 ? f.leftY : f.rightY;
            list.push_back({{"id", f.id}, {"point", {static_cast<double>(x), static_cast<double>(y)}}});
        }
        entry["features"] = std::move(list);
        entries.push_back(std::move(entry));
    }
    return impl->framesLineText(time, std::move(entries));
}

std::string RecordBuilder::stereoFrame(double time, int width, int height, bool leftInStream, bool rightInStream,
    const Intrinsics *left, const Intrinsics *right, ColorFormat format) {
    json entries = json::array();
    const bool inStream[2] = {leftInStream, rightInStream};
    const Intrinsics *intrinsics[2] = {left, right};
    for (int camera = 0; camera < 2; ++camera) {
        json entry = impl->cameraEntryFor(
            camera, width, height, inStream[camera] ? format : ColorFormat::NONE, intrinsics[camera]);
        markMissing(entry, inStream[camera]);
        // Each camera's number comes from its own stream counter, counting that camera's stereo
        // frames.
        entry["number"] = impl->nextStreamCount(camera);
        entries.push_back(std::move(entry));
    }
    return impl->framesLineText(time, std::move(entries));
}

std::string RecordBuilder::rgbdFrame(double time, int width, int height, int depthWidth, int depthHeight,
    bool colorInStream, bool depthInStream, ColorFormat colorFormat, ColorFormat depthFormat, double depthScale,
    bool aligned) {
    // The colour entry always names a format, none when its picture is absent, and carries no
    // number.
    json colour = impl->cameraEntryFor(0, width, height, ColorFormat::NONE, nullptr);
    colour["colorFormat"] = colorFormatName(colorInStream ? colorFormat : ColorFormat::NONE);
    markMissing(colour, colorInStream);
    json depth = impl->depthEntryFor(
        1, depthWidth, depthHeight, depthInStream ? depthFormat : ColorFormat::NONE, depthScale, aligned, {});
    markMissing(depth, depthInStream);
    depth["type"] = "depth";
    depth["hasDepth"] = true;
    // The depth number is the frames line's own number, read before framesLineText increments the
    // counter, not a per-stream count.
    depth["number"] = impl->frameCounter;
    return impl->framesLineText(time, json::array({std::move(colour), std::move(depth)}));
}

std::string RecordBuilder::depthWithFeatures(double time, const DepthFeaturesFrame &frame, int firstStream) {
    const ColorFormat depthFormat = frame.inStream[0] ? frame.depthFormat : ColorFormat::NONE;
    json depth = impl->depthEntryFor(
        firstStream, frame.width, frame.height, depthFormat, frame.depthScale, true, frame.features);
    markMissing(depth, frame.inStream[0]);
    depth["type"] = "depth";
    depth["hasDepth"] = frame.hasDepth;
    depth["number"] = impl->frameCounter;
    json entries = json::array({std::move(depth)});
    // Without an image format no companion entries are written, whatever inStream[1] and
    // inStream[2] say.
    if (frame.imageFormat != ColorFormat::NONE) {
        for (int k = 1; k <= 2; ++k) {
            // e.g. firstStream 0 puts depth on stream 0 and images on 1 and 2, image k using
            // inStream[k] and its stream's counter.
            const int stream = firstStream + k;
            const ColorFormat imageFormat = frame.inStream[k] ? frame.imageFormat : ColorFormat::NONE;
            json image = impl->cameraEntryFor(stream, frame.width, frame.height, imageFormat, nullptr);
            markMissing(image, frame.inStream[k]);
            image["number"] = impl->nextStreamCount(stream);
            entries.push_back(std::move(image));
        }
    }
    return impl->framesLineText(time, std::move(entries));
}

std::string RecordBuilder::unalignedDepth(
    double time, const DepthFeaturesFrame &frame, int depthWidth, int depthHeight) {
    const ColorFormat depthFormat = frame.inStream[0] ? frame.depthFormat : ColorFormat::NONE;
    // Depth is on stream 0 with the frame's size, depthWidth and depthHeight recorded beside it,
    // and aligned false.
    json depth =
        impl->depthEntryFor(0, frame.width, frame.height, depthFormat, frame.depthScale, false, frame.features);
    markMissing(depth, frame.inStream[0]);
    depth["type"] = "depth";
    depth["depthWidth"] = depthWidth;
    depth["depthHeight"] = depthHeight;
    depth["hasDepth"] = frame.hasDepth;
    depth["number"] = impl->frameCounter;
    json entries = json::array({std::move(depth)});
    if (frame.imageFormat != ColorFormat::NONE) {
        // At most one companion image, on stream 1, judged by inStream[1].
        const ColorFormat imageFormat = frame.inStream[1] ? frame.imageFormat : ColorFormat::NONE;
        json image = impl->cameraEntryFor(1, frame.width, frame.height, imageFormat, nullptr);
        markMissing(image, frame.inStream[1]);
        image["number"] = impl->nextStreamCount(1);
        entries.push_back(std::move(image));
    }
    return impl->framesLineText(time, std::move(entries));
}

std::string RecordBuilder::frameSet(double time, const std::vector<FrameSetEntry> &frames) {
    json entries = json::array();
    // cameraInd is the entry's position in frames, so the vector's order decides which stream each
    // entry reads.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const FrameSetEntry &frame = frames[i];
        const ColorFormat format = frame.inStream ? frame.colorFormat : ColorFormat::NONE;
        // Depth entries keep their features and get hasDepth, but no type, number or descriptor
        // file.
        if (frame.depth) {
            json depth = impl->depthEntryFor(static_cast<int>(i), frame.width, frame.height, format,
                static_cast<double>(frame.depthScale), true, frame.features);
            depth["hasDepth"] = true;
            markMissing(depth, frame.inStream);
            entries.push_back(std::move(depth));
            continue;
        }
        // Non-depth entries start from scratch instead of a template: just cameraInd, colorFormat
        // and, when missing, missingBitmap.
        json entry = {{"cameraInd", i}, {"colorFormat", colorFormatName(format)}};
        markMissing(entry, frame.inStream);
        if (!frame.freakRecords.empty()) {
            // Written before framesLineText increments the counter, so the file name matches this
            // line's number; width and height are recorded only alongside descriptors.
            entry["descriptorPath"] = impl->writeFreakFile(i, frame.freakRecords);
            entry["width"] = frame.width;
            entry["height"] = frame.height;
        }
        entries.push_back(std::move(entry));
    }
    return impl->framesLineText(time, std::move(entries));
}

// Number the next frames line will get, equal to the count of frames lines built so far.
std::uint64_t RecordBuilder::frameCounter() const { return impl->frameCounter; }

} // namespace recorder
