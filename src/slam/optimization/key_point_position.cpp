/*
 * Places an observation in the world: the first key point's pixel becomes a bearing, scaled by
 * depth, moved by the inverse camera pose into the key frame and then by the key-frame pose.
 */
#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "util/logging.hpp"

namespace slam {

bool KeyPoint::worldPosition(const KeyPointObservation &observation, const Pose &keyFramePose, const Map &map,
    Eigen::Vector3d &out) {
    // Negative depth gives false and leaves out untouched.
    if (observation.depth < 0) return false;
    MURVEX_ASSERT(!observation.keyPoints.empty(), "x:17");
    const KeyPoint &keyPoint = observation.keyPoints.front();
    const Camera &camera = map.camera(keyPoint.cameraId);
    Eigen::Vector3d bearing;
    if (!camera.model || !camera.model->pixelToBearing(Eigen::Vector2f(keyPoint.x, keyPoint.y), bearing)) {
        return false;
    }
    const Eigen::Vector3d inCamera = bearing * static_cast<double>(observation.depth);
    out = keyFramePose.transformPoint(Pose::inverse(camera.pose).transformPoint(inCamera));
    return true;
}

} // namespace slam
