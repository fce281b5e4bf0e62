/*
 * Implements the replay stages that sit between the recording reader and the replayer. Each stage
 * owns a pointer to its upstream InputFilter, pulls one line from it in readLine, edits that line
 * in place and returns whether input goes on. Stages that keep counters, reference times or
 * per-camera state carry it across calls, so one instance serves one chain in one reading order.
 * emptyLine and dropFrames are the shared ways to blank a whole line or only its camera part.
 * Stages that change pixels hand the result on through replaceImage, and the factories at the end
 * wrap each stage in a shared pointer.
 */
#include "recording/input_filters.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "cameras/image_utils.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/strings.hpp"

namespace odometry {

// Only flags and scalars are reset; the frames and images containers keep their contents, so
// readers must go by the has* flags.
void emptyLine(InputLine &line) {
    line.time = 0;
    line.frameNumber = -1;
    line.triggerTag = -1;
    line.hasAccelerometer = false;
    line.hasGyroscope = false;
    line.hasAltitude = false;
    line.hasVps = false;
    line.hasFrames = false;
    line.hasGnss = false;
    line.hasLidar = false;
    line.hasExternalPose = false;
    line.hasJsonLine = false;
    line.hasImages = false;
    line.hasFeatures = false;
}

namespace {

// Leaves frameNumber, time and the sensor flags as they are, so the line's IMU and other data
// still pass on.
void dropFrames(InputLine &line) {
    line.hasFrames = false;
    line.hasImages = false;
}

// Preloaded video inputs hand out the same bitmap on every pass: a filter that changes pixels
// puts its result into a bitmap of its own and leaves the one it was given as it was.
void replaceImage(std::shared_ptr<util::Bitmap> &image, cv::Mat pixels) {
    image = util::Bitmap::createReference(pixels);
}

// Attaches video pictures to frame lines and fixes the frame sizes. It shares cameraList with the
// replayer and fills it itself when the replay has no videos.
class FilterReadImages : public InputFilter {
public:
    FilterReadImages(InputFilterPtr upstream, std::shared_ptr<std::vector<int>> cameraList, ReplayVideoSet videos,
        bool readImages, bool rotateSecondCamera)
        : upstream(std::move(upstream)), cameraList(std::move(cameraList)), videos(std::move(videos)),
          readImages(readImages), rotateSecondCamera(rotateSecondCamera) {}

    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) return false;
        if (!line.hasFrames) return true;
        const int n = line.frameNumber;
        // Without videos the camera list names frame entries only: nothing to restart.
        if (n == 0 && lastFrameNumber >= 1 && !noVideo) {
            for (int camera : *cameraList) input(camera).reset();
        }
        lastFrameNumber = n;
        // Upstream images are kept; otherwise the map starts empty, and hasImages is set even when
        // no picture will be attached.
        if (!line.hasImages) {
            line.images.clear();
            line.hasImages = true;
        }
        if (readImages) {
            // The first frames line with an empty list fills it with every entry index, for
            // example {0, 1} for two entries. noVideo then makes every later line only settle
            // sizes.
            if (cameraList->empty()) {
                for (int i = 0; i < static_cast<int>(line.frames.size()); ++i) cameraList->push_back(i);
                noVideo = true;
            } else if (!noVideo) {
                // With videos, sizes come from the attached pictures, so settleSizes is not
                // reached.
                attachImages(line);
                return true;
            }
        }
        settleSizes(line);
        return true;
    }

private:
    // Throws for a camera index outside the video set or one whose input is null. The restart
    // reset, attachImages and the size fallback all rely on this.
    recording::VideoInput &input(int camera) {
        if (camera < 0 || camera >= static_cast<int>(videos.cameras.size()) || !videos.cameras[camera].input) {
            throw std::runtime_error(
                util::formatString("Camera %d has no video and its frames give no image size.", camera));
        }
        return *videos.cameras[camera].input;
    }

