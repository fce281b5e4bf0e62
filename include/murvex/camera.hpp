#ifndef MURVEX_CAMERA_HPP
#define MURVEX_CAMERA_HPP

#include <memory>

#include <murvex/types.hpp>

namespace murvex {

// A calibrated camera model. Camera coordinates: x right, y down, z along the optical axis.
// All operations are const and may be called from any thread.
class Camera {
public:
    // Ray of the pixel in camera coordinates; written also when the result is false.
    virtual bool pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const = 0;
    // Pixel of a camera-frame ray; false when it does not project.
    virtual bool rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const = 0;
    // [[fx, 0, cx], [0, fy, cy], [0, 0, 1]].
    virtual Matrix3d getIntrinsicMatrix() const = 0;
    // Maps camera depth nearClip to clip depth -1 and farClip to +1, pixel (0, 0) to
    // (x, y) = (-1, +1) and pixel (width, height) to (+1, -1). nearClip == farClip divides by 0.
    virtual Matrix4d getProjectionMatrixOpenGL(double nearClip, double farClip) const = 0;
    virtual ~Camera();

    // Pinhole camera without distortion from K's fx = K[0][0], fy = K[1][1], cx = K[0][2],
    // cy = K[1][2]; the other entries are not read. Throws std::invalid_argument for a
    // size the camera model refuses.
    static std::unique_ptr<Camera> buildPinhole(
        const Matrix3d &intrinsicMatrix, int width, int height);
};

// A camera with its own local-to-world pose.
struct CameraPose {
    Pose pose;
    std::shared_ptr<const Camera> camera;

    Matrix4d getCameraToWorldMatrix() const;
    Matrix4d getWorldToCameraMatrix() const;
    Vector3d getPosition() const;
    // Ray from the camera centre through the pixel, in world coordinates. Outputs are written
    // also when the result (the camera's pixelToRay) is false.
    bool pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &direction) const;
    // Pixel of a world point; false when it does not project.
    bool worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const;
};

} // namespace murvex

#endif
