#ifndef MURVEX_CAMERAS_UNDISTORTER_HPP
#define MURVEX_CAMERAS_UNDISTORTER_HPP

#include <memory>

#include "parameters/parameters.hpp"

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;

// Resamples the images of one camera into those of an ideal target camera (pinhole or
// cylindrical, no distortion, optionally with a rectifying rotation). The per-pixel lookup
// table is computed from the two camera models at the first undistort and reused for every
// later image; output bitmaps come from the pool "Undistorter image". One thread at a time.
class Undistorter {
public:
    struct Result {
        std::shared_ptr<const Camera> camera; // the target camera
        std::shared_ptr<util::Bitmap> bitmap; // pooled, 8-bit, the source's channel count
    };

    virtual ~Undistorter();

    virtual const Camera *getTargetCamera() const = 0;

    // `camera` is the model of `bitmap`. The first call fixes the source camera and size; a
    // later camera whose focal length differs only warns and is not used. Throws
    // std::invalid_argument for a bitmap that is not 8-bit or whose size differs from the first
    // one's. Another channel count gets a pool of its own.
    virtual Result undistort(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera) = 0;

    // Target: pinhole (cylindrical with rectifiedCylindrical) with focal length
    // focalLength * rectifiedFocalLengthScale, scaled with rectifiedWidth, principal point at
    // the centre. None when useRectification is off. Throws std::invalid_argument when
    // inputRectified is set as well.
    static std::unique_ptr<Undistorter> build(int sourceWidth, int sourceHeight, float focalLength,
        const odometry::Parameters &parameters);

    // The given camera is the target. None when useRectification is off or inputRectified on.
    static std::unique_ptr<Undistorter> buildForCamera(
        std::shared_ptr<const Camera> targetCamera, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
