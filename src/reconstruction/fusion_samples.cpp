/*
 * Turns one key frame's point cloud into world-space FusionSample records and appends them to the
 * caller's vector. Each point is moved by the primary frame's camera-to-world matrix and kept only
 * within the distance limits. It then gets a unit view direction and a normal, and, when a colour
 * camera is given, it is tied to that camera's key frame if its projection lands inside the image.
 */
#include "reconstruction/fusion_samples.hpp"

#include <Eigen/Core>

#include "parameters/parameters.hpp"

namespace reconstruction {

void appendKeyFrameSamples(const murvex::mapping::KeyFrame &keyFrame, const odometry::Parameters &parameters,
    std::vector<FusionSample> &samples, const SampleColorCamera *colorCamera) {
    // A key frame may carry no depth; it then adds nothing rather than ending the run.
    if (!keyFrame.pointCloud || !keyFrame.frameSet || !keyFrame.frameSet->primaryFrame) return;
    const murvex::mapping::PointCloud &cloud = *keyFrame.pointCloud;
    const std::size_t count = cloud.size();
    const float *points = cloud.getPositionData();
    if (count == 0 || !points) return;
    // A missing attribute leaves a null pointer, which selects the fallbacks below: the view
    // direction as normal and black as colour.
    const float *normals = cloud.hasNormals() ? cloud.getNormalData() : nullptr;
    const std::uint8_t *colors = cloud.hasColors() ? cloud.getRGB24Data() : nullptr;

    const murvex::CameraPose &pose = keyFrame.frameSet->primaryFrame->cameraPose;
    const murvex::Matrix4d m = pose.getCameraToWorldMatrix();
    Eigen::Matrix4f cameraToWorld;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) cameraToWorld(r, c) = static_cast<float>(m[r][c]);
    }
    // Only the rotation part turns normals, since a direction must not be translated.
    const Eigen::Matrix3f rotation = cameraToWorld.topLeftCorner<3, 3>();
    const murvex::Vector3d position = pose.getPosition();
    const Eigen::Vector3f cameraPosition(
        static_cast<float>(position.x), static_cast<float>(position.y), static_cast<float>(position.z));

    const auto &slam = parameters.slam;
    for (std::size_t i = 0; i < count; ++i) {
        const Eigen::Vector4f world = cameraToWorld * Eigen::Vector4f(points[3 * i], points[3 * i + 1], points[3 * i + 2], 1.0f);
        FusionSample sample;
        // Dividing by w keeps the result right even for a matrix whose last row is not (0, 0, 0,
        // 1).
        sample.position = world.head<3>() / world[3];
        const Eigen::Vector3f d = sample.position - cameraPosition;
        sample.distance = d.norm();
        // Written so that a non-finite point is left out too: it would spoil the sample cube.
        if (!(sample.distance >= slam.reconstructionMinDistance && sample.distance <= slam.reconstructionMaxDistance)) {
            continue;
        }
        sample.viewDirection = d / sample.distance;
        // Cloud normals are rotated into the world and negated; without normals the view
        // direction, from camera to point, stands in.
        sample.normal =
            normals ? Eigen::Vector3f(-(rotation * Eigen::Vector3f::Map(normals + 3 * i))) : sample.viewDirection;
        // Only coloured points take part in texturing: a point without colour stays black and
        // tied to no key frame.
        if (colors) {
            sample.color = Eigen::Vector3f(colors[3 * i], colors[3 * i + 1], colors[3 * i + 2]) / 255.0f;
            // isZero(0.0f) is exact: only a point whose three channels are all zero counts as
            // black.
            if (slam.reconstructionColoredPointsOnly && sample.color.isZero(0.0f)) continue;
        }
        if (colors && colorCamera) {
            murvex::PixelCoordinates pixel;
            // The camera-frame coordinates, not the world ones, are projected, so the colour
            // camera is handed rays in the primary camera's frame.
            const murvex::Vector3d ray{points[3 * i], points[3 * i + 1], points[3 * i + 2]};
            const bool seen = colorCamera->camera && colorCamera->camera->rayToPixel(ray, pixel) && pixel.x >= 0.0f &&
                pixel.x < static_cast<float>(colorCamera->width) && pixel.y >= 0.0f &&
                pixel.y < static_cast<float>(colorCamera->height);
            if (seen) {
                sample.keyFrameId = colorCamera->keyFrameId;
            } else {
                sample.color.setZero();
                if (slam.reconstructionColoredPointsOnly) continue;
            }
        }
        samples.push_back(sample);
    }
}

} // namespace reconstruction
