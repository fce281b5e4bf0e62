#ifndef MURVEX_TESTS_SLAM_MAPPING_MAPPER_SCENE_HPP
#define MURVEX_TESTS_SLAM_MAPPING_MAPPER_SCENE_HPP

// A stereo rig (second camera 0.1 m right of the first), a SLAM map and a mapper fed the way the
// SLAM driver feeds it, with fresh pictures for every key frame.

#include <memory>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "slam/mapping/mapper.hpp"
#include "support/stereo_frame_set.hpp"
#include "util/bitmap.hpp"

namespace test_support {

struct MapperScene {
    StereoFrameSet rig;
    std::unique_ptr<slam::Map> map = slam::Map::create();

    // The roles of the frames come from a frame set with pictures: both cameras are tracked.
    MapperScene() {
        givePictures();
        rig.config = tracker::FrameSetConfig::create();
        rig.config->update(*rig.frameSet, {Eigen::Matrix4d::Identity(), translation(-rig.baseline)}, {{}, {}}, {});
        rig.frameSet->config = rig.config;
    }

    // Adds the key frame to the map and gives it new pictures; returns it for addKeyFrame.
    slam::KeyFrame &addKeyFrame(int id, double x = 0) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = id;
        keyFrame.pose.position = Eigen::Vector3d(x, 0, 0);
        givePictures();
        return keyFrame;
    }
    void givePictures() {
        for (auto &frame : rig.frameSet->frames)
            frame->bitmap = util::Bitmap::createFilled(StereoFrameSet::kWidth, StereoFrameSet::kHeight, murvex::ColorFormat::GRAY);
    }
    // Forgets the pictures so that only mapping outputs hold them.
    void dropPictures() {
        for (auto &frame : rig.frameSet->frames) frame->bitmap.reset();
    }
};

} // namespace test_support

#endif
