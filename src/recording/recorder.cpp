/*
 * Implements Recorder by copying each record's data into a reusable slot on the caller's thread
 * and handing it to one writer thread, which builds and appends the data.jsonl lines. Frame
 * records first pass their images to the VideoRecorder under frameMutex. They compare each
 * stream's picture count before and after the call to learn which pictures were taken, then queue
 * their line while still holding that lock, so line order follows picture order. The queue is two
 * PendingLine vectors swapped under queueMutex: callers fill `incoming` while the writer drains
 * `processing` without the lock. Calibration and configuration copies skip the queue and are
 * written directly on the caller's thread.
 */
#include "recording/recorder.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include <murvex/vio_output.hpp>

#include "parameters/parameters.hpp"
#include "recording/jsonl_file.hpp"
#include "recording/video_recorder.hpp"
#include "util/files.hpp"
#include "util/logging.hpp"
#include "util/thread_settings.hpp"

namespace recorder {
namespace {

using murvex::ColorFormat;

// Warnings of the writer thread; a broken caller could otherwise print one per line.
constexpr int kWarningLimit = 10;
// Line slots made at start, per queue side; more are added only when more lines wait at once.
constexpr std::size_t kInitialSlots = 64;
// The most streams one record other than a frame set writes (a stereo pair with depth).
constexpr std::size_t kRecordStreams = 6;

// Bit s set: stream s took the record's picture.
using StreamSet = unsigned;

// Tests bit `stream` of the set; for example, streams = 0b101 gives true for stream 2 and false
// for stream 1.
bool contains(StreamSet streams, int stream) { return ((streams >> stream) & 1u) != 0; }

// Chooses the builder call in build(); jsonText and output lines are handled directly in write()
// and never reach a builder call.
enum class LineKind {
    accelerometer,
    gyroscope,
    gnss,
    altitude,
    vps,
    droppedFrame,
    monoFrame,
    monoFeatures,
    stereoFeatures,
    stereoFrame,
    depthWithFeatures,
    unalignedDepth,
    rgbdFrame,
    frameSet,
    output,
    pose,
    poseWithVelocity,
    externalPose,
    jsonText,
    jsonValue,
};

// Everything one data.jsonl line needs, copied on the caller's thread. Slots are reused, so their
// containers keep their capacity and a record allocates nothing once the queue has warmed up.
struct PendingLine {
    // A slot keeps every field from its previous use, so each fill must set every field that
    // build() reads for its kind, or stale values from an older line are written.
    LineKind kind = LineKind::droppedFrame;
    double time = 0;
    int width = 0;
    int height = 0;
    int depthWidth = 0;
    int depthHeight = 0;
    // Offset of the first video stream claimed by a depth-with-features line: 0 for the only or
    // first set, 3 for the second set of a stereo pair.
    int firstStream = 0;
    bool inStream[2] = {false, false}; // mono, stereo and RGB-D pictures
    bool aligned = false;
    ColorFormat format = ColorFormat::NONE;
    ColorFormat depthFormat = ColorFormat::NONE;
    double depthScale = 0;
    double scalar = 0; // accuracy, orientation variance
    float altitude = 0;
    recording::Vector3 vector;
    recording::WgsCoordinates coordinates;
    recording::Matrix3 matrix{};
    recording::Pose pose;
    // Only meaningful where hasIntrinsics says so; a reused slot may still hold an older record's
    // intrinsics.
    Intrinsics intrinsics[2];
    bool hasIntrinsics[2] = {false, false};
    std::string text; // pose name or JSON text
    std::vector<recording::VpsMatch> matches;
    std::vector<murvex::MonocularFeature> features;
    std::vector<StereoFeature> stereoFeatures;
    DepthFeaturesFrame depthFrame;
    std::vector<FrameSetEntry> frames;
    // Keeps the output alive until its line is written; writerLoop then releases it.
    std::shared_ptr<const murvex::VioOutput> output;
    nlohmann::json value;
};

// Component-wise copy into the recording's own vector type.
recording::Vector3 vector3(const murvex::Vector3d &v) { return {v.x, v.y, v.z}; }

// Copies element [r][c] to [r][c], keeping the row-by-row layout of recording::Matrix3.
recording::Matrix3 matrix3(const murvex::Matrix3d &m) {
    recording::Matrix3 copy;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) copy[r][c] = m[r][c];
    }
    return copy;
}

