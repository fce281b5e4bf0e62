/*
 * Replays recorded input lines into the engine, one line per worker job. runJob either only paces
 * the line and hands it to lineCallback, or runs processLine, which paces playback and then feeds
 * each sensor sample the line carries, converted to engine types. If the line has frames,
 * processFrames feeds them in one of three ways: a tracker FrameSet, a list of InputFrames, or
 * dispatchFrames, which picks one engine call from the camera count and which entry carries depth.
 * requirePicture throws when a bitmap's size or pixel width differs from what the chosen input
 * will read, and runJob keeps the first such error in workerError.
 */
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "api/internal_api.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/lidar_sample.hpp"
#include "parameters/command_line_parameters.hpp"
#include "recording/replay_impl.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/strings.hpp"
#include "util/timing_statistics.hpp"

namespace recording {
namespace {

murvex::Vector3d vector(const Vector3 &v) { return {v.x, v.y, v.z}; }

murvex::Matrix3d matrix(const Matrix3 &m) {
    murvex::Matrix3d out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out[r][c] = m[r][c];
    }
    return out;
}

// Copies the quaternion component by component, x, y, z, w, into the engine pose along with time
// and position.
murvex::Pose pose(const Pose &p) {
    murvex::Pose out;
    out.time = p.time;
    out.position = vector(p.position);
    out.orientation = {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w};
    return out;
}

// The scan's start time goes to startTime and its end time becomes the sample's time. Each point
// is copied field by field.
util::LidarSample lidarSample(const odometry::LidarScan &scan) {
    util::LidarSample sample;
    sample.model = scan.model;
    sample.startTime = scan.time;
    sample.time = scan.endTime;
    sample.points.reserve(scan.points.size());
    for (const odometry::LidarScan::Point &p : scan.points) {
        sample.points.push_back({p.x, p.y, p.z, p.time, p.reflectivity, p.intensity, p.valid});
    }
    return sample;
}

// The record's int size is the feature's size truncated; sizes from a recording may not fit.
bool freakSizeFits(float size) {
    // Both bounds are exactly 2^31 as floats, so every float strictly between them converts to
    // int32 in range. For example 12.7 passes and becomes 12, while 3e9 fails.
    return size > -2147483648.0f && size < 2147483648.0f; // false for NaN
}

// Copies the descriptor bytes, then x, y and third into values. The size is truncated toward zero,
// so 12.9 becomes 12. Callers check freakSizeFits first, because converting an out-of-range float
// to int is undefined behaviour.
murvex::FreakDescriptorRecord freakRecord(const odometry::FreakDescriptorFeature &feature) {
    murvex::FreakDescriptorRecord record{};
    std::memcpy(record.descriptor, feature.descriptor, sizeof(record.descriptor));
    record.values[0] = feature.x;
    record.values[1] = feature.y;
    record.values[2] = feature.third;
    record.unused = 0xffffffffu; // the int -1
    record.size = static_cast<std::int32_t>(feature.size);
    return record;
}

// The colour format an image stands for in the per-camera inputs.
murvex::ColorFormat formatOf(const util::Bitmap &image) {
    return image.getChannelCount() == 1 ? murvex::ColorFormat::GRAY : murvex::ColorFormat::RGB;
}

// Bytes per pixel the engine inputs read a picture of this format with; 0 for formats they refuse
// themselves.
std::size_t formatPixelBytes(murvex::ColorFormat format) {
    using murvex::ColorFormat;
    // requirePicture treats 0 as "do not check the pixel width". For example BGR gives 3, so a
    // 1-byte-per-pixel bitmap read as BGR is rejected.
    switch (format) {
    case ColorFormat::GRAY: return 1;
    case ColorFormat::GRAY16: return 2;
    case ColorFormat::RGB:
    case ColorFormat::BGR: return 3;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA: return 4;
    default: return 0;
    }
}

} // namespace

