#ifndef MURVEX_SLAM_ORB_DESCRIPTORS_HPP
#define MURVEX_SLAM_ORB_DESCRIPTORS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"

namespace slam {

class Map;

// One ORB descriptor found at a key point: bit i (least significant first) of byte j is test
// 8j + i of the pattern (slam/orb_pattern.hpp).
struct LevelDescriptor {
    std::array<std::uint8_t, 32> descriptor{};
    int level = 0;     // pyramid level, 0 = full resolution
    float angle = 0;   // key-point orientation, degrees in [0, 360)
};

// A key-point position in pixels of the input image with the descriptors found there (one per
// level unless orbMergeRadius joins the key points of several levels).
struct MultiLevelKeyPoint {
    float x = 0, y = 0;
    std::vector<LevelDescriptor> descriptors;
};

// ORB key points on the SLAM image pyramid and brute-force Hamming matching. Holds the SLAM
// parameter group by reference and reads it on every call; scratch lists are reused, so one
// instance serves one call at a time (the SLAM worker thread).
class OrbDescriptors {
public:
    class Detector {
    public:
        // image: 8-bit one-channel of the creation size. Fills out (cleared first) with
        // oriented, described FAST corners of every level; returns the level count. Throws
        // std::out_of_range when the pyramid has no level.
        virtual int detect(const cv::Mat &image, std::vector<MultiLevelKeyPoint> &out) = 0;
        // The pyramid of the last detect as one image, for the debug view.
        virtual cv::Mat pyramidImage() const = 0;
        virtual ~Detector() = default;
    };

    static std::unique_ptr<OrbDescriptors> create(const odometry::Parameters::SlamGroup &parameters);
    virtual ~OrbDescriptors() = default;

    // A detector for images of this size. Its level sizes and corner budgets (orbFeatureCount
    // split over the levels by area, the remainder to level 0) and a copy of `tracker` (for the
    // FAST settings) are fixed now.
    virtual std::unique_ptr<Detector> createDetector(int width, int height,
        const odometry::Parameters::TrackerGroup &tracker) = 0;

    // For every descriptor of b, the nearest descriptor of a (first wins ties): query index the
    // b key point's index, train index the a key point's index, distance in bits. No threshold.
    virtual void matchKeyPoints(const std::vector<MultiLevelKeyPoint> &a,
        const std::vector<MultiLevelKeyPoint> &b, std::vector<cv::DMatch> &out) = 0;
    // For every map point of the key frame with stored descriptors, the candidate map point with
    // the nearest stored descriptor, kept when its distance is at most
    // maxBitRatio * 8 * (descriptor bytes). Query and train indices are map-point ids.
    virtual void matchMapPoints(const Map &map, int keyFrameId, const std::vector<int> &candidates,
        std::vector<cv::DMatch> &out, float maxBitRatio) = 0;

    // Debug-view hooks: they draw nothing and return the image.
    virtual cv::Mat drawKeyPoints(const cv::Mat &image, const std::vector<MultiLevelKeyPoint> &keyPoints) = 0;
    virtual cv::Mat drawMatches(const cv::Mat &image, const std::vector<cv::DMatch> &matches) = 0;

    // Hamming distance of two descriptors of `words` 64-bit words (any alignment).
    virtual float distance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) const = 0;
    virtual float maxViewingAngle() const = 0;   // degrees
    virtual float scaleSearchFactor() const = 0; // twice the pyramid scale factor
};

} // namespace slam

#endif