// Copies time, position and the four orientation components, keeping the x, y, z, w order.
recording::Pose pose3(const murvex::Pose &p) {
    return {p.time, vector3(p.position), {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w}};
}

// The flag is always rewritten, so a null pointer makes build() pass no intrinsics even if the
// reused slot still holds old ones.
void copyIntrinsics(PendingLine &line, int index, const Intrinsics *intrinsics) {
    line.hasIntrinsics[index] = intrinsics != nullptr;
    if (intrinsics) line.intrinsics[index] = *intrinsics;
}

// With null `features`, `count` is ignored and the vector is cleared, so a reused slot never keeps
// an earlier record's features; assign reuses the existing capacity.
void copyFeatures(std::vector<murvex::MonocularFeature> &into, const murvex::MonocularFeature *features,
    std::size_t count) {
    if (features) {
        into.assign(features, features + count);
    } else {
        into.clear();
    }
}

// A copy that cannot be written is reported: without its calibration a recording cannot be replayed.
void copyText(const std::string &path, const std::string &text) {
    // Cleared so that a reason is printed only if the stream's failure set errno; otherwise the
    // message says "write failed".
    errno = 0;
    // Truncation makes a later copy replace an earlier one; recordCalibration and
    // recordCalibrationFile both target calibration.json, so the last call wins.
    std::ofstream file(path, std::ios::trunc);
    file << text << '\n';
    file.close();
    // Checked after close so that a failed open, a failed write and a failed flush on close all
    // produce the same single report.
    if (!file) {
        std::fprintf(stderr, "Murvex ERROR: Could not write %s (%s).\n", path.c_str(),
            errno != 0 ? std::strerror(errno) : "write failed");
    }
}

// Members are declared so that `writer` comes last: the thread starts only after every member it
// uses exists.
class RecorderImpl : public Recorder {
public:
    // The video recorder is created from the odometry recording settings before the body runs; a
    // data.jsonl that fails to open leaves the other outputs working.
    RecorderImpl(const std::string &folder, const odometry::Parameters &parameters)
        : folder(folder), jsonl(folder), builder(folder),
          videoRecorder(createVideoRecorder(folder, parameters.odometry.recordingEncoderOptions,
              parameters.odometry.recordingVideoFormat, parameters.odometry.recordingBinaryVideo)) {
        if (!jsonl.opened()) {
            // Not fatal: the videos and file copies are still recorded.
            std::fprintf(stderr, "Murvex ERROR: Couldn't open file in %s\n", folder.c_str());
        }
        // Both sides get slots because writerLoop swaps them; each side grows later only when more
        // lines wait at once than it holds.
        incoming.resize(kInitialSlots);
        processing.resize(kInitialSlots);
        // Started last, after both slot vectors are sized, so the writer never sees a partly built
        // object.
        writer = std::thread([this] { writerLoop(); });
    }

    // The video streams are closed first, under frameMutex, so that no frame record is in the
    // middle of a video call. Only then is the writer told to stop. It keeps writing until the
    // incoming side is empty, so join() returns only after every queued line is on disk.
    ~RecorderImpl() override {
        {
            std::lock_guard<std::mutex> lock(frameMutex);
            videoRecorder.reset();
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            stopping = true;
        }
        // Notified after the lock is released; the writer's wait predicate sees `stopping` even if
        // it was already awake.
        lineQueued.notify_one();
        writer.join();
    }

    // The lambda captures by reference; this is sound because queue() runs it synchronously under
    // the lock, before this call returns.
    void recordAcc(double time, const murvex::Vector3d &acceleration) override {
        queue([&](PendingLine &line) {
            line.kind = LineKind::accelerometer;
            line.time = time;
            line.vector = vector3(acceleration);
        });
    }

