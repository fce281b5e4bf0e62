/*
 * Predicts where features of one camera frame appear in another. Each frame's camera pose combines
 * its IMU-to-camera extrinsics with the odometry's current pose, or with its trail pose when the
 * matching flag marks the frame as belonging to the previous set. While the odometry is not
 * tracking, only the rig extrinsics are available, so only frames of the same set are predicted.
 */
#include "odometry/updates/point_prediction.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/updates/vio_adapter.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

using tracker::Feature;

void predictPoints(const VioAdapter &odometry, const Parameters &parameters, const std::vector<Feature::Point> &points,
    const std::vector<int> &trackIds, const tracker::Frame &frameA, const tracker::Frame &frameB, int aIsPrevious,
    int bIsPrevious, std::vector<Feature::Point> &predicted) {
    const Eigen::Matrix4d imuToCameraA = frameA.getCameraPose();
    const Eigen::Matrix4d imuToCameraB = frameB.getCameraPose();
    predicted.clear();
    // Depth given to a feature's ray when no 3-D point is known for its track.
    const double depth = parameters.odometry.predictionDepth;
    const tracker::Camera &cameraA = *frameA.camera;
    const tracker::Camera &cameraB = *frameB.camera;
    Eigen::Vector3d ray;
    Eigen::Vector2d pixel;
    if (!odometry.isTracking()) {
        // Across frame sets there is no motion estimate yet, so the input points are returned
        // unchanged.
        if (aIsPrevious || bIsPrevious) {
            predicted = points;
            return;
        }
        // Two cameras of the same frame set: the rig's extrinsics and a point at a typical depth.
        const Eigen::Matrix4d aToB = imuToCameraB * imuToCameraA.inverse();
        for (const Feature::Point &p : points) {
            Feature::Point q = p;
            // A point that fails unprojection or projection keeps its input pixel.
            if (cameraA.pixelToRay(Eigen::Vector2d(p.x, p.y), ray) &&
                cameraB.rayToPixel((aToB * (depth * ray).homogeneous()).head<3>(), pixel)) {
                q = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
            }
            predicted.push_back(q);
        }
        return;
    }
    const Eigen::Matrix4d aToWorld =
        aIsPrevious ? odometry.getTrailCameraToWorld(imuToCameraA) : odometry.getCameraToWorld(imuToCameraA);
    const Eigen::Matrix4d worldToB =
        bIsPrevious ? odometry.getTrailWorldToCamera(imuToCameraB) : odometry.getWorldToCamera(imuToCameraB);
    // Two-view track points are accepted only when the tracker does not use stereo.
    const bool allowTwoView = !parameters.tracker.useStereo;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Feature::Point &p = points[i];
        Feature::Point q = p;
        Eigen::Vector3d world;
        // Asks for the track's point with the prediction depth and -1 for both other distances.
        // When there is none, the point predictionDepth along the feature's ray in frame A is used
        // instead. trackIds.at throws std::out_of_range when trackIds is shorter than points.
        bool found = odometry.getTrackPoint(trackIds.at(i), allowTwoView, depth, -1.0, -1.0, world);
        if (!found && cameraA.pixelToRay(Eigen::Vector2d(p.x, p.y), ray)) {
            world = (aToWorld * (depth * ray).homogeneous()).head<3>();
            found = true;
        }
        // Projection failures in frame B leave the input pixel in place.
        if (found && cameraB.rayToPixel((worldToB * world.homogeneous()).head<3>(), pixel)) {
            q = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        }
        predicted.push_back(q);
    }
}

} // namespace odometry
