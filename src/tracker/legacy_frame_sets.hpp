#ifndef MURVEX_TRACKER_LEGACY_FRAME_SETS_HPP
#define MURVEX_TRACKER_LEGACY_FRAME_SETS_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "tracker/image.hpp"

namespace odometry {
struct Parameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

// Frame sets in legacy mode (the processed pictures in the two image slots) made from grey
// pictures of one fixed rig, as the engine's input side makes them: one layout and one image
// factory for all of them.
class LegacyFrameSets {
public:
    // One camera and one IMU-to-camera matrix per rig camera (and its rolling shutter, none when
    // left out); the parameters must outlive this. The layout takes the parameters' overlap and
    // descriptor settings, as the engine's does.
    LegacyFrameSets(std::vector<std::shared_ptr<const Camera>> cameras, std::vector<Eigen::Matrix4d> imuToCamera,
        const odometry::Parameters &parameters, std::vector<RollingShutter> rollingShutter = {});

    // right null: a mono frame set. The pictures are only read during the call. Throws
    // std::invalid_argument when the rig has fewer cameras than pictures.
    std::shared_ptr<FrameSet> make(const util::Bitmap &left, const util::Bitmap *right, double time, int number);

    const FrameSetConfig &getConfig() const { return *config; }

private:
    std::vector<std::shared_ptr<const Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<RollingShutter> rollingShutter;
    FrameSetConfig::Options layoutOptions;
    std::unique_ptr<Image::Factory> factory;
    std::shared_ptr<FrameSetConfig> config = FrameSetConfig::create();
};

} // namespace tracker

#endif