    void recordGyro(double time, const murvex::Vector3d &angularVelocity) override {
        queue([&](PendingLine &line) {
            line.kind = LineKind::gyroscope;
            line.time = time;
            line.vector = vector3(angularVelocity);
        });
    }

    void recordGnss(double time, const murvex::WgsCoordinates &coordinates,
        const murvex::Matrix3d &enuPositionCovariance, double accuracy) override {
        queue([&](PendingLine &line) {
            line.kind = LineKind::gnss;
            line.time = time;
            line.coordinates = {coordinates.latitude, coordinates.longitude, coordinates.altitude};
            line.matrix = matrix3(enuPositionCovariance);
            line.scalar = accuracy;
        });
    }

    void recordAltitude(double time, float altitude) override {
        queue([&](PendingLine &line) {
            line.kind = LineKind::altitude;
            line.time = time;
            line.altitude = altitude;
        });
    }

    // clear() followed by push_back keeps the slot's capacity, so repeated VPS records of similar
    // size allocate nothing.
    void recordVps(double time, const std::vector<murvex::CameraRayTo3DMatch> &matches) override {
        queue([&](PendingLine &line) {
            line.kind = LineKind::vps;
            line.time = time;
            line.matches.clear();
            for (const auto &match : matches) line.matches.push_back({vector3(match.ray), vector3(match.point)});
        });
    }

    // frameMutex is held through both the video write and the queueing, so this frame's lines
    // cannot be interleaved with another frame record's lines. With null pixels the video recorder
    // is not called, `taken` stays 0 and the line marks the picture as not in its stream.
    void recordMonoFrame(double time, int width, int height, const std::uint8_t *pixels, const Intrinsics *intrinsics,
        ColorFormat format, double fps) override {
        std::lock_guard<std::mutex> lock(frameMutex);
        StreamSet taken = 0;
        if (pixels) {
            taken = writeVideo(
                time, 1, [&] { return videoRecorder->writeMonoFrame(width, height, pixels, format, fps); });
        }
        queue([&](PendingLine &line) {
            line.kind = LineKind::monoFrame;
            setFrame(line, time, width, height, format);
            line.inStream[0] = contains(taken, 0);
            copyIntrinsics(line, 0, intrinsics);
        });
    }

    void recordMonoFeatures(
        double time, int width, int height, const murvex::MonocularFeature *features, std::size_t count) override {
        // Takes frameMutex although nothing goes to video, so this line keeps its order among the
        // frame records' lines.
        std::lock_guard<std::mutex> lock(frameMutex);
        queue([&](PendingLine &line) {
            line.kind = LineKind::monoFeatures;
            setFrame(line, time, width, height, ColorFormat::NONE);
            copyFeatures(line.features, features, count);
        });
    }

    void recordStereoFeatures(
        double time, int width, int height, const murvex::StereoFeature *features, std::size_t count) override {
        std::lock_guard<std::mutex> lock(frameMutex);
        queue([&](PendingLine &line) {
            line.kind = LineKind::stereoFeatures;
            setFrame(line, time, width, height, ColorFormat::NONE);
            // A null pointer gives the empty range [null, null), so the slot's stereo features are
            // cleared.
            line.stereoFeatures.assign(features, features ? features + count : features);
        });
    }

    void recordStereoFrame(double time, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        const Intrinsics *leftIntrinsics, const Intrinsics *rightIntrinsics, ColorFormat format,
        double fps) override {
        std::lock_guard<std::mutex> lock(frameMutex);
        StreamSet taken = 0;
        // The video recorder is called if at least one image is given; it decides whether a
        // missing side is refused, and `taken` reports which of the two streams received a
        // picture.
        if (left || right) {
            taken = writeVideo(
                time, 2, [&] { return videoRecorder->writeStereoFrame(width, height, left, right, format, fps); });
        }
        queue([&](PendingLine &line) {
            line.kind = LineKind::stereoFrame;
            setFrame(line, time, width, height, format);
            line.inStream[0] = contains(taken, 0);
            line.inStream[1] = contains(taken, 1);
            copyIntrinsics(line, 0, leftIntrinsics);
            copyIntrinsics(line, 1, rightIntrinsics);
        });
    }

