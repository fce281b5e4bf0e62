#ifndef MURVEX_SLAM_RANSAC_DEBUG_HPP
#define MURVEX_SLAM_RANSAC_DEBUG_HPP

#include <vector>

#include <Eigen/Core>

namespace slam {

// What a loop-closure RANSAC check leaves for display: filled only when a debug publisher
// exists. Kept apart from the check itself so the publisher interface stays light.
struct RansacDebug {
    struct Match {
        Eigen::Vector3f candidatePosition = Eigen::Vector3f::Zero();
        Eigen::Vector3f ownPosition = Eigen::Vector3f::Zero();
        Eigen::Vector3f mappedCandidate = Eigen::Vector3f::Zero(); // through the estimated pose
        bool inlier = false;
    };

    bool pnpRefined = false;
    bool alignedIn3d = false;
    Eigen::Matrix4f consensusCameraToWorld = Eigen::Matrix4f::Identity();
    Eigen::Matrix4f alignedCameraToWorld = Eigen::Matrix4f::Identity();
    std::vector<Match> debugMatches; // one per match, in match order

    // Flags off, identity matrices, no matches; keeps the list's storage.
    void clearDebug() {
        pnpRefined = false;
        alignedIn3d = false;
        consensusCameraToWorld.setIdentity();
        alignedCameraToWorld.setIdentity();
        debugMatches.clear();
    }
};

} // namespace slam

#endif
