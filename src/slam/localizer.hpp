#ifndef MURVEX_SLAM_LOCALIZER_HPP
#define MURVEX_SLAM_LOCALIZER_HPP

#include <memory>

#include "slam/re_recognition.hpp"

namespace cv {
class Mat;
}

namespace slam {

class Camera;
class Map;

// Places the map's pending key frame into a loaded map in one shot: matches it against every
// described map point and, on success, moves it to the estimated pose and re-places its new map
// points from their depths. SLAM worker thread only.
class Localizer {
public:
    virtual ~Localizer() = default;
    // False when nothing matched; the pending key frame then keeps its poses.
    virtual bool localize(Map &map, const Camera &camera, ReRecognition::Result &record) = 0;
    virtual cv::Mat drawDebugImage(const cv::Mat &image) = 0;

    // The re-recognition is the driver's and must outlive the localiser.
    static std::unique_ptr<Localizer> create(ReRecognition &reRecognition);
};

} // namespace slam

#endif