    // Goes through the list in order and stops at the first listed camera with no entry in the
    // line, so any later cameras in the list are skipped too.
    void attachImages(InputLine &line) {
        bool good = true;
        for (int c : *cameraList) {
            if (c >= static_cast<int>(line.frames.size())) break;
            InputLineFrame &entry = line.frames[c];
            recording::VideoInput &video = input(c);
            const ReplayVideoSet::Camera &camera = videos.cameras[c];
            // A missing bitmap does not call getFrame, so that camera's video is not advanced for
            // this line.
            if (entry.missingBitmap) {
                // A zero picture in the layout of the input's frames, resized ones included.
                if (video.getColorFormat(entry.colorFormat)) {
                    line.images[c] =
                        util::Bitmap::createFilled(camera.outputWidth(), camera.outputHeight(), entry.colorFormat);
                } else {
                    // Without a colour format no blank picture can be made, so the whole line's
                    // frames are dropped below.
                    good = false;
                }
            } else {
                std::shared_ptr<util::Bitmap> &image = line.images[c];
                video.getFrame(image);
                if (!image || image->isEmpty()) {
                    util::warn("Discarding a bad frame %d of camera %d.", line.frameNumber, c);
                    good = false;
                }
                // A failed colour probe only warns; the picture is still used.
                if (good && !video.getColorFormat(entry.colorFormat)) util::warn("Failed to probe color format.");
            }
            // The intrinsics follow the resized picture; with factor 0.5, fx 600 becomes 300 and
            // cx 320 becomes 160. The scaling is applied even when the frame turned out bad.
            if (camera.resizeFactor != 1.0) {
                auto &parameters = entry.cameraParameters;
                parameters.fx *= camera.resizeFactor;
                parameters.fy *= camera.resizeFactor;
                parameters.cx *= camera.resizeFactor;
                parameters.cy *= camera.resizeFactor;
            }
            // The rotated picture goes into a new bitmap through replaceImage, so the video
            // input's own bitmap stays unchanged.
            if (rotateSecondCamera && c == 1 && line.images[1]) {
                cv::Mat rotated;
                tracker::rotateImage(line.images[1]->getMat(), rotated, 2);
                replaceImage(line.images[1], rotated);
            }
        }
        // One bad camera drops the frames of the whole line, and frameNumber -1 marks it; the
        // line's other data still passes.
        if (!good) {
            dropFrames(line);
            line.frameNumber = -1;
        }
    }

    // Sizes are taken once, from the first line that reaches here, and stored in the order of
    // cameraList. An entry of at least 1x1 keeps its own size, for example 640x480. An entry of
    // 0x0 takes its video's resolution, for example 1280x720, or throws when the camera has no
    // video.
    void settleSizes(InputLine &line) {
        if (resolutions.empty()) {
            for (int c : *cameraList) {
                const InputLineFrame *entry = c < static_cast<int>(line.frames.size()) ? &line.frames[c] : nullptr;
                if (entry && entry->width >= 1 && entry->height >= 1) {
                    resolutions.emplace_back(entry->width, entry->height);
                } else {
                    int width = 0;
                    int height = 0;
                    input(c).getResolution(width, height);
                    resolutions.emplace_back(width, height);
                }
            }
        }
        // Position k in resolutions belongs to position k in cameraList, not to camera index k.
        for (std::size_t k = 0; k < cameraList->size(); ++k) {
            const int c = (*cameraList)[k];
            if (c >= static_cast<int>(line.frames.size())) continue;
            line.frames[c].width = resolutions[k].first;
            line.frames[c].height = resolutions[k].second;
            if (noVideo) line.frames[c].imageFlag = true;
        }
    }

    InputFilterPtr upstream;
    std::shared_ptr<std::vector<int>> cameraList;
    // One width and height per cameraList position, filled by the first call of settleSizes.
    std::vector<std::pair<int, int>> resolutions;
    ReplayVideoSet videos;
    bool noVideo = false;
    bool readImages;
    bool rotateSecondCamera;
    // Starts at 0, so a first line numbered 0 does not count as a restart.
    int lastFrameNumber = 0;
};

// Only warns; lines whose frames an earlier stage dropped are not seen, so such gaps are reported
// here.
class FilterConsecutiveCheck : public InputFilter {
public:
    explicit FilterConsecutiveCheck(InputFilterPtr upstream) : upstream(std::move(upstream)) {}

    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) return false;
        if (!line.hasFrames) return true;
        const int n = line.frameNumber;
        const long long expected = static_cast<long long>(lastFrameNumber) + 1; // the last may be INT_MAX
        // A first number of 0 or 1 passes silently. Later, with the last number 3, a number of 5
        // warns "4 -> 5", while 3 or 2 gives the duplicate or out-of-order warning.
        if (firstLine) {
            if (n > 1) util::warn("First frame number is %d.", n);
            firstLine = false;
        } else if (n > expected) {
            util::warn("Frame metadata indices are not consecutive: %lld -> %d", expected, n);
        } else if (n < expected) {
            util::warn("missing / duplicate / out-of-order frame %d", n);
        }
        lastFrameNumber = n;
        return true;
    }