void InternalReplayImpl::runJob(const std::shared_ptr<odometry::InputLine> &line) {
    // Once the replay is abandoned, queued jobs return without touching the engine or callbacks.
    if (abandoned) return;
    // The engine's input calls run the caller's callbacks (auto exposure) on this worker.
    CallbackScope inside(this);
    try {
        if (processLines) {
            processLine(*line);
        } else {
            const double delay = waitForPlayback(*line);
            if (lineCallback) lineCallback(*line, delay);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Murvex ERROR: replaying the line of time %f failed: %s\n", line->time, e.what());
        // Only the first worker exception is stored; later ones are printed and dropped.
        // errorMutex guards the slot across workers.
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!workerError) workerError = std::current_exception();
    }
}

double InternalReplayImpl::waitForPlayback(const odometry::InputLine &line) {
    // Only lines with frames are paced, and they return a delay of 0 otherwise.
    if (!line.hasFrames) return 0.0;
    // The pacer is created on the first frame line and anchored to that line's time and the
    // playback speed read at that moment; this function does not read the speed again.
    if (!pacer) pacer = std::make_unique<PlaybackPacer>(line.time, playbackSpeed.load(), playbackClock);
    return pacer->wait(line.time);
}

// Waits first, so the samples and frames below reach the engine at the paced moment. Within a
// line, IMU and other samples go in before the frames.
void InternalReplayImpl::processLine(const odometry::InputLine &line) {
    const double delay = waitForPlayback(line);
    api::InternalAPI &vio = *engine;
    if (line.hasGyroscope) {
        // Records the wall time of the latest gyro sample; a later trigger pairs its tag with it
        // to measure latency.
        if (latencyStatistics) lastGyroWallTime = wallClockSeconds();
        vio.addGyro(line.time, vector(line.gyroscope));
    }
    if (line.hasAccelerometer) vio.addAcc(line.time, vector(line.accelerometer));
    if (line.hasAltitude) vio.addAltitude(line.time, line.altitude);
    if (line.hasVps) {
        std::vector<murvex::CameraRayTo3DMatch> matches;
        matches.reserve(line.vps.size());
        for (const VpsMatch &match : line.vps) matches.push_back({vector(match.ray), vector(match.point)});
        vio.addVps(line.time, matches);
    }
    if (line.hasGnss) {
        const WgsCoordinates &c = line.gnss.coordinates;
        // GNSS is fed at its own time, not the line's time.
        vio.addGnss(line.gnss.time, {c.latitude, c.longitude, c.altitude}, matrix(line.gnss.positionCovariance));
    }
    if (line.hasLidar) vio.addLidar(lidarSample(line.lidar));
    if (line.hasExternalPose) {
        const odometry::InputExternalPose &external = line.externalPose;
        vio.addAbsolutePose(
            pose(external.pose), matrix(external.positionCovariance), external.orientationVariance);
    }
    // Only positive tags are triggers. The (tag, gyro wall time) pair is queued only once a gyro
    // has been seen, and deliverOutput pops it when the output with that tag arrives.
    if (line.triggerTag > 0) {
        if (latencyStatistics && lastGyroWallTime > 0) {
            std::lock_guard<std::mutex> lock(latencyMutex);
            latencyQueue.emplace_back(line.triggerTag, lastGyroWallTime);
        }
        vio.addTrigger(line.time, line.triggerTag);
    }
    // Frames are fed only when the list is non-empty, so the feeders below can index frames[0]
    // without a check.
    if (line.hasFrames && !line.frames.empty()) processFrames(line);
    if (lineCallback) lineCallback(line, delay);
}

void InternalReplayImpl::processFrames(const odometry::InputLine &line) {
    // The frame number is 0 whenever an RGB video is replayed. While frame sets are being kept for
    // the extended callback, it is the running frameCounter, which appendCameraFrames matches
    // against output tags. Otherwise it is the recorded number.
    int frameNumber = line.frameNumber;
    if (rgbVideo) {
        frameNumber = 0;
    } else if (keepingFrameSets) {
        frameNumber = frameCounter;
    }
    if (replayStatistics) replayStatistics->nextFrame();
    const CommandLineOptions &options = parameters->options;
    // useFrameSets wins over useInputFrameSets when both are set.
    if (options.useFrameSets) {
        feedFrameSet(line, frameNumber);
    } else if (options.useInputFrameSets) {
        feedInputFrameSet(line, frameNumber);
    } else {
        dispatchFrames(line, frameNumber);
    }
    ++frameCounter;
}

