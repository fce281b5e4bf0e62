#include "recording/video_input.hpp"

#include <atomic>
#include <vector>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "util/bitmap.hpp"
#include "util/bounded_input_queue.hpp"
#include "util/logging.hpp"

namespace recording {
namespace {

using murvex::ColorFormat;

constexpr std::size_t kDecodeAheadDepth = 4;

// Grey weights follow the frame's real channel order (ffmpeg delivers red first).
int grayConversion(int channels, ColorFormat format) {
    const bool redFirst = format == ColorFormat::RGB || format == ColorFormat::RGBA;
    if (channels == 3) return redFirst ? cv::COLOR_RGB2GRAY : cv::COLOR_BGR2GRAY;
    if (channels == 4) return redFirst ? cv::COLOR_RGBA2GRAY : cv::COLOR_BGRA2GRAY;
    throw std::runtime_error("invalid color format");
}

bool isColour(ColorFormat format) {
    return format == ColorFormat::RGB || format == ColorFormat::BGR || format == ColorFormat::RGBA
           || format == ColorFormat::BGRA;
}

// Where a colour picture becomes grey. Asked for grey pictures, the input converts before
// resizing. A preloaded input keeps grey pictures to save memory even when colour ones are asked
// for: it converts them last, after resizing, where the engine converts the colour pictures the
// queued input hands out, so that both give the engine the same pixels.
enum class GrayStep { AS_ASKED, LAST };

class QueuedVideoInput : public VideoInput {
public:
    explicit QueuedVideoInput(const VideoInputOptions &options, GrayStep grayStep = GrayStep::AS_ASKED)
        : options(options) {
        reader = createReader(options);
        if (reader->getColorFormat(readerFormat)) {
            if (readerFormat == ColorFormat::GRAY16) {
                this->options.convertToGray = false;
            }
            frameFormat = this->options.convertToGray ? ColorFormat::GRAY : readerFormat;
        } else {
            util::warn("Failed to probe color format.");
            readerFormat = frameFormat = ColorFormat::NONE;
        }
        grayLast = grayStep == GrayStep::LAST && isColour(frameFormat);
        resetQueue();
    }

    // The queue's jobs use the reader: the queue goes first.
    ~QueuedVideoInput() override { queue.reset(); }

    void getResolution(int &width, int &height) override { reader->getResolution(width, height); }
    bool getFps(double &fps) override { return reader->getFps(fps); }

    bool getColorFormat(ColorFormat &format) override {
        format = grayLast ? ColorFormat::GRAY : frameFormat;
        if (format == ColorFormat::BGR) format = ColorFormat::RGB;
        if (format == ColorFormat::BGRA) format = ColorFormat::RGB;
        return format != ColorFormat::NONE;
    }

    void getFrame(std::shared_ptr<util::Bitmap> &out) override { out = queue->pop(); }

    void setOutputSize(int width, int height) override {
        outputWidth = width;
        outputHeight = height;
    }

    void preload() override {}

    void reset() override {
        queue.reset();
        reader = createReader(options);
        resetQueue();
    }

private:
    void resetQueue() {
        queue.reset();
        queue = std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
            options.decodeAhead ? kDecodeAheadDepth : 0, [this](util::Bitmap &bitmap) { return produce(bitmap); },
            [](util::Bitmap &bitmap) { bitmap.release(); }, [] { return util::Bitmap::createEmpty(); },
            "videoInput");
    }