private:
    InputFilterPtr upstream;
    bool firstLine = true;
    int lastFrameNumber = 0;
};

class FilterFrameSub : public InputFilter {
public:
    FilterFrameSub(InputFilterPtr upstream, int stride) : upstream(std::move(upstream)), stride(stride) {
        MURVEX_ASSERT(stride >= 1, "x:1400");
    }

    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) return false;
        // With stride 3, frames 0, 3 and 6 are kept. A bad frame's number -1 gives -1 % 3 = -1, so
        // it is dropped unless the stride is 1.
        if (line.hasFrames && line.frameNumber % stride != 0) dropFrames(line);
        return true;
    }

private:
    InputFilterPtr upstream;
    int stride;
};

class FilterImuSub : public InputFilter {
public:
    FilterImuSub(InputFilterPtr upstream, int stride) : upstream(std::move(upstream)), stride(stride) {
        MURVEX_ASSERT(stride >= 1, "x:1401");
    }

    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) return false;
        // Each stream counts only the lines carrying its own sample, and the count is taken before
        // the increment, so the first sample is kept. With stride 2, samples 0, 2 and 4 pass.
        if (line.hasAccelerometer && accelerometerCount++ % stride != 0) line.hasAccelerometer = false;
        if (line.hasGyroscope && gyroscopeCount++ % stride != 0) line.hasGyroscope = false;
        return true;
    }

private:
    InputFilterPtr upstream;
    int stride;
    int accelerometerCount = 0;
    int gyroscopeCount = 0;
};

// These values are the keys of FilterPauseData::intervals. ALL pauses every kind at once, and IMU
// pauses both the accelerometer and the gyroscope.
enum PauseKind { ALL = 0, IMU, ACC, GYRO, FRAMES, GNSS, LIDAR, EXTERNAL, JSONL, FEATURES };

struct PauseInterval {
    double start;
    double end; // -1: open end
};

// Returns -1 for an unknown name. "gps" is the same kind as "gnss", and "externalPose" the same as
// "external".
int pauseKind(const std::string &name) {
    static const std::map<std::string, int> kinds{{"all", ALL}, {"imu", IMU}, {"acc", ACC}, {"gyro", GYRO},
        {"frames", FRAMES}, {"gnss", GNSS}, {"gps", GNSS}, {"lidar", LIDAR}, {"external", EXTERNAL},
        {"externalPose", EXTERNAL}, {"jsonl", JSONL}, {"features", FEATURES}};
    const auto found = kinds.find(name);
    return found == kinds.end() ? -1 : found->second;
}

class FilterPauseData : public InputFilter {
public:
    // Groups are split on ':' and tokens on ','. A group is a kind name followed by start/end
    // pairs, so its token count must be odd; "imu,10,20,30,end" gives two intervals. A kind named
    // twice appends to the same list, and a reversed pair is skipped with a warning.
    FilterPauseData(InputFilterPtr upstream, const std::string &text) : upstream(std::move(upstream)) {
        std::vector<std::string> groups;
        util::splitString(text, groups, ':');
        for (const std::string &group : groups) {
            std::vector<std::string> tokens;
            util::splitString(group, tokens, ',');
            if (tokens.size() % 2 == 0) {
                util::warn("Failed parsing -pauseData type `%s`. Expected odd number of tokens.", group.c_str());
                continue;
            }
            const int kind = pauseKind(tokens[0]);
            if (kind < 0) {
                util::warn("Failed to parse -pauseData sensor kind `%s`.", tokens[0].c_str());
                continue;
            }
            std::vector<PauseInterval> &list = intervals[kind];
            for (std::size_t i = 1; i + 1 < tokens.size(); i += 2) {
                const double start = std::stod(tokens[i]);
                const double end = tokens[i + 1] == "end" ? -1.0 : std::stod(tokens[i + 1]);
                if (end != -1.0 && start > end) {
                    util::warn("-pauseData end time %f before start time %f for `%s`.", end, start, tokens[0].c_str());
                    continue;
                }
                list.push_back({start, end});
            }
        }
    }

    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) return false;
        // A reference time of 0 counts as unset. Lines before the first frames line pass
        // untouched, and every time after that is measured from the first frames line.
        if (referenceTime == 0) {
            if (!line.hasFrames) return true;
            referenceTime = line.time;
        }
        const double t = line.time - referenceTime;
        if (const PauseInterval *all = pausing(ALL, t)) {
            // A pause of everything with an open end ends the input; one with an end blanks each
            // line instead.
            if (all->end == -1.0) return false;
            emptyLine(line);
            return true;
        }
        const bool imu = pausing(IMU, t) != nullptr;
        if (imu || pausing(ACC, t)) line.hasAccelerometer = false;
        if (imu || pausing(GYRO, t)) line.hasGyroscope = false;
        if (pausing(GNSS, t)) line.hasGnss = false;
        if (pausing(LIDAR, t)) line.hasLidar = false;
        if (pausing(EXTERNAL, t)) line.hasExternalPose = false;
        if (pausing(JSONL, t)) line.hasJsonLine = false;
        if (pausing(FEATURES, t)) line.hasFeatures = false;
        if (pausing(FRAMES, t)) dropFrames(line);
        return true;
    }