void InternalReplayImpl::feedFrameSet(const odometry::InputLine &line, int frameNumber) {
    // One FrameSet is reused for every line, resized to the entry count and reset to the first
    // entry's time.
    if (!ownFrameSet) ownFrameSet = std::make_unique<tracker::FrameSet>();
    tracker::FrameSet &set = *ownFrameSet;
    set.resize(line.frames.size());
    set.reset(line.frames[0].time, frameNumber, nullptr);
    for (std::size_t i = 0; i < line.frames.size(); ++i) {
        tracker::Frame &frame = *set.frames[i];
        frame.features = line.frames[i].features;
        frame.descriptorFeatures = line.frames[i].freakFeatures;
    }
    const std::vector<int> &cameras = *cameraList;
    // Images are attached only to the first min(camera list size, entries) frames; cameras[j] is
    // the key into line.images.
    for (std::size_t j = 0; j < cameras.size() && j < line.frames.size(); ++j) {
        tracker::Frame &frame = *set.frames[j];
        const odometry::InputLineFrame &entry = line.frames[j];
        const auto image = line.images.find(cameras[j]);
        // A present image goes to the depth slot when the entry has a depth scale and to the
        // colour slot otherwise. Without one, the frame gets only the recorded width and height.
        if (image != line.images.end() && image->second) {
            (entry.hasDepthScale ? frame.depthBitmap : frame.bitmap) = image->second;
        } else {
            frame.setWidth(entry.width);
            frame.setHeight(entry.height);
        }
    }
    engine->addTrackerFrameSet(set);
}

void InternalReplayImpl::feedInputFrameSet(const odometry::InputLine &line, int frameNumber) {
    const std::size_t n = line.frames.size();
    // The InputFrames point into these member buffers and into the line, so the buffers must
    // outlive addFrameSet. assign clears the previous line's pointers, and freakItems is resized
    // rather than reassigned so its inner vectors keep their capacity.
    inputFrames.assign(n, murvex::InputFrame());
    freakLists.assign(n, murvex::FreakDescriptorList());
    freakItems.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const odometry::InputLineFrame &entry = line.frames[i];
        murvex::InputFrame &frame = inputFrames[i];
        frame.features = entry.features.data();
        frame.featureCount = entry.features.size();
        freakItems[i].clear();
        // Entries without FREAK features leave extraData as reset. An entry whose features all
        // fail the size check still gets an empty list attached.
        if (!entry.freakFeatures.empty()) {
            for (const auto &feature : entry.freakFeatures) {
                if (freakSizeFits(feature.size)) {
                    freakItems[i].push_back(freakRecord(feature));
                } else if (unfitFreakSizes.next()) {
                    util::warn(
                        "Dropped a FREAK feature of size %g (%ld so far).", feature.size, unfitFreakSizes.total());
                }
            }
            // The list points into freakItems[i], which must not change again before the engine
            // call below.
            freakLists[i] = {freakItems[i].data(), freakItems[i].size()};
            frame.extraData = &freakLists[i];
            frame.extraDataType = murvex::InputFrame::kFreakDescriptors;
        }
    }
    const std::vector<int> &cameras = *cameraList;
    for (std::size_t j = 0; j < cameras.size() && j < n; ++j) {
        const odometry::InputLineFrame &entry = line.frames[j];
        murvex::InputFrame &frame = inputFrames[j];
        // The width, height and depth come from the record. A non-empty bitmap then supplies the
        // data and overrides the size and colour format with its own; otherwise those fields keep
        // the values the reset gave them.
        frame.width = entry.width;
        frame.height = entry.height;
        frame.depth = entry.hasDepthScale;
        frame.depthScale = static_cast<float>(entry.depthScale);
        const auto image = line.images.find(cameras[j]);
        if (image != line.images.end() && image->second && !image->second->isEmpty()) {
            const util::Bitmap &bitmap = *image->second;
            frame.data = bitmap.getConstData();
            frame.width = bitmap.getWidth();
            frame.height = bitmap.getHeight();
            frame.colorFormat = bitmap.getColorFormat();
        }
    }
    // The set is stamped with the first entry's time.
    engine->addFrameSet({inputFrames.data(), n, line.frames[0].time, frameNumber});
}

