#include "tracker/feature_detector.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <opencv2/features2d.hpp>

#include "api/frame_visualization.hpp"
#include "util/bitmap.hpp"

namespace tracker {
namespace {

using TrackerParameters = odometry::Parameters::TrackerGroup;

bool farFromAll(const Feature::Point &p, const Feature::Point *others, size_t count, int r);

class MaskedFeatureDetector : public FeatureDetector {
public:
    MaskedFeatureDetector(int width, int height, const TrackerParameters &parameters,
        const cv::Mat *mask, std::size_t cameraIndex, cv::Ptr<cv::Feature2D> detector)
        : parameters(parameters), detector(std::move(detector)), cameraIndex(cameraIndex),
          exportMask(parameters.detectionMaskVisualization) {
        if (mask) {
            mask->copyTo(baseMask);
        } else {
            baseMask = cv::Mat(height, width, CV_8UC1, cv::Scalar(1));
        }
        baseMask.copyTo(workingMask);
        baseMasksNothing = cv::countNonZero(baseMask) == baseMask.rows * baseMask.cols;
    }

    void detectNewFeatures(const util::Bitmap &image, std::vector<Feature::Point> &out,
        const std::vector<Feature::Point> &existing, int r, FrameVisualization *record) override {
        detectNewFeatures(image.getMat(), out, existing, r, record);
    }

    void detectNewFeatures(const cv::Mat &image, std::vector<Feature::Point> &out,
        const std::vector<Feature::Point> &existing, int r, FrameVisualization *record) override {
        radius = r;
        const int rows = baseMask.rows, cols = baseMask.cols;
        const auto square = [&](const Feature::Point &p, cv::Range &ys, cv::Range &xs) {
            if (!(p.x > 0 && p.x < static_cast<float>(cols) && p.y > 0 && p.y < static_cast<float>(rows))) {
                return false;
            }
            const int xi = static_cast<int>(p.x), yi = static_cast<int>(p.y);
            ys = cv::Range(std::max(yi - r, 0), std::min(yi + r, rows - 1));
            xs = cv::Range(std::max(xi - r, 0), std::min(xi + r, cols - 1));
            return ys.end > ys.start && xs.end > xs.start;
        };
        cv::Range ys, xs;
        bool masking = !baseMasksNothing || (record && exportMask);
        for (size_t i = 0; !masking && i < existing.size(); ++i) masking = square(existing[i], ys, xs);
        // Nothing masked: the detector runs without a mask, which gives the same corners.
        useMask = masking;
        if (masking) {
            baseMask.copyTo(workingMask);
            for (const Feature::Point &p : existing) {
                if (square(p, ys, xs)) workingMask(ys, xs).setTo(0);
            }
        }
        detect(image, out, record);
    }

protected:
    virtual void detect(const cv::Mat &image, std::vector<Feature::Point> &out,
        FrameVisualization *record) {
        runDetector(image, record);
        out.clear();
        for (const cv::KeyPoint &k : keypoints) out.push_back({k.pt.x, k.pt.y});
    }

    void runDetector(const cv::Mat &image, FrameVisualization *record) {
        keypoints.clear();
        if (record && exportMask) workingMask.copyTo(record->detectionMasks.at(cameraIndex));
        detector->detect(image, keypoints, useMask ? workingMask : cv::Mat());
    }

