#ifndef MURVEX_ODOMETRY_UPDATES_POINT_PREDICTION_HPP
#define MURVEX_ODOMETRY_UPDATES_POINT_PREDICTION_HPP

#include <vector>

#include "tracker/feature.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

struct Parameters;
struct VioAdapter;

// Where the features points[i] (tracks trackIds[i]) of frameA appear in frameB, one pixel per
// point into `predicted` (emptied first). A flag is non-zero when its frame belongs to the
// previous frame set, whose pose is the trail pose. While the odometry tracks, a track's 3-D
// point is projected, or else a point predictionDepth along the feature's ray; before that, only
// frames of the same frame set are predicted, through the rig's extrinsics. A point that cannot
// be predicted keeps its input position. trackIds must be at least as long as points.
void predictPoints(const VioAdapter &odometry, const Parameters &parameters,
    const std::vector<tracker::Feature::Point> &points, const std::vector<int> &trackIds,
    const tracker::Frame &frameA, const tracker::Frame &frameB, int aIsPrevious, int bIsPrevious,
    std::vector<tracker::Feature::Point> &predicted);

} // namespace odometry

#endif