    void recordMonoDepthFeatures(double time, int width, int height, const murvex::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depth, ColorFormat depthFormat, const std::uint8_t *image0,
        const std::uint8_t *image1, ColorFormat imageFormat, double depthScale, double fps) override {
        std::lock_guard<std::mutex> lock(frameMutex);
        // Features alone have no image to refuse: no video call, no dropped frame.
        StreamSet taken = 0;
        // Three streams are counted: bit 0 for depth and bits 1 and 2 for the two images, matching
        // fillDepthFrame's layout.
        if (depth || imageFormat != ColorFormat::NONE) {
            taken = writeVideo(time, 3, [&] {
                return videoRecorder->writeMonoDepthFrame(
                    width, height, width, height, depth, depthFormat, image0, image1, imageFormat, fps);
            });
        }
        queueDepthFeatures(
            time, width, height, features, count, depth, depthFormat, imageFormat, depthScale, 0, taken);
    }

    void recordUnalignedStereoDepth(double time, int width, int height, const murvex::MonocularFeature *features,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depth, ColorFormat depthFormat,
        double depthScale, const std::uint8_t *image, ColorFormat imageFormat, double fps) override {
        std::lock_guard<std::mutex> lock(frameMutex);
        // Only two streams are counted (depth and the single image), so bit 2 of `taken` is never
        // set and the line's third inStream entry is always false.
        const StreamSet taken = writeVideo(time, 2, [&] {
            return videoRecorder->writeMonoDepthFrame(
                width, height, depthWidth, depthHeight, depth, depthFormat, image, nullptr, imageFormat, fps);
        });
        queue([&](PendingLine &line) {
            line.kind = LineKind::unalignedDepth;
            line.time = time;
            line.depthWidth = depthWidth;
            line.depthHeight = depthHeight;
            fillDepthFrame(line.depthFrame, width, height, features, count, depth, depthFormat, imageFormat,
                depthScale, taken);
        });
    }

