#ifndef MURVEX_TESTS_SUPPORT_CPU_IMAGE_HPP
#define MURVEX_TESTS_SUPPORT_CPU_IMAGE_HPP

#include <opencv2/core.hpp>

#include "tracker/image.hpp"

namespace test_support {

// Pixels of an image made by the CPU image factory.
inline const cv::Mat &matOf(tracker::Image &image) { return dynamic_cast<tracker::CpuImage &>(image).getMat(); }

} // namespace test_support

#endif