private:
    // Both bounds are strict and the first matching interval is returned. With the interval
    // 10..20, t = 10 and t = 20 pass, while t = 15 is paused.
    const PauseInterval *pausing(int kind, double t) const {
        const auto found = intervals.find(kind);
        if (found == intervals.end()) return nullptr;
        for (const PauseInterval &interval : found->second) {
            if (t > interval.start && (interval.end == -1.0 || t < interval.end)) return &interval;
        }
        return nullptr;
    }

    InputFilterPtr upstream;
    std::map<int, std::vector<PauseInterval>> intervals;
    double referenceTime = 0;
};

class FilterSkipUntil : public InputFilter {
public:
    FilterSkipUntil(InputFilterPtr upstream, double seconds) : upstream(std::move(upstream)), span(seconds) {}

    // The start is the first frames line's time. Skipping ends at the first frames line at least
    // span seconds later, and that line passes. With span 5 and a start of 100, a frame at 104.9
    // is emptied and one at 105 passes. With span 0 or less, the first frames line itself passes.
    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) return false;
        if (line.hasFrames && skipping) {
            if (startTime == 0) startTime = line.time;
            if (span <= line.time - startTime) skipping = false;
        }
        if (skipping) emptyLine(line);
        return true;
    }

private:
    InputFilterPtr upstream;
    double span;
    double startTime = 0;
    bool skipping = true;
};

class FilterMaxFrames : public InputFilter {
public:
    FilterMaxFrames(InputFilterPtr upstream, std::uint64_t maxFrames)
        : upstream(std::move(upstream)), maxFrames(maxFrames) {}

    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) return false;
        // Counts frames lines only, so lines without frames still pass until the limit is crossed.
        // With maxFrames 0, the input ends at the first frames line.
        if (line.hasFrames && ++frameLines > maxFrames) return false;
        return true;
    }

private:
    InputFilterPtr upstream;
    std::uint64_t maxFrames;
    std::uint64_t frameLines = 0;
};

class FilterRepeatInput : public InputFilter {
public:
    FilterRepeatInput(InputFilterPtr upstream, int passes) : upstream(std::move(upstream)), passes(passes) {}

    // At the end of upstream a pass is counted, and the input rewinds unless that was the last
    // pass. With passes 0 or less, the count never matches, so the input repeats without end. An
    // input that is empty after the rewind ends at once.
    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) {
            if (++passesFinished == passes) return false;
            upstream->rewind();
            if (!upstream->readLine(line)) return false;
            featureIdShift = nextFeatureIdShift();
            // line.time is still unshifted here, and lastTime is the previous pass's shifted time.
            // With a last time of 50.0 and a first time of 10.0, the shift is 40.0001, so the new
            // pass starts 0.1 ms after the old one.
            timeShift = lastTime - line.time + 0.0001;
        }
        line.time += timeShift;
        if (line.hasFrames) {
            for (InputLineFrame &entry : line.frames) {
                entry.time += timeShift;
                for (murvex::MonocularFeature &feature : entry.features) {
                    // The recorded id range is gathered in the first pass only; every later pass
                    // delivers the same recorded ids.
                    if (passesFinished == 0) {
                        smallestRecordedId = std::min(smallestRecordedId, feature.id);
                        largestRecordedId = std::max(largestRecordedId, feature.id);
                    }
                    feature.id += featureIdShift;
                }
            }
        }
        lastTime = line.time;
        // Trigger tags are cleared on every line, including those of the first pass.
        line.triggerTag = -1;
        return true;
    }