    void recordRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *color, const std::uint8_t *depth, ColorFormat colorFormat, ColorFormat depthFormat,
        double depthScale, double fps, bool aligned) override {
        std::lock_guard<std::mutex> lock(frameMutex);
        // Bits 0 and 1 of `taken` become inStream[0] and inStream[1] of the RGB-D line.
        const StreamSet taken = writeVideo(time, 2, [&] {
            return videoRecorder->writeRGBDFrame(
                width, height, depthWidth, depthHeight, color, depth, colorFormat, depthFormat, fps);
        });
        queue([&](PendingLine &line) {
            line.kind = LineKind::rgbdFrame;
            setFrame(line, time, width, height, colorFormat);
            line.inStream[0] = contains(taken, 0);
            line.inStream[1] = contains(taken, 1);
            line.depthWidth = depthWidth;
            line.depthHeight = depthHeight;
            line.depthFormat = depthFormat;
            line.depthScale = depthScale;
            line.aligned = aligned;
        });
    }

    void recordStereoPairDepthFeatures(double time, int width, int height, const murvex::MonocularFeature *featuresA,
        const murvex::MonocularFeature *featuresB, std::size_t countA, std::size_t countB, const std::uint8_t *depthA,
        const std::uint8_t *depthB, ColorFormat depthFormat, const std::uint8_t *imageA0,
        const std::uint8_t *imageA1, const std::uint8_t *imageB0, const std::uint8_t *imageB1,
        ColorFormat imageFormat, double depthScale, double fps) override {
        std::lock_guard<std::mutex> lock(frameMutex);
        // Six streams: set A owns bits 0 to 2 and set B owns bits 3 to 5. For example, taken =
        // 0b101011 gives A depth and image0 and gives B (after shifting right by 3) depth and
        // image1. Both lines are queued under frameMutex, A first.
        const StreamSet taken = writeVideo(time, kRecordStreams, [&] {
            return videoRecorder->writeStereoPairDepthFrame(width, height, width, height, depthA, depthB, depthFormat,
                imageA0, imageA1, imageB0, imageB1, imageFormat, fps);
        });
        queueDepthFeatures(
            time, width, height, featuresA, countA, depthA, depthFormat, imageFormat, depthScale, 0, taken);
        queueDepthFeatures(
            time, width, height, featuresB, countB, depthB, depthFormat, imageFormat, depthScale, 3, taken);
    }

    void recordFrameSet(const murvex::InputFrameSet &frameSet, double fps) override {
        // A null frame array is treated as an empty set, whatever frameCount says.
        const std::size_t count = frameSet.frames ? frameSet.frameCount : 0;
        std::lock_guard<std::mutex> lock(frameMutex);
        // A set that throws must leave none of its pictures behind: its formats are checked, then
        // every stream is opened, before any picture is written.
        for (std::size_t i = 0; i < count; ++i) {
            const murvex::InputFrame &frame = frameSet.frames[i];
            if (frame.data) videoRecorder->checkFormat(frame.colorFormat, frame.depth, i);
        }
        // Streams are opened in a separate pass so that an exception from opening, such as a
        // failed encoder start, is raised before any picture is written.
        for (std::size_t i = 0; i < count; ++i) {
            const murvex::InputFrame &frame = frameSet.frames[i];
            if (frame.data) {
                videoRecorder->openStream(
                    frame.width, frame.height, frame.colorFormat, frame.depth, fps, i, frame.strideBytes);
            }
        }
        // A member vector guarded by frameMutex, reused across sets; frames without data stay
        // false.
        framesInStream.assign(count, false);
        for (std::size_t i = 0; i < count; ++i) {
            const murvex::InputFrame &frame = frameSet.frames[i];
            if (!frame.data) continue;
            framesInStream[i] = videoRecorder->writeStream(
                frame.width, frame.height, frame.data, frame.colorFormat, frame.depth, fps, i, frame.strideBytes);
            // Each refused frame queues its own dropped-frame line, so a set with two refused
            // frames is preceded by two such lines.
            if (!framesInStream[i]) frameDrop(frameSet.time);
        }
        queue([&](PendingLine &line) {
            line.kind = LineKind::frameSet;
            line.time = frameSet.time;
            // resize keeps the existing entries and their capacities; fillFrameSetEntry overwrites
            // every field it uses.
            line.frames.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                fillFrameSetEntry(line.frames[i], frameSet.frames[i], framesInStream[i]);
            }
        });
    }

    // The pointer is moved into the slot, so the output lives until the writer has turned it into
    // a line.
    void recordVioOutput(std::shared_ptr<const murvex::VioOutput> output) override {
        queue([&](PendingLine &line) {
            line.kind = LineKind::output;
            line.output = std::move(output);
        });
    }

    // The name is copied into the slot's string, whose capacity is reused.
    void recordPoseWithVelocity(std::string name, murvex::Pose pose, murvex::Vector3d velocity) override {
        queue([&](PendingLine &line) {
            line.kind = LineKind::poseWithVelocity;
            line.text = name;
            line.pose = pose3(pose);
            line.vector = vector3(velocity);
        });
    }

    void recordPose(std::string name, murvex::Pose pose) override {
        queue([&](PendingLine &line) {
            line.kind = LineKind::pose;
            line.text = name;
            line.pose = pose3(pose);
        });
    }

    void recordExternalPose(
        const murvex::Pose &pose, const murvex::Matrix3d &positionCovariance, double orientationVariance) override {
        queue([&](PendingLine &line) {
            line.kind = LineKind::externalPose;
            line.pose = pose3(pose);
            line.matrix = matrix3(positionCovariance);
            line.scalar = orientationVariance;
        });
    }

    // The text is checked only when the writer formats it; text that is not JSON throws there, and
    // the line is skipped with a warning.
    void recordJsonString(const std::string &jsonText) override {
        queue([&](PendingLine &line) {
            line.kind = LineKind::jsonText;
            line.text = jsonText;
        });
    }

    // The value is copied into the slot; writerLoop resets it after writing, so large values are
    // not kept alive.
    void recordJson(const nlohmann::json &value) override {
        queue([&](PendingLine &line) {
            line.kind = LineKind::jsonValue;
            line.value = value;
        });
    }

    // These four copies bypass the queue and frameMutex and are written synchronously, so they are
    // on disk before the call returns.
    void recordCalibration(const std::string &text) override {
        copyText(util::joinPath(folder, "calibration.json"), text);
    }
    void recordCalibrationFile(const std::string &text) override {
        copyText(util::joinPath(folder, "calibration.json"), text);
    }
    void recordConfiguration(const std::string &text) override {
        copyText(util::joinPath(folder, "configuration.json"), text);
    }
    void recordVioConfig(const std::string &text) override {
        copyText(util::joinPath(folder, "vio_config.yaml"), text);
    }