    const TrackerParameters &parameters;
    int radius = 0;
    cv::Mat workingMask;
    cv::Mat baseMask;
    cv::Ptr<cv::Feature2D> detector;
    std::size_t cameraIndex;
    bool exportMask;
    bool baseMasksNothing = false;
    bool useMask = true;
    std::vector<cv::KeyPoint> keypoints;
};

class CustomFastFeatureDetector : public MaskedFeatureDetector {
public:
    using MaskedFeatureDetector::MaskedFeatureDetector;

private:
    void detect(const cv::Mat &image, std::vector<Feature::Point> &out,
        FrameVisualization *record) override {
        runDetector(image, record);
        // Strongest first, equal responses in detection order (a stable sort), then spaced and
        // capped. One 64-bit key per corner, (inverted response bits, index), orders them
        // strictly, so sorting only the prefix that the spacing reaches gives the same points
        // as a full sort: chunks are cut off with nth_element and sorted as they are needed.
        // Responses are non-negative, so their bit patterns order as the values do.
        order.clear();
        for (size_t i = 0; i < keypoints.size(); ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &keypoints[i].response, sizeof bits);
            order.push_back((static_cast<std::uint64_t>(~bits) << 32) | i);
        }
        out.clear();
        const int cap = parameters.maxTracks;
        const size_t chunk = std::max<size_t>(256, 4 * static_cast<size_t>(std::max(cap, 0)));
        size_t sorted = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            if (i == sorted) {
                sorted = std::min(order.size(), sorted + chunk);
                const auto from = order.begin() + static_cast<std::ptrdiff_t>(i);
                const auto to = order.begin() + static_cast<std::ptrdiff_t>(sorted);
                if (to != order.end()) std::nth_element(from, to, order.end());
                std::sort(from, to);
            }
            const cv::Point2f &p = keypoints[order[i] & 0xFFFFFFFFu].pt;
            const Feature::Point point{p.x, p.y};
            if (farFromAll(point, out.data(), out.size(), radius)) out.push_back(point);
            if (static_cast<int>(out.size()) >= cap) break;
        }
    }

    std::vector<std::uint64_t> order;
};

} // namespace

FeatureDetector::~FeatureDetector() = default;

void FeatureDetector::checkParameters(const TrackerParameters &parameters) {
    const std::string &name = parameters.featureDetectorType;
    if (name != "FAST" && name != "GFTT") {
        throw std::invalid_argument("invalid feature detector " + name);
    }
}

std::unique_ptr<FeatureDetector> FeatureDetector::build(int width, int height,
    const TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex) {
    checkParameters(parameters);
    if (parameters.featureDetectorType == "FAST") {
        return buildFast(width, height, parameters, mask, cameraIndex);
    }
    return buildGftt(width, height, parameters, mask, cameraIndex);
}

std::unique_ptr<FeatureDetector> FeatureDetector::buildFast(int width, int height,
    const TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex) {
    auto fast = cv::FastFeatureDetector::create(
        parameters.fastThreshold, true, cv::FastFeatureDetector::TYPE_9_16);
    return std::make_unique<CustomFastFeatureDetector>(
        width, height, parameters, mask, cameraIndex, fast);
}

std::unique_ptr<FeatureDetector> FeatureDetector::buildGftt(int width, int height,
    const TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex) {
    const double minDistance =
        static_cast<double>(std::min(width, height)) / 720.0 * parameters.gfttMinDistance;
    auto gftt = cv::GFTTDetector::create(parameters.maxTracks, parameters.gfttQualityLevel,
        minDistance, parameters.gfttBlockSize, false, parameters.gfttHarrisK);
    return std::make_unique<MaskedFeatureDetector>(
        width, height, parameters, mask, cameraIndex, gftt);
}

namespace {

// No point of `others` (the first `count` of them) is closer to p than r; always true for r <= 0.
bool farFromAll(const Feature::Point &p, const Feature::Point *others, size_t count, int r) {
    if (r <= 0) return true;
    const float r2 = static_cast<float>(static_cast<long>(r) * r);
    for (size_t k = 0; k < count; ++k) {
        const float dx = p.x - others[k].x, dy = p.y - others[k].y;
        if (dx * dx + dy * dy < r2) return false;
    }
    return true;
}

} // namespace

void selectSpacedPoints(std::vector<Feature::Point> &points,
    const std::vector<Feature::Point> &others, int r, int cap) {
    size_t kept = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const Feature::Point p = points[i];
        if (farFromAll(p, others.data(), others.size(), r) && farFromAll(p, points.data(), kept, r)) {
            points[kept++] = p;
        }
        if (static_cast<int>(kept) >= cap) break;
    }
    points.resize(kept);
}

} // namespace tracker
