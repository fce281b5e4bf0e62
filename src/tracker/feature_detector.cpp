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
    }

    void detectNewFeatures(const util::Bitmap &image, std::vector<Feature::Point> &out,
        const std::vector<Feature::Point> &existing, int r, FrameVisualization *record) override {
        detectNewFeatures(image.getMat(), out, existing, r, record);
    }

    void detectNewFeatures(const cv::Mat &image, std::vector<Feature::Point> &out,
        const std::vector<Feature::Point> &existing, int r, FrameVisualization *record) override {
        radius = r;
        baseMask.copyTo(workingMask);
        const int rows = workingMask.rows, cols = workingMask.cols;
        for (const Feature::Point &p : existing) {
            if (!(p.x > 0 && p.x < static_cast<float>(cols) && p.y > 0 &&
                    p.y < static_cast<float>(rows))) {
                continue;
            }
            const int xi = static_cast<int>(p.x), yi = static_cast<int>(p.y);
            const int y0 = std::max(yi - r, 0), y1 = std::min(yi + r, rows - 1);
            const int x0 = std::max(xi - r, 0), x1 = std::min(xi + r, cols - 1);
            if (y1 > y0 && x1 > x0) workingMask(cv::Range(y0, y1), cv::Range(x0, x1)).setTo(0);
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
        detector->detect(image, keypoints, workingMask);
    }

    const TrackerParameters &parameters;
    int radius = 0;
    cv::Mat workingMask;
    cv::Mat baseMask;
    cv::Ptr<cv::Feature2D> detector;
    std::size_t cameraIndex;
    bool exportMask;
    std::vector<cv::KeyPoint> keypoints;
};

class CustomFastFeatureDetector : public MaskedFeatureDetector {
public:
    using MaskedFeatureDetector::MaskedFeatureDetector;

private:
    void detect(const cv::Mat &image, std::vector<Feature::Point> &out,
        FrameVisualization *record) override {
        runDetector(image, record);
        // Strongest first, equal responses in detection order (a stable sort). Sorting one
        // 64-bit key per corner, (inverted response bits, index), is fast and, unlike
        // std::stable_sort, allocates nothing. Responses are non-negative, so their bit
        // patterns order as the values do.
        order.clear();
        for (size_t i = 0; i < keypoints.size(); ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &keypoints[i].response, sizeof bits);
            order.push_back((static_cast<std::uint64_t>(~bits) << 32) | i);
        }
        std::sort(order.begin(), order.end());
        out.clear();
        for (const std::uint64_t key : order) {
            const cv::Point2f &p = keypoints[key & 0xFFFFFFFFu].pt;
            out.push_back({p.x, p.y});
        }
        selectSpacedPoints(out, noPoints, radius, parameters.maxTracks);
    }

    const std::vector<Feature::Point> noPoints{};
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

void selectSpacedPoints(std::vector<Feature::Point> &points,
    const std::vector<Feature::Point> &others, int r, int cap) {
    const long r2 = static_cast<long>(r) * r;
    const auto near = [r2](const Feature::Point &a, const Feature::Point &b) {
        const float dx = a.x - b.x, dy = a.y - b.y;
        return dx * dx + dy * dy < static_cast<float>(r2);
    };
    size_t kept = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const Feature::Point p = points[i];
        bool keep = true;
        if (r > 0) {
            for (const Feature::Point &o : others) keep = keep && !near(p, o);
            for (size_t k = 0; keep && k < kept; ++k) keep = !near(p, points[k]);
        }
        if (keep) points[kept++] = p;
        if (static_cast<int>(kept) >= cap) break;
    }
    points.resize(kept);
}

} // namespace tracker
