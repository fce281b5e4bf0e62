#ifndef MURVEX_SLAM_DEBUG_PUBLISHER_HPP
#define MURVEX_SLAM_DEBUG_PUBLISHER_HPP

#include "odometry/debug_api.hpp"

namespace slam {

// The SLAM side's visualisation interface: what a host's debug interface hands out as its
// publisher of kind 1. The SLAM driver receives it when it is made; this library only calls it.
class DebugPublisher : public odometry::DebugPublisher {
public:
    // What one loop-closure attempt did, for display. The caller owns it; re-recognition, the
    // loop-closure optimiser and the landmark localiser write their parts.
    struct CurrentLoopClosureStats {
        // Re-recognition (filled only when a publisher exists).
        int describedMapPoints = 0; // of the key frame
        int candidates = 0;
        int descriptorMatches = 0;
        int matchesAfterFirstRansac = 0;
        int reprojectionMatches = 0;
        int bestVotes = 0;
        int matchesAfterSecondRansac = 0;
        double candidateDistance = 0; // between the key frame's and the recognised one's positions
        bool ransacPnpRefined = false;
        bool ransacAlignedIn3d = false;
        // Loop-closure optimiser.
        bool attempted = false;
        int pathLength = 0;
        bool optimizationFailed = false;
        bool odometryLinksRejected = false;
        double tiltAngleDegrees = 0; // always written
    };

    // Why a re-recognition attempt ended without a result: 1 no candidates, 2 too few matches
    // after the first RANSAC, 3 too few reprojection matches, 4 too few after the second
    // RANSAC, 5 no key frame with enough votes.
    virtual void reportReRecognitionFailure(int reason) { (void)reason; }
};

} // namespace slam

#endif
