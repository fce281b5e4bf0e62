/*
 * Builds FrameSet objects from one or two grey bitmaps for a fixed rig. The constructor copies the
 * tracker's overlap and descriptor settings into layoutOptions and builds one image factory from
 * the parameters. make turns the pictures into images through that factory, gives each frame its
 * image's camera and size, then updates the shared FrameSetConfig. Every returned set points at
 * that same config object.
 */
#include "tracker/legacy_frame_sets.hpp"

#include <stdexcept>
#include <utility>

#include "parameters/parameters.hpp"
#include "util/bitmap.hpp"

namespace tracker {

LegacyFrameSets::LegacyFrameSets(std::vector<std::shared_ptr<const Camera>> cameras,
    std::vector<Eigen::Matrix4d> imuToCamera, const odometry::Parameters &parameters,
    std::vector<RollingShutter> rollingShutter)
    : cameras(std::move(cameras)), imuToCamera(std::move(imuToCamera)), rollingShutter(std::move(rollingShutter)),
      factory(Image::Factory::build(parameters)) {
    const auto &tracker = parameters.tracker;
    layoutOptions.cameraOverlapMode = tracker.cameraOverlapMode;
    layoutOptions.cameraOverlapFraction = tracker.cameraOverlapFraction;
    layoutOptions.overlapProjectionDistance = tracker.overlapProjectionDistance;
    layoutOptions.useOrbDescriptors = tracker.useOrbDescriptors;
    layoutOptions.detectFreakFeatures = tracker.detectFreakFeatures;
    layoutOptions.loadFreakFeatures = tracker.loadFreakFeatures;
}

std::shared_ptr<FrameSet> LegacyFrameSets::make(
    const util::Bitmap &left, const util::Bitmap *right, double time, int number) {
    // One picture makes a mono set and two make a stereo set; the rig needs at least that many
    // cameras and matrices, so a one-camera rig given a right picture throws.
    const std::size_t count = right ? 2 : 1;
    if (cameras.size() < count || imuToCamera.size() < count) {
        throw std::invalid_argument("the rig has too few cameras for the pictures");
    }
    auto frameSet = std::make_shared<FrameSet>();
    frameSet->resize(count);
    if (right) {
        // The pair always uses rig cameras 0 and 1, and the factory gets the whole imuToCamera
        // list; any further rig cameras are ignored.
        auto pair = factory->createStereo(left, *right, cameras[0], cameras[1], imuToCamera);
        frameSet->images[0] = std::move(pair.first);
        frameSet->images[1] = std::move(pair.second);
    } else {
        frameSet->images[0] = factory->createMono(left, cameras[0], 0, imuToCamera);
    }
    // The frames take the processed pictures' camera and size: with rectification the tracked
    // pixels belong to the rectified camera, not the rig's.
    for (std::size_t i = 0; i < count; ++i) {
        Frame &frame = *frameSet->frames[i];
        frame.camera = frameSet->images[i]->getCamera();
        frame.setWidth(frameSet->images[i]->getWidth());
        frame.setHeight(frameSet->images[i]->getHeight());
    }
    // This one config object is updated on every call and stored in every set returned, so all
    // sets share it rather than holding a per-set copy.
    config->update(*frameSet, imuToCamera, rollingShutter, layoutOptions);
    frameSet->config = config;
    frameSet->time = time;
    frameSet->frameNumber = number;
    return frameSet;
}

} // namespace tracker
