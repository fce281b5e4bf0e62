/*
 * Refines corner positions with OpenCV's cornerSubPix. The window, iteration and tolerance
 * settings are read from the tracker parameters on each call. Any corner the refinement moves
 * outside the image is put back where it was.
 */
#include "cameras/sub_pixel_adjuster.hpp"

#include <opencv2/imgproc.hpp>

namespace tracker {
namespace {

class SubPixelAdjusterImplementation : public SubPixelAdjuster {
public:
    explicit SubPixelAdjusterImplementation(const odometry::Parameters::TrackerGroup &parameters)
        : parameters(parameters) {}

    void adjust(const cv::Mat &image, std::vector<cv::Point2f> &corners) override {
        if (corners.empty()) return;
        // cornerSubPix overwrites the corners in place, so the input positions are copied first.
        backup.assign(corners.begin(), corners.end());
        const int window = parameters.subPixelWindowSize;
        // Size(-1, -1) leaves no dead zone at the window's centre.
        cv::cornerSubPix(image, corners, cv::Size(window, window), cv::Size(-1, -1),
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                parameters.subPixelMaxIterations, parameters.subPixelEpsilon));
        for (size_t i = 0; i < corners.size(); ++i) {
            const cv::Point2f &c = corners[i];
            // Bounds are half-open: on a 640-wide image x = 640 is restored and 639.9 is kept.
            if (c.x < 0 || c.x >= image.cols || c.y < 0 || c.y >= image.rows) corners[i] = backup[i];
        }
    }

private:
    // Held by reference: the parameters must outlive the adjuster, and later changes apply from
    // the next call.
    const odometry::Parameters::TrackerGroup &parameters;
    std::vector<cv::Point2f> backup;
};

} // namespace

SubPixelAdjuster::~SubPixelAdjuster() = default;

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::build(
    const odometry::Parameters::TrackerGroup &parameters) {
    return std::make_unique<SubPixelAdjusterImplementation>(parameters);
}

} // namespace tracker
