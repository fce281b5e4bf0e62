/*
 * Detects ORB key points on every level of an image pyramid and matches their binary descriptors
 * by brute-force Hamming distance. OrbDetector builds the pyramid and runs one FAST detector per
 * level, capped by that level's corner budget. It orients and describes the corners with the
 * orb_features steps, scales them back to input pixels and merges nearby positions across levels.
 * DescriptorsImpl creates detectors and matches key-point lists against each other, or a key
 * frame's map points against candidate map points. Both keep a reference to the SLAM parameter
 * group and reuse member scratch vectors from call to call.
 */
#include "slam/orb_descriptors.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "slam/image_pyramid.hpp"
#include "slam/map/map.hpp"
#include "slam/orb_features.hpp"
#include "tracker/feature_detector.hpp"

namespace slam {
namespace {

using SlamParameters = odometry::Parameters::SlamGroup;
using TrackerParameters = odometry::Parameters::TrackerGroup;

// Descriptor length in bytes; matchKeyPoints passes it to orbHamming as 32 / 8 = 4 words of 64
// bits.
constexpr std::size_t kOrbBytes = 32;

// A corner in level pixels with its orientation, before it is described.
struct OrientedKeyPoint {
    float x, y, angle;
};

// A described corner whose x, y are already scaled to input-image pixels, while level and angle
// refer to the level it was found on.
struct DescribedKeyPoint {
    float x, y, angle;
    int level;
    std::array<std::uint8_t, kOrbBytes> descriptor;
};

class OrbDetector : public OrbDescriptors::Detector {
public:
    // Level sizes, budgets and detectors are fixed here, so detect must get images of exactly
    // width x height.
    OrbDetector(int width, int height, const SlamParameters &parameters, const TrackerParameters &tracker)
        : parameters(parameters), pyramid(ImagePyramid::create(width, height, parameters)),
          circle(orbCircle()) {
        const std::size_t count = pyramid->levelCount();
        std::vector<cv::Size> sizes;
        for (std::size_t l = 0; l < count; ++l) sizes.push_back(pyramid->level(l).size());
        // The budgets sum to orbFeatureCount, with level 0 taking the remainder of the truncated
        // per-level shares.
        budgets = orbLevelBudgets(sizes, parameters.orbFeatureCount);
        // Sized once: each level detector keeps a reference to its copy.
        levelParameters.assign(count, tracker);
        blurredLevels.resize(count);
        detectors.resize(count);
        for (std::size_t l = count; l-- > 0;) {
            levelParameters[l].minFeatureDistanceRelative = static_cast<double>(parameters.orbMinDistanceRelative);
            levelParameters[l].maxTracks = budgets[l];
            // Each detector is built for its level's size and reads the level copy of the tracker
            // settings, whose corner cap is that level's budget.
            detectors[l] = tracker::FeatureDetector::buildFast(sizes[l].width, sizes[l].height, levelParameters[l],
                nullptr, 0);
        }
    }

    // Levels are handled in order from 0, so a corner of a coarser level merges into the nearest
    // point already found on a finer one.
    int detect(const cv::Mat &image, std::vector<MultiLevelKeyPoint> &out) override {
        pyramid->build(image);
        out.clear();
        const double scale = static_cast<double>(parameters.orbScaleFactor);
        const float mergeRadius = parameters.orbMergeRadius;
        // A radius of zero or less gives 0, which turns merging off in mergeInto.
        const float merge2 = mergeRadius > 0 ? mergeRadius * mergeRadius : 0.0f;
        for (std::size_t l = 0; l < pyramid->levelCount(); ++l) {
            // The FAST detector keeps one corner even at a zero cap; such a level gets none.
            if (budgets[l] <= 0) continue;
            const cv::Mat &level = pyramid->level(l);
            // Spacing scales with the level height, for example 480 rows at 0.01 gives 4.8 + 0.5,
            // truncated to 5, and never less than 2 pixels.
            const int minDistance = orbMinCornerDistance(level.rows, levelParameters[l].minFeatureDistanceRelative);
            corners.clear();
            // An empty list of existing corners is passed, so every corner is detected afresh.
            detectors[l]->detectNewFeatures(level, corners, noCorners, minDistance, nullptr);
            oriented.clear();
            for (const tracker::Feature::Point &p : corners) {
                // Corners too near the border are dropped before orientation, because both the
                // orientation patch and the rotated test pattern read up to 19 pixels around the
                // rounded position.
                if (!orbInsideBorder(p.x, p.y, level.cols, level.rows)) continue;
                const int ix = static_cast<int>(p.x + 0.5), iy = static_cast<int>(p.y + 0.5);
                // Orientation is measured on the unblurred level, and the descriptor below on the
                // blurred copy.
                oriented.push_back({p.x, p.y, orbAngle(level, ix, iy, circle)});
            }
            if (oriented.empty()) continue;
            cv::Mat &blurred = blurredLevels[l];
            cv::GaussianBlur(level, blurred, cv::Size(7, 7), 2, 2, cv::BORDER_REFLECT_101);
            // Level coordinates times scale^l give input pixels, for example scale 1.2 at level 2
            // gives 1.44, so a corner at (100, 50) becomes (144, 72).
            const float s = static_cast<float>(std::pow(scale, static_cast<double>(l)));
            described.clear();
            for (const OrientedKeyPoint &k : oriented) {
                DescribedKeyPoint d{};
                d.x = k.x * s;
                d.y = k.y * s;
                d.angle = k.angle;
                d.level = static_cast<int>(l);
                // The descriptor is sampled at the level coordinates k.x, k.y, not at the scaled
                // d.x, d.y.
                orbDescribe(blurred, k.x, k.y, k.angle, d.descriptor.data());
                described.push_back(d);
            }
            mergeInto(out, merge2);
        }
        // The count includes levels skipped for a zero budget or for having no corners.
        return static_cast<int>(pyramid->levelCount());
    }