    // Every picture either kind of input hands out is made here, in one order: decode, grey when
    // asked for (else red first), resize, grey last when storing grey of colour (see GrayStep).
    // Each step writes where the next reads, the last one into the bitmap.
    bool produce(util::Bitmap &bitmap) {
        const bool resizing = outputWidth >= 1;
        cv::Mat &target = bitmap.getMat();
        cv::Mat &frame = options.convertToGray || resizing || grayLast ? decodeScratch : target;
        if (!reader->read(frame)) return false;
        cv::Mat *picture = &frame;
        if (options.convertToGray) {
            cv::Mat &gray = resizing ? resizeScratch : target;
            if (frame.channels() == 1) {
                frame.copyTo(gray);
            } else {
                cv::cvtColor(frame, gray, grayConversion(frame.channels(), readerFormat));
            }
            picture = &gray;
        } else if (frameFormat == ColorFormat::BGR) {
            cv::cvtColor(frame, frame, cv::COLOR_BGR2RGB);
        } else if (frameFormat == ColorFormat::BGRA) {
            cv::cvtColor(frame, frame, cv::COLOR_BGRA2RGB);
        }
        if (resizing) {
            cv::Mat &resized = grayLast ? resizeScratch : target;
            const int interpolation = frameFormat == ColorFormat::GRAY16 ? cv::INTER_NEAREST : cv::INTER_CUBIC;
            cv::resize(*picture, resized, cv::Size(outputWidth.load(), outputHeight.load()), 0, 0, interpolation);
            picture = &resized;
        }
        if (grayLast) cv::cvtColor(*picture, target, grayConversion(picture->channels(), ColorFormat::RGB));
        return true;
    }

    VideoInputOptions options;
    std::unique_ptr<Reader> reader;
    cv::Mat decodeScratch;
    cv::Mat resizeScratch;
    // Set by the consumer while the worker may be decoding ahead.
    std::atomic<int> outputWidth{-1};
    std::atomic<int> outputHeight{-1};
    ColorFormat readerFormat = ColorFormat::NONE;
    ColorFormat frameFormat = ColorFormat::NONE;
    bool grayLast = false;
    std::unique_ptr<util::BoundedInputQueue<util::Bitmap>> queue;
};

// Decoded at once up to the frame limit, handed out in the order the queued input would: preloading
// changes when a picture is decoded, never which picture a line gets. Frames a replay reads beyond
// the limit (lines skipped after their pictures were read) are decoded when asked for.
class PreloadedVideoInput : public VideoInput {
public:
    explicit PreloadedVideoInput(VideoInputOptions options) : frameLimit(options.frameLimit) {
        options.decodeAhead = false;
        inner = std::make_unique<QueuedVideoInput>(options, GrayStep::LAST);
        inner->getResolution(width, height);
        hasFps = inner->getFps(fps);
        hasColorFormat = inner->getColorFormat(colorFormat);
    }

    void getResolution(int &w, int &h) override {
        w = width;
        h = height;
    }

    bool getFps(double &rate) override {
        if (hasFps) rate = fps;
        return hasFps;
    }

    bool getColorFormat(ColorFormat &format) override {
        format = colorFormat;
        return hasColorFormat;
    }

    void getFrame(std::shared_ptr<util::Bitmap> &out) override {
        if (next == frames.size() && !decodeOne()) {
            out = util::Bitmap::createEmpty();
            return;
        }
        out = frames[next++];
    }

    void setOutputSize(int w, int h) override {
        MURVEX_ASSERT(inner != nullptr, "x:1429");
        inner->setOutputSize(w, h);
    }

    void preload() override {
        for (int i = 0; frameLimit < 1 || i <= frameLimit; ++i) {
            if (!decodeOne()) break;
        }
    }

    void reset() override { next = 0; }

private:
    // Appends the next frame of the video; false at its end, where the decoder goes.
    bool decodeOne() {
        if (!inner) return false;
        std::shared_ptr<util::Bitmap> frame;
        inner->getFrame(frame);
        if (frame->isEmpty()) {
            inner.reset();
            return false;
        }
        frames.emplace_back(frame->clone());
        return true;
    }

    std::unique_ptr<QueuedVideoInput> inner;
    std::vector<std::shared_ptr<util::Bitmap>> frames;
    std::size_t next = 0;
    int width = 0;
    int height = 0;
    double fps = 0;
    bool hasFps = false;
    ColorFormat colorFormat = ColorFormat::NONE;
    bool hasColorFormat = false;
    int frameLimit = -1;
};

} // namespace

std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions &options) {
    if (options.preload) return std::make_unique<PreloadedVideoInput>(options);
    return std::make_unique<QueuedVideoInput>(options);
}

} // namespace recording