private:
    // Fills a free slot under the queue lock; the writer never touches the slots being filled.
    template <class Fill> void queue(Fill &&fill) {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            // Grows the incoming side only when every slot is taken; reallocation is harmless
            // because the writer works only on `processing`.
            if (incomingCount == incoming.size()) incoming.emplace_back();
            fill(incoming[incomingCount++]);
        }
        // Notified outside the lock, so the woken writer does not block on queueMutex at once.
        lineQueued.notify_one();
    }

    // One frame record's video call; a refused record gets its dropped-frame line first. Returns
    // which of streams 0 to `streams` - 1 took a picture, for the record's line to claim.
    template <class Write> StreamSet writeVideo(double time, std::size_t streams, Write &&write) {
        // Sized for the largest non-set record; callers pass at most kRecordStreams streams.
        std::size_t before[kRecordStreams];
        for (std::size_t s = 0; s < streams; ++s) before[s] = videoRecorder->pictureCount(s);
        // The dropped-frame line is queued here, before the caller queues the record's own line,
        // so it always comes first.
        if (!write()) frameDrop(time);
        // `taken` comes from the picture counts, not from write()'s result, so a refused call that
        // still stored one picture has that picture claimed. For example, before = {10, 10} and
        // after = {11, 10} gives taken = 0b01. If write() throws, no drop line is queued and the
        // exception leaves the record with no line at all.
        StreamSet taken = 0;
        for (std::size_t s = 0; s < streams; ++s) {
            if (videoRecorder->pictureCount(s) != before[s]) taken |= 1u << s;
        }
        return taken;
    }

    // Only a time is written; build() turns it into a dropped-frame line.
    void frameDrop(double time) {
        queue([&](PendingLine &line) {
            line.kind = LineKind::droppedFrame;
            line.time = time;
        });
    }

    // Sets the fields shared by the plain frame and feature lines; callers set the kind and any
    // other fields.
    static void setFrame(PendingLine &line, double time, int width, int height, ColorFormat format) {
        line.time = time;
        line.width = width;
        line.height = height;
        line.format = format;
    }

    // `taken`: bit k for the depth image (k = 0) and the images (k = 1, 2).
    static void fillDepthFrame(DepthFeaturesFrame &frame, int width, int height,
        const murvex::MonocularFeature *features, std::size_t count, const std::uint8_t *depth,
        ColorFormat depthFormat, ColorFormat imageFormat, double depthScale, StreamSet taken) {
        // Only bits 0 to 2 are read, so callers shift `taken` to put their set's streams there.
        for (int k = 0; k < 3; ++k) frame.inStream[k] = contains(taken, k);
        frame.width = width;
        frame.height = height;
        copyFeatures(frame.features, features, count);
        // Only whether depth was given is kept; the depth pixels go to video, not to the line.
        frame.hasDepth = depth != nullptr;
        frame.depthFormat = depthFormat;
        frame.imageFormat = imageFormat;
        frame.depthScale = depthScale;
    }

    // Shifts `taken` right by firstStream, so the second set of a stereo pair reads its bits 3 to
    // 5 as 0 to 2.
    void queueDepthFeatures(double time, int width, int height, const murvex::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depth, ColorFormat depthFormat, ColorFormat imageFormat,
        double depthScale, int firstStream, StreamSet taken) {
        queue([&](PendingLine &line) {
            line.kind = LineKind::depthWithFeatures;
            line.time = time;
            line.firstStream = firstStream;
            fillDepthFrame(line.depthFrame, width, height, features, count, depth, depthFormat, imageFormat,
                depthScale, taken >> firstStream);
        });
    }

    static void fillFrameSetEntry(FrameSetEntry &entry, const murvex::InputFrame &frame, bool inStream) {
        entry.width = frame.width;
        entry.height = frame.height;
        entry.colorFormat = frame.colorFormat;
        entry.inStream = inStream;
        entry.depth = frame.depth;
        entry.depthScale = frame.depthScale;
        // Features are kept only for depth frames; otherwise the reused entry's features are
        // cleared.
        if (frame.depth) {
            copyFeatures(entry.features, frame.features, frame.featureCount);
        } else {
            entry.features.clear();
        }
        // Cleared on every call so a reused entry never carries an earlier set's descriptors.
        entry.freakRecords.clear();
        // extraData is read as a FreakDescriptorList only when its type says so; a null record
        // pointer adds nothing, whatever `count` holds.
        if (frame.extraDataType == murvex::InputFrame::kFreakDescriptors && frame.extraData) {
            const auto &list = *static_cast<const murvex::FreakDescriptorList *>(frame.extraData);
            if (list.records) {
                for (std::size_t i = 0; i < list.count; ++i) {
                    entry.freakRecords.push_back(packFreakRecord(list.records[i]));
                }
            }
        }
    }

    // Each round swaps the sides under the lock, then writes `count` lines without holding it, so
    // callers keep filling the other side meanwhile. The wait returns only with lines queued or
    // `stopping` set. The loop therefore returns only when stopping and nothing is left, and lines
    // queued after the stop request are still written.
    void writerLoop() {
        util::setThreadName("RecJSONL");
        for (;;) {
            std::size_t count = 0;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                lineQueued.wait(lock, [this] { return stopping || incomingCount > 0; });
                if (incomingCount == 0) return; // stopping, and every queued line written
                // After the swap, `incoming` holds slots already written, whose containers keep
                // their capacity for reuse.
                std::swap(incoming, processing);
                count = incomingCount;
                incomingCount = 0;
            }
            for (std::size_t i = 0; i < count; ++i) {
                write(processing[i]);
                // Outputs and JSON values are not kept beyond their line.
                processing[i].output.reset();
                // Other containers are left filled because the next fill of this slot reuses their
                // capacity.
                processing[i].value = nullptr;
            }
        }
    }

    // One line; a line that cannot be built is skipped and the recording goes on.
    void write(const PendingLine &line) {
        try {
            switch (line.kind) {
            // Free JSON text goes through the builder's check rather than build(); a throw from it
            // lands in the catch below.
            case LineKind::jsonText: jsonl.writeText(RecordBuilder::freeJsonText(line.text)); return;
            case LineKind::output: {
                // A null output or an empty asJson text writes no line at all.
                const std::string text = line.output ? line.output->asJson() : std::string();
                if (!text.empty()) jsonl.writeLine(text);
                return;
            }
            default: jsonl.writeLine(build(line)); return;
            }
        } catch (const std::exception &error) {
            // The limit counts skipped lines. For example, the 10th skip prints the warning with
            // the suffix, and from the 11th on nothing is printed.
            if (++warnings <= kWarningLimit) {
                util::warn("Recording skipped a line: %s%s", error.what(),
                    warnings == kWarningLimit ? " (further such lines are skipped silently)" : "");
            }
        }
    }

    // Turns a slot into one line's text through the builder for each kind; the slot's kind picks
    // the builder method and its fields.
    std::string build(const PendingLine &line) {
        switch (line.kind) {
        case LineKind::accelerometer: return builder.accelerometer(line.time, line.vector);
        case LineKind::gyroscope: return builder.gyroscope(line.time, line.vector);
        case LineKind::gnss: return builder.gnss(line.time, line.coordinates, line.matrix, line.scalar);
        case LineKind::altitude: return builder.altitude(line.time, line.altitude);
        case LineKind::vps: return builder.vps(line.time, line.matches);
        case LineKind::droppedFrame: return builder.droppedFrame(line.time);
        case LineKind::monoFrame:
            return builder.monoFrame(line.time, line.width, line.height, line.inStream[0],
                line.hasIntrinsics[0] ? &line.intrinsics[0] : nullptr, line.format);
        case LineKind::monoFeatures: return builder.monoFeatures(line.time, line.width, line.height, line.features);
        case LineKind::stereoFeatures:
            return builder.stereoFeatures(line.time, line.width, line.height, line.stereoFeatures);
        case LineKind::stereoFrame:
            return builder.stereoFrame(line.time, line.width, line.height, line.inStream[0], line.inStream[1],
                line.hasIntrinsics[0] ? &line.intrinsics[0] : nullptr,
                line.hasIntrinsics[1] ? &line.intrinsics[1] : nullptr, line.format);
        case LineKind::depthWithFeatures:
            return builder.depthWithFeatures(line.time, line.depthFrame, line.firstStream);
        case LineKind::unalignedDepth:
            return builder.unalignedDepth(line.time, line.depthFrame, line.depthWidth, line.depthHeight);
        case LineKind::rgbdFrame:
            return builder.rgbdFrame(line.time, line.width, line.height, line.depthWidth, line.depthHeight,
                line.inStream[0], line.inStream[1], line.format, line.depthFormat, line.depthScale, line.aligned);
        case LineKind::frameSet: return builder.frameSet(line.time, line.frames);
        case LineKind::pose: return builder.namedPose(line.text, line.pose);
        case LineKind::poseWithVelocity: return builder.namedPoseWithVelocity(line.text, line.pose, line.vector);
        case LineKind::externalPose: return builder.externalPose(line.pose, line.matrix, line.scalar);
        // Serialised compactly with no indentation, which keeps the value on one line.
        case LineKind::jsonValue: return line.value.dump();
        case LineKind::jsonText:
        case LineKind::output: break;
        }
        // Reached only for jsonText and output, which write() never sends here.
        return std::string();
    }

    // Kept as given; the calibration and configuration copies are joined to it.
    const std::string folder;
    // Writer thread only (after construction).
    JsonlFile jsonl;
    // Like jsonl and warnings, used only by the writer thread once the constructor has returned.
    RecordBuilder builder;
    int warnings = 0;

    // Held across a frame's video writes and the queueing of its lines.
    std::mutex frameMutex;
    std::unique_ptr<VideoRecorder> videoRecorder;
    std::vector<bool> framesInStream; // of the frame set being recorded

    // Guards incoming, incomingCount and stopping; lineQueued is notified whenever one of them
    // changes.
    std::mutex queueMutex;
    std::condition_variable lineQueued;
    std::vector<PendingLine> incoming;
    // Slots below this index hold queued lines; slots from it on are free for queue().
    std::size_t incomingCount = 0;
    bool stopping = false;
    // Swapped with `incoming` under queueMutex, but read and cleared by the writer thread alone.
    std::vector<PendingLine> processing; // writer thread only

    // Declared last so that it starts after, and is joined before, any other member it uses is
    // destroyed.
    std::thread writer;
};

} // namespace

std::unique_ptr<Recorder> Recorder::create(const std::string &folder, const odometry::Parameters &parameters) {
    // The folder is created before the recorder so that data.jsonl and the video files open in an
    // existing directory.
    util::createDirectories(folder);
    return std::make_unique<RecorderImpl>(folder, parameters);
}

} // namespace recorder
