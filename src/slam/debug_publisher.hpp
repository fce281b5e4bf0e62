#ifndef MURVEX_SLAM_DEBUG_PUBLISHER_HPP
#define MURVEX_SLAM_DEBUG_PUBLISHER_HPP

#include <bitset>
#include <memory>

#include <Eigen/Core>

#include "odometry/debug_api.hpp"
#include "slam/ransac_debug.hpp"

struct FrameVisualization;

namespace cv {
class Mat;
}

namespace util {
struct PointCloud;
}

namespace slam {

class Map;
namespace registration {
class PointSet;
}

// The SLAM side's visualisation interface: what a host's debug interface hands out as its
// publisher of kind 1. The SLAM driver receives it when it is made and calls it only on the SLAM
// worker thread; this library never implements it. Every operation does nothing by default, so a
// host overrides only what it shows.
class DebugPublisher : public odometry::DebugPublisher {
public:
    // Key-frame flag bits.
    static constexpr int kKeyFrameInBundleAdjustment = 0;
    static constexpr int kKeyFrameFixedInBundleAdjustment = 1;
    static constexpr int kKeyFrameDiscarded = 2;
    static constexpr int kKeyFrameOdometryPose = 4;
    static constexpr int kKeyFrameGauge = 10;
    using KeyFrameFlags = std::bitset<11>;
    static constexpr int kOdometryPoseKeyFrameId = -2;

    // Map-point flag bits.
    static constexpr int kMapPointWeak = 0x1;
    static constexpr int kMapPointInBundleAdjustment = 0x2;
    static constexpr int kMapPointFixedInBundleAdjustment = 0x4;
    static constexpr int kMapPointDescribed = 0x8;
    static constexpr int kMapPointInKeyFrame = 0x10;
    static constexpr int kMapPointSecondNeighbor = 0x20;
    static constexpr int kMapPointKeyFrameCreator = 0x40;
    static constexpr int kMapPointReRecognition = 0x80;
    static constexpr int kMapPointPoseOptimizer = 0x100;
    static constexpr int kMapPointOutlier = 0x200;

    // Link kinds.
    static constexpr int kLinkPrevious = 0;
    static constexpr int kLinkCovisible = 1;
    static constexpr int kLinkCandidate = 2;

    // Stages of the sparse loop-closure search.
    static constexpr int kStageSearchStarted = 0;
    static constexpr int kStageNoLoopClosure = 6;
    static constexpr int kStageLoopClosure = 7;

    // Image channels.
    static constexpr int kChannelOrbPyramid = 0;
    static constexpr int kChannelOrbKeyPoints = 1;
    static constexpr int kChannelTriangulation = 2;
    static constexpr int kChannelLocalMapSearch = 3;
    static constexpr int kChannelReRecognition = 4;
    static constexpr int kChannelPoseOptimization = 5;
    static constexpr int kChannelLocalization = 6;

    using Pose4 = Eigen::Matrix4d;
    using PointSetPtr = std::shared_ptr<registration::PointSet>;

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

    virtual bool isEnabled(int channel) { return (void)channel, false; }
    virtual void beginFrame() {}
    virtual void publishMapPoint(int id, const Eigen::Vector3d &position, int flags) { (void)id, (void)position, (void)flags; }
    virtual void publishKeyFrame(int id, double time, const Pose4 &pose, KeyFrameFlags flags) {
        (void)id, (void)time, (void)pose, (void)flags;
    }
    virtual void publishLink(int a, int b, int kind) { (void)a, (void)b, (void)kind; }
    virtual void publishPointCloud(int keyFrameId, std::shared_ptr<const util::PointCloud> cloud) {
        (void)keyFrameId, (void)cloud;
    }
    // Poses: the initial guess, the registered pose and the reference, all in the map frame.
    virtual void publishIcpRefinement(bool success, const Pose4 &guess, const Pose4 &registered, const Pose4 &reference,
        PointSetPtr referencePoints, PointSetPtr readingPoints) {
        (void)success, (void)guess, (void)registered, (void)reference, (void)referencePoints, (void)readingPoints;
    }
    virtual void publishLoopClosureAlignment(bool success, const Pose4 &guess, const Pose4 &registered,
        const Pose4 &reference, PointSetPtr referencePoints, PointSetPtr readingPoints) {
        (void)success, (void)guess, (void)registered, (void)reference, (void)referencePoints, (void)readingPoints;
    }
    virtual void publishIcpLoopClosure(bool success, const Pose4 &guess, const Pose4 &registered,
        const Pose4 &reference, PointSetPtr referencePoints, PointSetPtr readingPoints) {
        (void)success, (void)guess, (void)registered, (void)reference, (void)referencePoints, (void)readingPoints;
    }
    virtual void publishLoopClosureLink(const Eigen::Vector3d &a, const Eigen::Vector3d &b, double weight) {
        (void)a, (void)b, (void)weight;
    }
    // The last loop-closure RANSAC check of the step (cleared when none ran).
    virtual void publishRansacDebug(const RansacDebug &ransac) { (void)ransac; }
    virtual void setStage(int stage) { (void)stage; }
    virtual void publishPrior(const Eigen::Vector3d &position, bool orientationFlag, const Eigen::Vector4d &orientation,
        const Eigen::Matrix4f &matrix, const Pose4 &keyFramePose) {
        (void)position, (void)orientationFlag, (void)orientation, (void)matrix, (void)keyFramePose;
    }
    virtual void publishLandmark(const Pose4 &pose) { (void)pose; }
    virtual void publishLandmarkObservation(const Pose4 &landmarkPose, const Pose4 &observedPose) {
        (void)landmarkPose, (void)observedPose;
    }
    virtual void publishImage(int channel, const cv::Mat &image) { (void)channel, (void)image; }
    virtual void publishFrameVisualization(const FrameVisualization &visualization) { (void)visualization; }
    virtual void publishMap(const Map &map) { (void)map; }
    virtual void endFrame() {}
};

} // namespace slam

#endif
