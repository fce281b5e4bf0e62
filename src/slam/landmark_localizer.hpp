#ifndef MURVEX_SLAM_LANDMARK_LOCALIZER_HPP
#define MURVEX_SLAM_LANDMARK_LOCALIZER_HPP

#include <memory>

#include "slam/re_recognition.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class LoopClosureOptimizer;
class Map;

// Places the map in the frame of the AprilTag landmarks' known poses: the first time enough
// landmark observations exist it moves every key frame (not the map points) so that the pending
// key frame sits where its first landmark observation puts it; each call then optimises the
// whole map against the landmark observations. Counts consecutive failures so that the driver
// can throw the map away. SLAM worker thread only.
class LandmarkLocalizer {
public:
    virtual ~LandmarkLocalizer() = default;

    // True from the first successful localisation on.
    virtual bool isLocalized() const = 0;
    // Clears record.recognizedKeyFrame and writes the optimiser's statistics into record.stats.
    // False without a landmark observation of the pending key frame, while too few observations
    // exist, or when the landmark optimisation is refused (counted as a failure).
    virtual bool localize(Map &map, ReRecognition::Result &record) = 0;
    // True, once, when the map holds key frames and the failure limit (if not 0) was reached;
    // the count then starts again.
    virtual bool shouldReset(const Map &map) = 0;

    // The parameters and the optimiser must outlive the localiser.
    static std::unique_ptr<LandmarkLocalizer> create(const odometry::Parameters &parameters,
        LoopClosureOptimizer &optimizer);
};

} // namespace slam

#endif
