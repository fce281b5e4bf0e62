/*
 * Puts OpenCV's sparse pyramidal Lucas-Kanade tracker behind OpticalFlow. build makes one
 * OpenCvOpticalFlow, which holds a reference to the caller's tracker parameters, a private copy
 * used when a call overrides the iteration limit, and one reused OpenCV tracker object. Each track
 * call configures that object from the chosen parameters and runs it over the two pyramids'
 * levels. It then turns OpenCV's per-point flags into Feature statuses, using OUTSIDE_IMAGE for
 * positions that fall off level 0 of the next pyramid.
 */
#include "tracker/optical_flow.hpp"

#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "cameras/image_pyramid.hpp"

namespace tracker {
namespace {

// pointMat reads Feature::Point arrays as two-float OpenCV points; this assert checks the size
// match that reading relies on.
static_assert(sizeof(Feature::Point) == sizeof(cv::Point2f), "point layout");

// A header over the caller's points, so OpenCV reads and writes them in place.
cv::Mat pointMat(const std::vector<Feature::Point> &points) {
    // No copy is made, so OpenCV writes flowed points straight into nextPoints; the const_cast
    // lets one helper wrap both the input and the output vector. The header is valid only while
    // the vector is not resized.
    return cv::Mat(static_cast<int>(points.size()), 1, CV_32FC2,
        const_cast<Feature::Point *>(points.data()));
}

class OpenCvOpticalFlow : public OpticalFlow {
public:
    explicit OpenCvOpticalFlow(const odometry::Parameters::TrackerGroup &parameters)
        : live(parameters), copy(parameters), lucasKanade(cv::SparsePyrLKOpticalFlow::create()) {}

    int track(const ImagePyramid &previous, const ImagePyramid &next,
        const std::vector<Feature::Point> &previousPoints, std::vector<Feature::Point> &nextPoints,
        std::vector<int> &statuses, bool useInitialFlow, int maxIterations) override {
        // The copy is refreshed only in its iteration count; its other settings stay as they were
        // when the flow was built.
        const odometry::Parameters::TrackerGroup *p = &live;
        if (maxIterations >= 1) {
            copy.opticalFlowMaxIterations = maxIterations;
            p = &copy;
        }
        const size_t n = previousPoints.size();
        // Statuses start as FLOW_FAILED and are sized to n before any early return, so even empty
        // input leaves matching, empty vectors.
        statuses.assign(n, Feature::FLOW_FAILED);
        flowStatus.assign(n, 0);
        if (n == 0) {
            nextPoints.clear();
            return 0;
        }
        if (useInitialFlow && nextPoints.size() != n) {
            throw std::invalid_argument("OpticalFlow: one initial guess per point is needed");
        }
        // The resize must come before wrapping so the header spans n points; without
        // useInitialFlow, OpenCV ignores their contents.
        nextPoints.resize(n);
        const std::vector<cv::Mat> &nextLevels = next.getLevels();
        if (nextLevels.empty()) throw std::out_of_range("invalid vector subscript");

        cv::Mat nextMat = pointMat(nextPoints);
        const int window = p->opticalFlowWindowSize;
        // What cv::calcOpticalFlowPyrLK does, with one tracker object kept instead of one made
        // per call. No error output: its per-point patch comparison is work nothing here reads.
        lucasKanade->setWinSize(cv::Size(window, window));
        lucasKanade->setMaxLevel(p->opticalFlowMaxLevel);
        cv::TermCriteria criteria(
            cv::TermCriteria::COUNT + cv::TermCriteria::EPS, p->opticalFlowMaxIterations, p->opticalFlowEpsilon);
        lucasKanade->setTermCriteria(criteria);
        lucasKanade->setFlags(useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0);
        lucasKanade->setMinEigThreshold(p->opticalFlowMinEigenvalue);
        // flowStatus receives one byte per point, which is nonzero when OpenCV found the point.
        lucasKanade->calc(previous.getLevels(), nextLevels, pointMat(previousPoints), nextMat, flowStatus);

        const float width = static_cast<float>(nextLevels[0].cols);
        const float height = static_cast<float>(nextLevels[0].rows);
        for (size_t i = 0; i < n; ++i) {
            statuses[i] = flowStatus[i] ? Feature::TRACKED : Feature::FLOW_FAILED;
            const Feature::Point &q = nextPoints[i];
            // The valid range is [0, cols) by [0, rows). On a 640x480 level 0, x = 640 gives
            // OUTSIDE_IMAGE even when OpenCV reported the point as found.
            if (q.x < 0 || q.x >= width || q.y < 0 || q.y >= height) {
                statuses[i] = Feature::OUTSIDE_IMAGE;
            }
        }
        return static_cast<int>(n);
    }

private:
    std::vector<unsigned char> flowStatus;
    const odometry::Parameters::TrackerGroup &live;
    odometry::Parameters::TrackerGroup copy;
    cv::Ptr<cv::SparsePyrLKOpticalFlow> lucasKanade;
};

} // namespace

OpticalFlow::~OpticalFlow() = default;

std::unique_ptr<OpticalFlow> OpticalFlow::build(
    const odometry::Parameters::TrackerGroup &parameters) {
    return std::make_unique<OpenCvOpticalFlow>(parameters);
}

} // namespace tracker
