#ifndef MURVEX_TESTS_SUPPORT_SDK_FIXTURES_HPP
#define MURVEX_TESTS_SUPPORT_SDK_FIXTURES_HPP

// Small fixtures shared by the SDK tests.

#include <memory>
#include <string>

#include <murvex/camera.hpp>

namespace test_support {

// The 4x4 identity as a calibration JSON matrix.
inline const std::string kIdentityJson = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// A 640x480 public pinhole camera with focal length 500 and a centred principal point.
inline std::shared_ptr<const murvex::Camera> sdkPinhole() {
    return murvex::Camera::buildPinhole({{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}}, 640, 480);
}

} // namespace test_support

#endif
