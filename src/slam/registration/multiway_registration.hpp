#ifndef MURVEX_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_HPP
#define MURVEX_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_HPP

#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
struct KeyFrame;
struct MapSlice;

// Corrects the drift of the whole map from its point clouds: cuts the key frames into
// segments, registers every pair of non-neighbouring segments, adds an accepted pair as a loop
// closure between the segments' first key frames and optimises the key-frame poses with the
// odometry links and these closures. Only the SLAM worker thread calls it.
class MultiwayRegistration {
public:
    // Solves the poses of the slice's key frames in `map` in place, as the map optimiser does:
    // 0 cost lowered, 1 not lowered, 2 failed (nothing usable).
    using Optimize = std::function<int(Map &map, const MapSlice &slice)>;

    // Optimises with its own map optimiser (the configured back end). The parameters must
    // outlive the object. Throws std::invalid_argument for an unsupported registration setting.
    static std::unique_ptr<MultiwayRegistration> create(const odometry::Parameters &parameters);
    // The same with another solver in place of the map optimiser.
    static std::unique_ptr<MultiwayRegistration> create(const odometry::Parameters &parameters, Optimize optimize);
    virtual ~MultiwayRegistration() = default;

    // True when optimised poses (and the new closures) were written into the map; false, with
    // the map untouched, when there was no accepted pair or the optimisation failed. A pair whose
    // first key frames both lack an incoming odometry link is not registered. Throws
    // std::invalid_argument for a segment length of 0.
    virtual bool registerAndOptimize(Map &map) = 0;
};

// The committed key frames cut into segments of `length` (ascending ids); the last one holds
// between `length` and 2 · length - 1 of them (fewer when the map has fewer). A key frame whose
// previous is not the key frame before it, or is not joined to it by an odometry link, ends the
// segments so far: the key frames from it on are cut alike. Throws std::invalid_argument when
// length is 0.
std::vector<std::vector<const KeyFrame *>> multiwaySegments(const Map &map, unsigned length);

} // namespace slam

#endif