private:
    // Every pass delivers the recorded ids, so a pass's ids lie between the smallest and the
    // largest recorded id plus its shift. The next pass's ids follow the largest id delivered;
    // when they would leave the int range they start again at the recorded ids, which is safe
    // while those lie below the ids of the pass just ended.
    int nextFeatureIdShift() const {
        // With a largest recorded id of 999 and shift 0, the next shift is 1000, and the second
        // pass's ids run up to 1999. With shift 1000, the next shift is 2000 and the ids run up to
        // 2999.
        const long long next = static_cast<long long>(featureIdShift) + largestRecordedId + 1;
        if (next + largestRecordedId <= std::numeric_limits<int>::max()) return static_cast<int>(next);
        if (static_cast<long long>(featureIdShift) + smallestRecordedId > largestRecordedId) return 0;
        throw std::runtime_error(util::formatString(
            "Feature ids up to %d leave no room to repeat the recording without reusing them.", largestRecordedId));
    }

    InputFilterPtr upstream;
    int passes;
    int passesFinished = 0;
    double lastTime = 0;
    double timeShift = 0;
    int smallestRecordedId = 0; // at most 0, a bound for the wrap-around check
    int largestRecordedId = 0; // at least 0: the first pass's largest delivered id starts there
    int featureIdShift = 0;
};

// A grey copy of `image` that the caller may change. Replayed pictures of three or four channels
// are red first, as the engine reads them, so the grey is the one the engine would make.
cv::Mat grayCopy(const cv::Mat &image) {
    // A one-channel picture is cloned; cvtColor already writes into a new Mat, so other channel
    // counts need no clone.
    if (image.channels() == 1) return image.clone();
    cv::Mat gray;
    cv::cvtColor(image, gray, image.channels() == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY);
    return gray;
}

// Every camera of a line is treated alike: each 8-bit picture becomes grey, over time matched to
// its own camera's previous picture, or, camera to camera, matched fully to the first camera's.
// Depth pictures (16 bits) are no intensities and pass as they are, and so does a line with no
// second picture to match camera to camera.
class FilterMatchIntensities : public InputFilter {
public:
    FilterMatchIntensities(InputFilterPtr upstream, IntensityMatching mode, double blend)
        : upstream(std::move(upstream)), mode(mode), blend(blend) {}

    // Lines without images pass unchanged; only cameras whose picture is an 8-bit intensity
    // picture are touched.
    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) return false;
        if (!line.hasImages) return true;
        if (mode == IntensityMatching::OVER_TIME) {
            for (Picture &picture : line.images) {
                if (!isIntensityPicture(picture)) continue;
                auto &[camera, image] = picture;
                cv::Mat gray = grayCopy(image->getMat());
                cv::Mat &reference = references[camera];
                // A camera's first picture becomes its own reference.
                if (reference.empty()) reference = gray.clone();
                tracker::matchIntensities(reference, gray, blend);
                // copyTo keeps the reference in its own buffer rather than sharing the pixels
                // handed on in the line's bitmap. The next picture of the camera is matched to
                // this matched result.
                gray.copyTo(reference);
                replaceImage(image, gray);
                setGray(line, camera);
            }
        } else {
            // The first camera's picture sets the intensities; nothing to match without a second.
            const auto first = std::find_if(line.images.begin(), line.images.end(), isIntensityPicture);
            if (first == line.images.end()
                || std::find_if(std::next(first), line.images.end(), isIntensityPicture) == line.images.end()) {
                return true;
            }
            // The first picture is made grey before the others are matched to it. Each other
            // picture is matched with blend 1.0 against that grey picture, in the order
            // line.images holds them.
            replaceImage(first->second, grayCopy(first->second->getMat()));
            setGray(line, first->first);
            for (auto other = std::next(first); other != line.images.end(); ++other) {
                if (!isIntensityPicture(*other)) continue;
                cv::Mat gray = grayCopy(other->second->getMat());
                tracker::matchIntensities(first->second->getMat(), gray, 1.0);
                replaceImage(other->second, gray);
                setGray(line, other->first);
            }
        }
        return true;
    }

