#ifndef MURVEX_SLAM_DEDUPLICATOR_HPP
#define MURVEX_SLAM_DEDUPLICATOR_HPP

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/records.hpp"

namespace slam {

class Map;

// Merges map points found to be the same: query index = the point that stays, train index = the
// duplicate. The duplicate's observers observe the kept point instead, then it is removed.
class Deduplicator {
public:
    virtual void merge(Map &map, const std::vector<cv::DMatch> &pairs) = 0;
    virtual ~Deduplicator() = default;

    static std::unique_ptr<Deduplicator> create(const odometry::Parameters::SlamGroup &parameters);
};

// Left-multiplies every committed key frame's map pose by `pose` and moves every committed map
// point by it; the pending key frame, VIO poses, cameras and landmarks stay.
void transformMap(Map &map, const Pose &pose);

// Rotates the map about the origin so that the newest key frame's map orientation has the tilt
// of its VIO orientation (rotation about z is kept). True when the map was rotated.
bool alignMapToGravity(Map &map, float minAngleDegrees);

} // namespace slam

#endif
