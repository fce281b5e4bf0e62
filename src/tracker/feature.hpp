#ifndef MURVEX_TRACKER_FEATURE_HPP
#define MURVEX_TRACKER_FEATURE_HPP

#include <cstdint>

namespace tracker {

// One feature track at one frame set, as the trackers hand it to the filter updates.
// Observation 0 is the track's own camera, observation 1 its match in a second camera.
struct Feature {
    // Pixel position; the layout of cv::Point2f, so point lists go to OpenCV as they are.
    struct Point {
        float x = -1;
        float y = -1;
    };

    // Observation states; an observation is good when it is TRACKED or NEW_STEREO.
    enum Status : std::int32_t {
        UNSET = 0,
        TRACKED = 1,
        NEW_STEREO = 2,   // tracked, and the track has just become a stereo track
        FLOW_FAILED = 3,  // lost by the flow, or a refused stereo match
        RANSAC_OUTLIER = 4,
        OUTSIDE_IMAGE = 5, // flowed outside the image
        INVALID_AREA = 6, // outside the usable area, the camera model or the overlap region
        EPIPOLAR_FAILED = 7,
        PRUNED = 8,
        MASKED = 9,
    };

    std::int32_t id = -1;
    std::int32_t frameIndex[2] = {-1, -1}; // in the frame set's tracked-frame list
    std::int32_t status[2] = {UNSET, UNSET};
    Point point[2];
    float depth = -1;
    // Camera-to-point distance of the track's triangulated point, set by the SLAM hand-over on
    // its copy of a key frame's tracks; -1 without a point.
    float distance = -1;
    std::uint64_t age = 0; // saturates at camPoseCount
    std::int32_t frameNumber = -1;
    std::int32_t observationIndex[2] = {-1, -1}; // descriptor tracker's observation lists

    static bool isGood(std::int32_t status) { return status == TRACKED || status == NEW_STEREO; }
};

} // namespace tracker

#endif
