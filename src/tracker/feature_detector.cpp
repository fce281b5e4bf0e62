#include "tracker/feature_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "api/frame_visualization.hpp"
#include "tracker/fast_corners.hpp"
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

// Masks the squares around existing points, then detects with the subclass's detector.
class MaskedFeatureDetector : public FeatureDetector {
public:
    MaskedFeatureDetector(int width, int height, const TrackerParameters &parameters,
        const cv::Mat *mask, std::size_t cameraIndex)
        : parameters(parameters), cameraIndex(cameraIndex),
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
        if (masking) {
            baseMask.copyTo(workingMask);
            // Row by row: OpenCV's setTo on a small view costs more than the clearing.
            for (const Feature::Point &p : existing) {
                if (!square(p, ys, xs)) continue;
                for (int y = ys.start; y < ys.end; ++y) {
                    std::memset(workingMask.ptr<std::uint8_t>(y) + xs.start, 0, static_cast<size_t>(xs.size()));
                }
            }
        }
        if (record && exportMask) workingMask.copyTo(record->detectionMasks.at(cameraIndex));
        out.clear();
        detect(image, masking ? workingMask : cv::Mat(), r, out);
    }

protected:
    virtual void detect(const cv::Mat &image, const cv::Mat &mask, int radius,
        std::vector<Feature::Point> &out) = 0;

    const TrackerParameters &parameters;

private:
    cv::Mat workingMask;
    cv::Mat baseMask;
    std::size_t cameraIndex;
    bool exportMask;
    bool baseMasksNothing = false;
};

class GfttDetector : public MaskedFeatureDetector {
public:
    GfttDetector(int width, int height, const TrackerParameters &parameters,
        const cv::Mat *mask, std::size_t cameraIndex)
        : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {
        const double minDistance =
            static_cast<double>(std::min(width, height)) / 720.0 * parameters.gfttMinDistance;
        detector = cv::GFTTDetector::create(parameters.maxTracks, parameters.gfttQualityLevel,
            minDistance, parameters.gfttBlockSize, false, parameters.gfttHarrisK);
    }

private:
    void detect(const cv::Mat &image, const cv::Mat &mask, int, std::vector<Feature::Point> &out) override {
        keypoints.clear();
        detector->detect(image, keypoints, mask);
        for (const cv::KeyPoint &k : keypoints) out.push_back({k.pt.x, k.pt.y});
    }

    cv::Ptr<cv::GFTTDetector> detector;
    std::vector<cv::KeyPoint> keypoints;
};

// FAST corners strongest first (equal scores in raster order), spaced and capped at maxTracks.
class FastDetector : public MaskedFeatureDetector {
public:
    using MaskedFeatureDetector::MaskedFeatureDetector;

private:
    void detect(const cv::Mat &image, const cv::Mat &mask, int radius,
        std::vector<Feature::Point> &out) override {
        if (image.empty()) return;
        const cv::Mat *grey = &image;
        if (image.type() != CV_8UC1) {
            // As OpenCV's FAST detector takes colour images.
            cv::cvtColor(image, greyImage, cv::COLOR_BGR2GRAY);
            grey = &greyImage;
        }
        // A smaller picture takes the mask's top left, as OpenCV's detector reads it; a larger
        // one would need pixels the mask does not have.
        if (!mask.empty() && (grey->cols > mask.cols || grey->rows > mask.rows)) {
            throw std::invalid_argument("FeatureDetector: the image is larger than the detection mask");
        }
        corners.detect(*grey, parameters.fastThreshold,
            mask.empty() ? mask : mask(cv::Rect(0, 0, grey->cols, grey->rows)));
        if (radius > 0) spacing.reset(grey->cols, grey->rows, radius);
        const int cap = parameters.maxTracks;
        corners.visitStrongestFirst([&](const Feature::Point &point, int) {
            if (radius <= 0 || spacing.farFromAll(point)) {
                out.push_back(point);
                if (radius > 0) spacing.add(point);
            }
            return static_cast<int>(out.size()) < cap;
        });
    }

    cv::Mat greyImage;
    FastCorners corners;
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
    return std::make_unique<FastDetector>(width, height, parameters, mask, cameraIndex);
}

std::unique_ptr<FeatureDetector> FeatureDetector::buildGftt(int width, int height,
    const TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex) {
    return std::make_unique<GfttDetector>(width, height, parameters, mask, cameraIndex);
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
