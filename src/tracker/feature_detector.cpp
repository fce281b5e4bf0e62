#include "tracker/feature_detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/features2d.hpp>

#include "api/frame_visualization.hpp"
#include "util/bitmap.hpp"

namespace tracker {
namespace {

using TrackerParameters = odometry::Parameters::TrackerGroup;

bool farFromAll(const Feature::Point &p, const Feature::Point *others, size_t count, int r);

float squaredRadius(int r) { return static_cast<float>(static_cast<long>(r) * r); }

bool closerThan(const Feature::Point &p, const Feature::Point &q, float r2) {
    const float dx = p.x - q.x, dy = p.y - q.y;
    return dx * dx + dy * dy < r2;
}

// The kept points in square cells at least r wide, so that a new point is compared only with
// those of its own and the eight neighbouring cells: the same answer as comparing it with all
// of them (farFromAll), in time that does not grow with the number kept. Storage is kept.
class SpacingGrid {
public:
    void reset(int width, int height, int r) {
        radius2 = squaredRadius(r);
        cell = std::max(r, kMinCell);
        columns = width / cell + 1;
        rows = height / cell + 1;
        heads.assign(static_cast<size_t>(columns) * static_cast<size_t>(rows), -1);
        points.clear();
        next.clear();
    }

    bool farFromAll(const Feature::Point &p) const {
        const int cx = cellOf(p.x, columns), cy = cellOf(p.y, rows);
        for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, rows - 1); ++y) {
            for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, columns - 1); ++x) {
                for (int k = heads[index(x, y)]; k >= 0; k = next[static_cast<size_t>(k)]) {
                    if (closerThan(p, points[static_cast<size_t>(k)], radius2)) return false;
                }
            }
        }
        return true;
    }

    void add(const Feature::Point &p) {
        int &head = heads[index(cellOf(p.x, columns), cellOf(p.y, rows))];
        next.push_back(head);
        head = static_cast<int>(points.size());
        points.push_back(p);
    }

private:
    // Small radii would make the table large for nothing; wider cells stay correct.
    static constexpr int kMinCell = 16;

    // Clamped, so points on or past the border still land in a cell next to their neighbours.
    int cellOf(float v, int count) const {
        return std::clamp(static_cast<int>(std::floor(v / static_cast<float>(cell))), 0, count - 1);
    }
    size_t index(int x, int y) const { return static_cast<size_t>(y) * static_cast<size_t>(columns) + static_cast<size_t>(x); }

    float radius2 = 0;
    int cell = kMinCell, columns = 0, rows = 0;
    std::vector<int> heads, next;
    std::vector<Feature::Point> points;
};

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
        orderByResponse();
        out.clear();
        if (radius > 0) spacing.reset(image.cols, image.rows, radius);
        const int cap = parameters.maxTracks;
        for (const std::uint32_t k : order) {
            const cv::Point2f &p = keypoints[k].pt;
            const Feature::Point point{p.x, p.y};
            if (radius <= 0 || spacing.farFromAll(point)) {
                out.push_back(point);
                if (radius > 0) spacing.add(point);
            }
            if (static_cast<int>(out.size()) >= cap) break;
        }
    }

    // Strongest first, equal responses in detection order (what a stable sort gives). A FAST
    // response is the corner score, a whole number from 0 to 255: a counting sort orders the
    // corners in two passes over them.
    void orderByResponse() {
        std::array<std::uint32_t, 256> next{};
        scores.resize(keypoints.size());
        for (size_t i = 0; i < keypoints.size(); ++i) {
            const float response = keypoints[i].response;
            const bool inRange = response >= 0.0f && response <= 255.0f;
            const auto score = static_cast<std::uint8_t>(inRange ? response : 0.0f);
            if (!inRange || static_cast<float>(score) != response) {
                throw std::logic_error("FAST response outside the whole numbers 0 to 255");
            }
            scores[i] = score;
            ++next[score];
        }
        std::uint32_t start = 0;
        for (int s = 255; s >= 0; --s) {
            const std::uint32_t count = next[static_cast<size_t>(s)];
            next[static_cast<size_t>(s)] = start;
            start += count;
        }
        order.resize(keypoints.size());
        for (size_t i = 0; i < keypoints.size(); ++i) order[next[scores[i]]++] = static_cast<std::uint32_t>(i);
    }

    std::vector<std::uint8_t> scores;
    std::vector<std::uint32_t> order;
    SpacingGrid spacing;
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
    const float r2 = squaredRadius(r);
    for (size_t k = 0; k < count; ++k) {
        if (closerThan(p, others[k], r2)) return false;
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
