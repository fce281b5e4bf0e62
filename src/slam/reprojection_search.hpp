#ifndef MURVEX_SLAM_REPROJECTION_SEARCH_HPP
#define MURVEX_SLAM_REPROJECTION_SEARCH_HPP

#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"

namespace slam {

class Camera;
class DescriptorObservation;
class Map;
struct KeyFrame;
struct MapPoint;

// One descriptor of a key point. Consecutive entries with equal groupId are one key point with
// several descriptors. `observation` must be a DescriptorObservationImpl of the map's descriptor
// length (its header gives the viewing direction and the log distance scale, -1 unknown); null
// makes the key point unmatchable.
struct KeyPointWithDescriptorObservation {
    float x = 0, y = 0; // pixels
    int groupId = 0;
    const DescriptorObservation *observation = nullptr;
};

// Matches the key points of one key frame to candidate map points by comparing unit bearing
// vectors (so any camera model works): a map point within the search angle of a key point's ray
// is compared by descriptor distance after scale and viewing-direction tests. Scratch lists are
// reused; one instance serves one call at a time (SLAM worker thread).
class ReprojectionSearch {
public:
    using Filter = std::function<bool(const MapPoint &)>;

    // `parameters` must outlive the search.
    static std::unique_ptr<ReprojectionSearch> create(const odometry::Parameters::SlamGroup &parameters);
    virtual ~ReprojectionSearch() = default;

    // Matches with query index = the first entry of the key point's group, train index = map
    // point id, distance = Hamming distance, sorted by ascending distance. Candidates may be
    // pending map points; those without descriptors or refused by `filter` are skipped. With
    // `unique` each key point and each map point appears at most once (the better match wins;
    // ties keep the earlier key point). The list is valid until the next call. An empty filter
    // throws std::bad_function_call, an unknown candidate id std::out_of_range.
    virtual const std::vector<cv::DMatch> &searchByReprojection(const Map &map, const KeyFrame &keyFrame,
        const Camera &camera, const std::vector<int> &candidates,
        const std::vector<KeyPointWithDescriptorObservation> &keyPoints, const Filter &filter, bool unique) = 0;

    // Debug-view hooks: no map point is flagged, the image is returned unchanged.
    virtual bool debugMapPointFlag(int mapPointId) = 0;
    virtual cv::Mat drawDebugImage(const cv::Mat &image) = 0;
};

} // namespace slam

#endif