    cv::Mat pyramidImage() const override { return pyramid->mosaic(); }

private:
    // Each described point joins the nearest point already in out when its squared distance is
    // strictly below merge2, otherwise it starts a new point. For example, with radius 2 (merge2
    // 4) a point 1.5 pixels away (2.25) joins, and one exactly 2 pixels away does not. Out
    // includes points of this same level pushed earlier in the loop, and the search is linear over
    // all of them.
    void mergeInto(std::vector<MultiLevelKeyPoint> &out, float merge2) const {
        for (const DescribedKeyPoint &d : described) {
            const LevelDescriptor descriptor{d.descriptor, d.level, d.angle};
            if (merge2 > 0) {
                MultiLevelKeyPoint *nearest = nullptr;
                float best = std::numeric_limits<float>::infinity();
                for (MultiLevelKeyPoint &m : out) {
                    const float dx = m.x - d.x, dy = m.y - d.y, d2 = dx * dx + dy * dy;
                    if (d2 < best) {
                        best = d2;
                        nearest = &m;
                    }
                }
                if (nearest && best < merge2) {
                    nearest->descriptors.push_back(descriptor);
                    continue;
                }
            }
            out.push_back({d.x, d.y, {descriptor}});
        }
    }

    // Read on every detect, so changes to the scale factor or merge radius take effect at the next
    // call, while budgets and spacing stay as built.
    const SlamParameters &parameters;
    std::unique_ptr<ImagePyramid> pyramid;
    std::vector<std::unique_ptr<tracker::FeatureDetector>> detectors;
    // Must not be resized after construction, because the detectors refer to its elements.
    std::vector<TrackerParameters> levelParameters;
    std::vector<int> budgets;
    OrbCircle circle;
    // One per level, so the blurred images keep their storage from call to call.
    std::vector<cv::Mat> blurredLevels;
    std::vector<tracker::Feature::Point> corners;
    const std::vector<tracker::Feature::Point> noCorners;
    std::vector<OrientedKeyPoint> oriented;
    std::vector<DescribedKeyPoint> described;
};

class DescriptorsImpl : public OrbDescriptors {
public:
    explicit DescriptorsImpl(const SlamParameters &parameters) : parameters(parameters) {}

    // The detector keeps a reference to this object's parameter group, not a copy.
    std::unique_ptr<Detector> createDetector(int width, int height, const TrackerParameters &tracker) override {
        return std::make_unique<OrbDetector>(width, height, parameters, tracker);
    }

    // Every descriptor of b is compared with every descriptor of a. Because only a strictly
    // smaller distance replaces the best, the first descriptor of a wins ties, and each b
    // descriptor yields exactly one match when a is not empty.
    void matchKeyPoints(const std::vector<MultiLevelKeyPoint> &a, const std::vector<MultiLevelKeyPoint> &b,
        std::vector<cv::DMatch> &out) override {
        // The flattened lists point into the LevelDescriptor arrays of a and b, so they are usable
        // only during this call.
        flatten(a, descriptorsA, keyPointOfA);
        flatten(b, descriptorsB, keyPointOfB);
        out.clear();
        if (descriptorsA.empty() || descriptorsB.empty()) return;
        for (std::size_t j = 0; j < descriptorsB.size(); ++j) {
            int best = std::numeric_limits<int>::max();
            std::size_t bestIndex = 0;
            for (std::size_t i = 0; i < descriptorsA.size(); ++i) {
                const int d = orbHamming(descriptorsA[i], descriptorsB[j], kOrbBytes / 8);
                if (d < best) {
                    best = d;
                    bestIndex = i;
                }
            }
            // A b key point with several descriptors gives several matches, one per descriptor,
            // all with the same query index.
            out.emplace_back(keyPointOfB[j], keyPointOfA[bestIndex], -1, static_cast<float>(best));
        }
    }

