// Recovers the 256 point pairs of OpenCV's ORB descriptor through its public API only: one
// bright and one dark single-pixel impulse at every offset around an angle-0 key point, each
// described by ORB::compute with the key point given. The blurred probe images are rebuilt here
// with the same Gaussian, and for every test the one pair of points whose comparison explains
// every probe is searched. Prints the table; fails when a test has no or several explanations.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int kImageSize = 128;
constexpr int kCentre = 64;
// Wider than the patch, so a point outside [-13, 12] would be found too.
constexpr int kReach = 18;
constexpr int kTests = 256;

struct Probe {
    cv::Mat blurred;
    std::array<bool, kTests> bits;
};

Probe runProbe(const cv::Ptr<cv::ORB> &orb, int dx, int dy, bool bright) {
    cv::Mat image(kImageSize, kImageSize, CV_8UC1, cv::Scalar(bright ? 0 : 255));
    image.at<std::uint8_t>(kCentre + dy, kCentre + dx) = bright ? 255 : 0;
    std::vector<cv::KeyPoint> keyPoints{cv::KeyPoint(cv::Point2f(kCentre, kCentre), 31.0f, 0.0f, 0.0f, 0)};
    cv::Mat descriptors;
    orb->compute(image, keyPoints, descriptors);
    if (keyPoints.size() != 1 || descriptors.rows != 1 || descriptors.cols != kTests / 8) {
        std::fprintf(stderr, "ORB dropped the probe key point\n");
        std::exit(2);
    }
    Probe probe;
    cv::GaussianBlur(image, probe.blurred, cv::Size(7, 7), 2, 2, cv::BORDER_REFLECT_101);
    for (int k = 0; k < kTests; ++k) probe.bits[k] = (descriptors.at<std::uint8_t>(0, k / 8) >> (k % 8)) & 1;
    return probe;
}

int value(const Probe &probe, cv::Point p) { return probe.blurred.at<std::uint8_t>(kCentre + p.y, kCentre + p.x); }

} // namespace

int main() {
    const cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 1, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    std::vector<Probe> probes;
    std::vector<cv::Point> offsets;
    for (int dy = -kReach; dy <= kReach; ++dy)
        for (int dx = -kReach; dx <= kReach; ++dx) offsets.emplace_back(dx, dy);
    std::vector<std::size_t> brightIndex, darkIndex;
    for (const cv::Point &d : offsets) {
        brightIndex.push_back(probes.size());
        probes.push_back(runProbe(orb, d.x, d.y, true));
        darkIndex.push_back(probes.size());
        probes.push_back(runProbe(orb, d.x, d.y, false));
    }

    int failures = 0;
    std::printf("// x1, y1, x2, y2 of each test, in bit order\n");
    for (int k = 0; k < kTests; ++k) {
        // A bright impulse on the second point always sets the bit, a dark one on the first point
        // too, so these offsets hold every candidate.
        std::vector<cv::Point> firsts, seconds;
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            if (probes[brightIndex[i]].bits[k]) seconds.push_back(offsets[i]);
            if (probes[darkIndex[i]].bits[k]) firsts.push_back(offsets[i]);
        }
        std::vector<std::pair<cv::Point, cv::Point>> solutions;
        for (const cv::Point &p1 : firsts)
            for (const cv::Point &p2 : seconds) {
                bool explains = true;
                for (const Probe &probe : probes)
                    if ((value(probe, p1) < value(probe, p2)) != probe.bits[k]) {
                        explains = false;
                        break;
                    }
                if (explains) solutions.emplace_back(p1, p2);
            }
        if (solutions.size() != 1) {
            std::fprintf(stderr, "test %d: %zu pairs explain every probe\n", k, solutions.size());
            ++failures;
            continue;
        }
        const cv::Point p1 = solutions[0].first, p2 = solutions[0].second;
        std::printf("{%d, %d, %d, %d},%s", p1.x, p1.y, p2.x, p2.y, k % 4 == 3 ? "\n" : " ");
    }
    std::fprintf(stderr, "%zu probes, %d tests without a unique pair\n", probes.size(), failures);
    return failures == 0 ? 0 : 1;
}