void InternalReplayImpl::dispatchFrames(const odometry::InputLine &line, int frameNumber) {
    using murvex::ColorFormat;
    api::InternalAPI &vio = *engine;
    const std::vector<odometry::InputLineFrame> &entries = line.frames;
    const odometry::InputLineFrame &e0 = entries[0];
    const odometry::InputLineFrame *e1 = entries.size() >= 2 ? &entries[1] : nullptr;
    const double t = e0.time;
    const std::size_t cameraCount = cameraList->size();
    // Returns null for a camera that has no bitmap, a null pointer, or an empty bitmap, so every
    // case below can test one pointer.
    auto image = [&](int camera) -> const util::Bitmap * {
        const auto found = line.images.find(camera);
        return found != line.images.end() && found->second && !found->second->isEmpty() ? found->second.get()
                                                                                         : nullptr;
    };
    auto pixels = [](const util::Bitmap *bitmap) { return bitmap ? bitmap->getConstData() : nullptr; };
    // Frames that cannot be fed are dropped with a throttled warning instead of an exception, and
    // the replay goes on.
    auto unfeedable = [&](const char *why) {
        if (unfeedableFrames.next()) {
            util::warn("Frames of the line at %f not fed: %s (%ld so far).", line.time, why, unfeedableFrames.total());
        }
    };
    const bool useStereo = parameters->parameters.tracker.useStereo;
    const murvex::MonocularFeature *features = e0.features.data();
    const std::size_t featureCount = e0.features.size();

    // The cases are tried in order and the first match returns. First comes features only: a depth
    // entry without stereo, or an entry with no colour format, sends just the recorded features.
    if ((!useStereo && e0.hasDepthScale) || e0.colorFormat == ColorFormat::NONE) {
        vio.addMonoFeatures(t, e0.width, e0.height, features, featureCount, frameNumber);
        return;
    }
    const util::Bitmap *b0 = image(0);
    // A single camera without depth is fed as a mono image.
    if (cameraCount == 1 && !e0.hasDepthScale) {
        if (!b0) return unfeedable("no image of camera 0");
        vio.addFrameMono(t, b0->getWidth(), b0->getHeight(), b0->getConstData(), formatOf(*b0), frameNumber);
        return;
    }
    // Two cameras where camera 1 carries depth form an RGB-D pair, camera 0 colour and camera 1
    // depth.
    if (cameraCount == 2 && e1 && e1->hasDepthScale) {
        const util::Bitmap *b1 = image(1);
        if (!b0 || !b1) return unfeedable("no colour or depth image");
        if (b1->getChannelCount() != 1) return unfeedable("the depth image has more than one channel");
        if (e1->unaligned) {
            // The depth camera (the replay reads a second camera only with stereo).
            requireCalibratedCamera(1);
            vio.addRgbdFrameUnalignedDepth(t, b0->getWidth(), b0->getHeight(), b1->getWidth(), b1->getHeight(),
                b0->getConstData(), b1->getConstData(), e0.colorFormat, e1->colorFormat, e1->depthScale, frameNumber);
        } else {
            // alignedDepthInput makes appendCameraFrames give the depth image camera 0's pose.
            alignedDepthInput = true;
            vio.addRgbdFrame(t, b0->getWidth(), b0->getHeight(), b1->getWidth(), b1->getHeight(), b0->getConstData(),
                b1->getConstData(), e0.colorFormat, e1->colorFormat, e1->depthScale, frameNumber);
        }
        return;
    }
    // Entry 0 carries the depth picture, fed with entry 0's features plus optional pictures from
    // cameras 1 and 2.
    if (e0.hasDepthScale) {
        if (!b0) return unfeedable("no depth image");
        const util::Bitmap *b1 = e1 ? image(1) : nullptr;
        const util::Bitmap *b2 = entries.size() >= 3 ? image(2) : nullptr;
        const ColorFormat imageFormat = e1 ? e1->colorFormat : ColorFormat::NONE;
        // The depth picture is read in entry 0's format, the others in camera 1's.
        const std::size_t depthBytes = formatPixelBytes(e0.colorFormat), imageBytes = formatPixelBytes(imageFormat);
        // Unaligned depth is checked at depthWidth x depthHeight and aligned depth at width x
        // height. For example with GRAY16 the depth bitmap must have 2-byte pixels. Camera 2's
        // picture is checked and passed only in the aligned case.
        if (e0.unaligned) {
            requirePicture(line, 0, *b0, e0.depthWidth, e0.depthHeight, depthBytes);
        } else {
            requirePicture(line, 0, *b0, e0.width, e0.height, depthBytes);
            if (b2) requirePicture(line, 2, *b2, e0.width, e0.height, imageBytes);
        }
        if (b1) requirePicture(line, 1, *b1, e0.width, e0.height, imageBytes);
        // depthFrameInput stops appendCameraFrames from returning the tracker's colour image of
        // camera 0 alongside the depth.
        depthFrameInput = true;
        if (e0.unaligned) {
            vio.addMonoFeaturesWithUnalignedDepth(t, e0.width, e0.height, features, featureCount, e0.depthWidth,
                e0.depthHeight, b0->getConstData(), e0.colorFormat, e0.depthScale, pixels(b1), imageFormat,
                frameNumber);
        } else {
            alignedDepthInput = true;
            vio.addMonoFeaturesWithFrame(t, e0.width, e0.height, features, featureCount, b0->getConstData(),
                e0.colorFormat, pixels(b1), pixels(b2), imageFormat, e0.depthScale, frameNumber);
        }
        return;
    }
    // Any other case with at least two cameras is stereo from cameras 0 and 1.
    if (cameraCount >= 2) {
        const util::Bitmap *b1 = image(1);
        if (!b0 || !b1) return unfeedable("no image of camera 0 or 1");
        // One size and colour format for both pictures: camera 1's is read in camera 0's layout.
        requirePicture(line, 1, *b1, b0->getWidth(), b0->getHeight(), b0->getMat().elemSize());
        requireCalibratedCamera(1);
        vio.addFrameStereo(t, b0->getWidth(), b0->getHeight(), b0->getConstData(), b1->getConstData(), formatOf(*b0),
            frameNumber);
        return;
    }
    // By the checks above, this is reached only with an empty camera list.
    unfeedable("Unknown data/video combination");
}

// A pixelBytes of 0 skips the pixel-width check, and the message then reports the bitmap's own
// width as expected. The thrown error reaches runJob, which stores it in workerError.
void InternalReplayImpl::requirePicture(const odometry::InputLine &line, int camera, const util::Bitmap &picture,
    int width, int height, std::size_t pixelBytes) const {
    const std::size_t bytes = picture.getMat().elemSize();
    if (picture.getWidth() == width && picture.getHeight() == height && (pixelBytes == 0 || bytes == pixelBytes)) {
        return;
    }
    // The message names the camera's video path when one is known for that index, and "no file"
    // otherwise.
    const std::string source =
        camera < static_cast<int>(videoPaths.size()) && !videoPaths[camera].empty() ? videoPaths[camera] : "no file";
    throw std::runtime_error(util::formatString(
        "The picture of camera %d (%s) in the frames line at %f s is %dx%d with %zu-byte pixels; its input reads "
        "%dx%d with %zu-byte pixels.",
        camera, source.c_str(), line.time, picture.getWidth(), picture.getHeight(), bytes, width, height,
        pixelBytes == 0 ? bytes : pixelBytes));
}

} // namespace recording