    void matchMapPoints(const Map &map, int keyFrameId, const std::vector<int> &candidates,
        std::vector<cv::DMatch> &out, float maxBitRatio) override {
        out.clear();
        if (candidates.empty()) return;
        const int bytes = map.descriptorSize();
        // With 32-byte map descriptors this is 4 words; orbNearest throws for anything but 4 or 8.
        const std::size_t words = static_cast<std::size_t>(bytes) / 8;
        // Packed in candidate order, so that the first nearest is the one the candidate list puts first.
        candidateWords.clear();
        candidateOfDescriptor.clear();
        for (int id : candidates) {
            if (!map.hasDescriptors(id)) continue;
            for (const DescriptorObservation &d : range(map.descriptors(id))) {
                appendWords(d.data(), words, candidateWords);
                candidateOfDescriptor.push_back(id);
            }
        }
        // Only a nearest within the threshold makes a match: farther candidates need no exact distance.
        const float threshold = static_cast<float>(bytes) * (maxBitRatio * 8);
        // The limit is capped at the descriptor's bit count. A negative ratio gives -1, for which
        // orbNearest checks no candidate and no match is made.
        const int limit = threshold >= 0 ? static_cast<int>(std::min(std::floor(threshold), 8.0f * bytes)) : -1;
        for (int m : map.keyFrameMapPointIds(keyFrameId)) {
            if (!map.hasDescriptors(m)) continue;
            int best = -1;
            int bestId = -1;
            for (const DescriptorObservation &own : range(map.descriptors(m))) {
                ownWords.clear();
                appendWords(own.data(), words, ownWords);
                std::size_t nearest = 0;
                // A later descriptor of the same point must come strictly nearer to replace the first.
                const int d = orbNearest(ownWords.data(), candidateWords.data(), candidateOfDescriptor.size(), words,
                    best < 0 ? limit : best - 1, nearest);
                if (d >= 0) {
                    best = d;
                    bestId = candidateOfDescriptor[nearest];
                }
            }
            // A map point whose descriptors all lie beyond the limit gets no match, and a
            // candidate may be the best for several map points.
            if (best >= 0) out.emplace_back(m, bestId, -1, static_cast<float>(best));
        }
    }

    cv::Mat drawKeyPoints(const cv::Mat &image, const std::vector<MultiLevelKeyPoint> &) override { return image; }
    cv::Mat drawMatches(const cv::Mat &image, const std::vector<cv::DMatch> &) override { return image; }

    float distance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) const override {
        return static_cast<float>(orbHamming(a, b, words));
    }
    float maxViewingAngle() const override { return 60.0f; }
    // Twice the pyramid scale factor, read at each call.
    float scaleSearchFactor() const override { return 2 * parameters.orbScaleFactor; }

private:
    // The descriptor view has no iterators of its own.
    struct ViewRange {
        ConstDescriptors view;
        struct Iterator {
            const ConstDescriptors *view;
            std::size_t i;
            const DescriptorObservation &operator*() const { return (*view)[i]; }
            Iterator &operator++() {
                ++i;
                return *this;
            }
            // Only the index is compared, so begin and end must come from the same view.
            bool operator!=(const Iterator &o) const { return i != o.i; }
        };
        Iterator begin() const { return {&view, 0}; }
        Iterator end() const { return {&view, view.size()}; }
    };
    static ViewRange range(const ConstDescriptors &view) { return {view}; }

    // Copying bytes into 64-bit words lets orbNearest read whole words whatever the source
    // alignment.
    static void appendWords(const std::uint8_t *descriptor, std::size_t words, std::vector<std::uint64_t> &out) {
        const std::size_t start = out.size();
        out.resize(start + words);
        std::memcpy(out.data() + start, descriptor, 8 * words);
    }

    static void flatten(const std::vector<MultiLevelKeyPoint> &keyPoints, std::vector<const std::uint8_t *> &descriptors,
        std::vector<int> &keyPointIndex) {
        descriptors.clear();
        keyPointIndex.clear();
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            for (const LevelDescriptor &d : keyPoints[i].descriptors) {
                descriptors.push_back(d.descriptor.data());
                keyPointIndex.push_back(static_cast<int>(i));
            }
        }
    }

    // Scratch lists reused between calls, so one instance serves one call at a time.
    const SlamParameters &parameters;
    std::vector<const std::uint8_t *> descriptorsA, descriptorsB;
    std::vector<int> keyPointOfA, keyPointOfB;
    std::vector<std::uint64_t> candidateWords; // the candidates' descriptors, word after word
    std::vector<int> candidateOfDescriptor;
    std::vector<std::uint64_t> ownWords;
};

} // namespace

std::unique_ptr<OrbDescriptors> OrbDescriptors::create(const SlamParameters &parameters) {
    return std::make_unique<DescriptorsImpl>(parameters);
}

} // namespace slam
