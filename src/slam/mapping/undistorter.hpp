#ifndef MURVEX_SLAM_MAPPING_UNDISTORTER_HPP
#define MURVEX_SLAM_MAPPING_UNDISTORTER_HPP

#include <memory>

#include <murvex/mapping.hpp>

namespace util {
struct ImageRemap;
}

namespace slam {

// Resamples the pictures of one camera into a distortion-free pinhole camera with equal focal
// lengths and the principal point at the integer picture centre. The focal length is scaled so
// that the undistorted picture keeps about 95 % of each border of the distorted one.
class Undistorter {
public:
    // Sizes below 1 are an internal error.
    Undistorter(std::shared_ptr<const murvex::Camera> camera, int width, int height);
    ~Undistorter();

    // The frame itself when the camera needs no resampling. Throws std::invalid_argument for a
    // picture of another size than this undistorter's.
    std::shared_ptr<const murvex::mapping::Frame> undistort(
        const std::shared_ptr<const murvex::mapping::Frame> &frame) const;

    bool isDistorted() const { return distorted; }
    double getFocalScale() const { return focalScale; }
    const std::shared_ptr<const murvex::Camera> &getUndistortedCamera() const { return undistortedCamera; }

private:
    std::shared_ptr<const murvex::Camera> pinholeCamera(double scale) const;
    double computeFocalScale() const;

    std::shared_ptr<const murvex::Camera> undistortedCamera;
    std::shared_ptr<const murvex::Camera> distortedCamera;
    std::unique_ptr<util::ImageRemap> remap;
    bool distorted = false;
    double focalScale = 1.0;
    int width;
    int height;
    double meanFocalLength = 0;
};

} // namespace slam

#endif