private:
    using Picture = std::pair<const int, std::shared_ptr<util::Bitmap>>;

    static bool isIntensityPicture(const Picture &picture) {
        return picture.second && !picture.second->isEmpty() && picture.second->getMat().depth() == CV_8U;
    }

    // Guards against a picture whose camera has no frame entry in the line.
    static void setGray(InputLine &line, int camera) {
        if (camera >= 0 && camera < static_cast<int>(line.frames.size())) {
            line.frames[camera].colorFormat = murvex::ColorFormat::GRAY;
        }
    }

    InputFilterPtr upstream;
    IntensityMatching mode;
    std::map<int, cv::Mat> references; // per camera, the last matched picture
    double blend;
};

class InputFilterGnssPauseImpl : public InputFilterGnssPause {
public:
    explicit InputFilterGnssPauseImpl(InputFilterPtr upstream) : upstream(std::move(upstream)) {}

    // While on, each line loses its GNSS and external pose data; other data passes.
    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) return false;
        if (on) {
            line.hasGnss = false;
            line.hasExternalPose = false;
        }
        return true;
    }

    bool toggle() override { return on = !on; }

private:
    InputFilterPtr upstream;
    bool on = false;
};

class InputFilterSimulatedOcclusionImpl : public InputFilterSimulatedOcclusion {
public:
    explicit InputFilterSimulatedOcclusionImpl(InputFilterPtr upstream) : upstream(std::move(upstream)) {}

    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) return false;
        // convertTo with type -1 keeps the picture's depth and scales every value; an 8-bit value
        // of 200 becomes 10. The dimmed copy replaces the bitmap, and null pictures are skipped.
        if (on && line.hasImages) {
            for (auto &image : line.images) {
                if (!image.second) continue;
                cv::Mat dimmed;
                image.second->getMat().convertTo(dimmed, -1, 0.05f);
                replaceImage(image.second, dimmed);
            }
        }
        return true;
    }

    bool toggle() override { return on = !on; }

private:
    InputFilterPtr upstream;
    bool on = false;
};

} // namespace

// Each factory only moves its arguments into a new stage. The caller builds the chain by passing
// one stage as the next one's upstream.
InputFilterPtr createReadImagesFilter(InputFilterPtr upstream, std::shared_ptr<std::vector<int>> cameraList,
    ReplayVideoSet videos, bool readImages, bool rotateSecondCamera) {
    return std::make_shared<FilterReadImages>(
        std::move(upstream), std::move(cameraList), std::move(videos), readImages, rotateSecondCamera);
}

InputFilterPtr createConsecutiveCheckFilter(InputFilterPtr upstream) {
    return std::make_shared<FilterConsecutiveCheck>(std::move(upstream));
}

InputFilterPtr createFrameSubFilter(InputFilterPtr upstream, int stride) {
    return std::make_shared<FilterFrameSub>(std::move(upstream), stride);
}

InputFilterPtr createImuSubFilter(InputFilterPtr upstream, int stride) {
    return std::make_shared<FilterImuSub>(std::move(upstream), stride);
}

InputFilterPtr createPauseDataFilter(InputFilterPtr upstream, const std::string &text) {
    return std::make_shared<FilterPauseData>(std::move(upstream), text);
}

InputFilterPtr createSkipUntilFilter(InputFilterPtr upstream, double seconds) {
    return std::make_shared<FilterSkipUntil>(std::move(upstream), seconds);
}

InputFilterPtr createMaxFramesFilter(InputFilterPtr upstream, std::uint64_t maxFrames) {
    return std::make_shared<FilterMaxFrames>(std::move(upstream), maxFrames);
}

// passes counts whole plays of the input; 1 plays it once, as it is apart from the cleared trigger
// tags.
InputFilterPtr createRepeatFilter(InputFilterPtr upstream, int passes) {
    return std::make_shared<FilterRepeatInput>(std::move(upstream), passes);
}

InputFilterPtr createMatchIntensitiesFilter(InputFilterPtr upstream, IntensityMatching mode, double blend) {
    return std::make_shared<FilterMatchIntensities>(std::move(upstream), mode, blend);
}

std::shared_ptr<InputFilterGnssPause> InputFilterGnssPause::create(InputFilterPtr upstream) {
    return std::make_shared<InputFilterGnssPauseImpl>(std::move(upstream));
}

std::shared_ptr<InputFilterSimulatedOcclusion> InputFilterSimulatedOcclusion::create(InputFilterPtr upstream) {
    return std::make_shared<InputFilterSimulatedOcclusionImpl>(std::move(upstream));
}

} // namespace odometry
