/*
 * Tests `Undistorter`, which resamples images from a distorted source camera into an ideal target
 * camera chosen from the parameters. A checkerboard on the plane z = 1 is rendered through a
 * camera with strong radial distortion, and after undistortion its edges must lie straight on the
 * rows and columns the ideal camera predicts. Further tests cover three channels and strided
 * input, refusal of other sizes and types, a warning when a later frame's camera differs, zero
 * output where no source pixel exists, and how the target camera is derived from width, focal
 * length and options.
 */
#include "cameras/undistorter.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <Eigen/QR>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "cameras/camera.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Camera;
using tracker::Undistorter;

constexpr int kUndistortWidth = 640;
constexpr int kUndistortHeight = 480;
constexpr double kUndistortFocal = 300;
constexpr double kSquare = 0.15; // checker square side on the plane z = 1

odometry::Parameters rectifying() {
    odometry::Parameters p;
    // Only `useRectification` is turned on, which `build` needs in order to return an undistorter
    // at all.
    p.tracker.useRectification = true;
    return p;
}

// Distortion model 2 with coefficients -0.3 and 0.08; the principal point is the exact centre of a
// 640x480 image, and the focal length can be varied to make a second, slightly different camera.
std::shared_ptr<const Camera> distortedCamera(double focal = kUndistortFocal) {
    api::CameraModelParameters c;
    c.fx = c.fy = focal;
    c.cx = 319.5;
    c.cy = 239.5;
    c.model = 2;
    c.distortionCoefficients = {-0.3, 0.08, 0, 0, 0, 0, 0, 0};
    return Camera::build(c, kUndistortWidth, kUndistortHeight);
}

int checker(double x, double y) {
    const long i = static_cast<long>(std::floor(x / kSquare)) + static_cast<long>(std::floor(y / kSquare));
    return (i & 1) ? 215 : 40;
}

// What `camera` sees of a checkerboard on the plane z = 1, 3x3 samples per pixel so that edges
// fall between grey levels.
std::unique_ptr<util::Bitmap> renderCheckerboard(const Camera &camera) {
    auto bitmap = util::Bitmap::create(kUndistortWidth, kUndistortHeight, 1, util::Bitmap::DataType::UINT8);
    cv::Mat &m = bitmap->getMat();
    for (int v = 0; v < kUndistortHeight; ++v) {
        for (int u = 0; u < kUndistortWidth; ++u) {
            int sum = 0;
            for (int i = 0; i < 9; ++i) {
                // Samples sit at -1/3, 0 and +1/3 pixel in each direction around the pixel centre.
                const Eigen::Vector2d sample(u + (i % 3 - 1) / 3.0, v + (i / 3 - 1) / 3.0);
                Eigen::Vector3d ray;
                const bool ok = camera.pixelToRay(sample, ray) && ray.z() > 0;
                // Samples that do not map to a forward ray count as mid-grey 128.
                sum += ok ? checker(ray.x() / ray.z(), ray.y() / ray.z()) : 128;
            }
            // Adding 4 before dividing by 9 rounds to the nearest grey level.
            m.at<uchar>(v, u) = static_cast<uchar>((sum + 4) / 9);
        }
    }
    return bitmap;
}

// Sub-pixel row where column u crosses grey level 128 between rows v0 and v1; NaN when none.
double crossingRow(const cv::Mat &m, int u, int v0, int v1) {
    for (int v = v0; v < v1; ++v) {
        // 127.5 is never an 8-bit value, so neither side is ever exactly zero; for example, 155
        // over 55 gives a = 27.5 and b = -72.5, hence a crossing at v + 27.5 / 100 = v + 0.275.
        const double a = m.at<uchar>(v, u) - 127.5, b = m.at<uchar>(v + 1, u) - 127.5;
        if ((a < 0) != (b < 0)) return v + a / (a - b);
    }
    return std::nan("");
}

// Largest distance of the crossings from their least-squares line v = a + b u.
double lineResidual(const std::vector<double> &us, const std::vector<double> &vs) {
    Eigen::MatrixXd A(us.size(), 2);
    Eigen::VectorXd y(us.size());
    for (size_t i = 0; i < us.size(); ++i) {
        A(i, 0) = 1;
        A(i, 1) = us[i];
        y[i] = vs[i];
    }
    const Eigen::Vector2d line = A.colPivHouseholderQr().solve(y);
    // Uses a column-pivoted QR least-squares fit and returns the largest vertical residual in
    // rows, not the perpendicular distance.
    return (A * line - y).cwiseAbs().maxCoeff();
}

TEST(Undistorter, DistortedCheckerboardComesOutStraight) {
    const auto source = distortedCamera();
    const auto input = renderCheckerboard(*source);
    const odometry::Parameters parameters = rectifying();
    auto undistorter = Undistorter::build(kUndistortWidth, kUndistortHeight, kUndistortFocal, parameters);
    ASSERT_TRUE(undistorter);
    const Undistorter::Result result = undistorter->undistort(*input, source);
    // The result carries the undistorter's own target camera, the same object `getTargetCamera`
    // returns.
    ASSERT_EQ(result.camera.get(), undistorter->getTargetCamera());
    const cv::Mat &out = result.bitmap->getMat();
    ASSERT_EQ(out.cols, kUndistortWidth);
    ASSERT_EQ(out.rows, kUndistortHeight);

    // The horizontal edge at y = 2 squares lies on row cy + f * 0.3 of the ideal camera; the
    // same edge bows by many pixels in the input.
    const double edgeRow = 240 + kUndistortFocal * 2 * kSquare;
    std::vector<double> us, outRows, inRows;
    for (int u = 30; u < kUndistortWidth - 30; ++u) {
        const double x = (u - 320) / kUndistortFocal;
        // The distance in output pixels from column u to the nearest vertical edge; for example, u
        // = 350 gives x = 0.1, 0.333 of a square, hence 0.333 * 0.15 * 300 = 15 px.
        const double toVertical = std::abs(x / kSquare - std::round(x / kSquare)) * kSquare * kUndistortFocal;
        if (toVertical < 3) continue; // crossings are ambiguous at vertical edges
        const double row = crossingRow(out, u, static_cast<int>(edgeRow) - 10, static_cast<int>(edgeRow) + 10);
        ASSERT_FALSE(std::isnan(row)) << u;
        EXPECT_NEAR(row, edgeRow, 0.3) << u;
        Eigen::Vector2d distorted;
        // The same board point projected through the distorted camera locates the edge in the
        // input; the row search there spans only ±5 rows around it.
        ASSERT_TRUE(source->rayToPixel(Eigen::Vector3d(x, 2 * kSquare, 1), distorted));
        const double inRow = crossingRow(input->getMat(), static_cast<int>(std::round(distorted.x())),
            static_cast<int>(distorted.y()) - 5, static_cast<int>(distorted.y()) + 5);
        if (std::isnan(inRow)) continue;
        us.push_back(u);
        outRows.push_back(row);
        inRows.push_back(inRow);
    }
    // More than 300 columns must contribute. The output edge must be straight to 0.3 rows, and the
    // input edge must bow by more than 5.
    ASSERT_GT(us.size(), 300u);
    EXPECT_LT(lineResidual(us, outRows), 0.3);
    EXPECT_GT(lineResidual(us, inRows), 5.0);

    // A vertical edge too: x = -1 square maps to column cx - f * 0.15.
    const double edgeColumn = 320 - kUndistortFocal * kSquare;
    // Transposing turns columns into rows, so `crossingRow` can scan along a column of the output.
    cv::Mat transposed = out.t();
    for (int v = 60; v < kUndistortHeight - 60; ++v) {
        const double y = (v - 240) / kUndistortFocal;
        if (std::abs(y / kSquare - std::round(y / kSquare)) * kSquare * kUndistortFocal < 3) continue;
        const double column = crossingRow(transposed, v, static_cast<int>(edgeColumn) - 10,
            static_cast<int>(edgeColumn) + 10);
        EXPECT_NEAR(column, edgeColumn, 0.3) << v;
    }
}

TEST(Undistorter, OtherChannelCountsAndStridesAreHandledOtherSizesRefused) {
    const auto source = distortedCamera();
    const auto grey = renderCheckerboard(*source);
    const odometry::Parameters parameters = rectifying();
    auto undistorter = Undistorter::build(kUndistortWidth, kUndistortHeight, kUndistortFocal, parameters);
    const cv::Mat greyOut = undistorter->undistort(*grey, source).bitmap->getMat().clone();

    // Three channels: every channel is the grey result.
    auto colour = util::Bitmap::create(kUndistortWidth, kUndistortHeight, 3, util::Bitmap::DataType::UINT8);
    // Three identical planes, so each output channel can be compared with the grey result.
    cv::merge(std::vector<cv::Mat>(3, grey->getMat()), colour->getMat());
    const auto colourOut = undistorter->undistort(*colour, source).bitmap;
    ASSERT_EQ(colourOut->getMat().channels(), 3);
    std::vector<cv::Mat> planes;
    cv::split(colourOut->getMat(), planes);
    for (const cv::Mat &plane : planes) EXPECT_EQ(cv::norm(plane, greyOut, cv::NORM_INF), 0);

    // A bitmap over a strided buffer reads its rows correctly.
    cv::Mat padded(kUndistortHeight, kUndistortWidth + 17, CV_8UC1, cv::Scalar(255));
    grey->getMat().copyTo(padded(cv::Rect(0, 0, kUndistortWidth, kUndistortHeight)));
    cv::Mat view = padded(cv::Rect(0, 0, kUndistortWidth, kUndistortHeight));
    auto strided = util::Bitmap::createReference(view);
    EXPECT_EQ(cv::norm(undistorter->undistort(*strided, source).bitmap->getMat(), greyOut,
                  cv::NORM_INF), 0);

    auto smaller = util::Bitmap::createFilled(kUndistortWidth / 2, kUndistortHeight / 2, 1, util::Bitmap::DataType::UINT8);
    // Half-size input is refused, and so is 16-bit input; neither refusal spoils later calls.
    EXPECT_THROW(undistorter->undistort(*smaller, source), std::invalid_argument);
    auto wide = util::Bitmap::create(kUndistortWidth, kUndistortHeight, 1, util::Bitmap::DataType::UINT16);
    EXPECT_THROW(undistorter->undistort(*wide, source), std::invalid_argument);
    // Still usable afterwards.
    EXPECT_EQ(cv::norm(undistorter->undistort(*grey, source).bitmap->getMat(), greyOut, cv::NORM_INF), 0);
}

TEST(Undistorter, LaterCameraWithOtherFocalLengthWarnsAndIsIgnored) {
    const auto source = distortedCamera();
    const auto grey = renderCheckerboard(*source);
    const odometry::Parameters parameters = rectifying();
    auto undistorter = Undistorter::build(kUndistortWidth, kUndistortHeight, kUndistortFocal, parameters);
    const cv::Mat first = undistorter->undistort(*grey, source).bitmap->getMat().clone();
    testing::internal::CaptureStderr();
    // A source whose focal length differs by 0.5 prints one warning line with the difference and
    // is otherwise ignored: the output is byte-identical to the first.
    const auto second = undistorter->undistort(*grey, distortedCamera(kUndistortFocal + 0.5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: Per-frame camera parameters ignored in undistortion (diff 0.5)\n");
    EXPECT_EQ(cv::norm(second.bitmap->getMat(), first, cv::NORM_INF), 0);
}

TEST(Undistorter, OutputPixelsWithoutSourceAreZero) {
    // A target much wider than the source sees outside it at its borders.
    api::CameraModelParameters wide;
    wide.fx = wide.fy = 100;
    wide.cx = 319.5;
    wide.cy = 239.5;
    const odometry::Parameters parameters = rectifying();
    auto undistorter = Undistorter::buildForCamera(Camera::build(wide, kUndistortWidth, kUndistortHeight), parameters);
    ASSERT_TRUE(undistorter);
    const auto source = distortedCamera();
    auto white = util::Bitmap::create(kUndistortWidth, kUndistortHeight, 1, util::Bitmap::DataType::UINT8);
    white->getMat().setTo(255);
    const cv::Mat out = undistorter->undistort(*white, source).bitmap->getMat();
    // The corner has no source pixel and is zero, while the centre keeps the white input.
    EXPECT_EQ(out.at<uchar>(0, 0), 0);
    EXPECT_EQ(out.at<uchar>(240, 320), 255);
}

TEST(Undistorter, BuildTargetCameras) {
    odometry::Parameters p;
    // Default parameters and input-rectified alone both give no undistorter. With both flags on,
    // `build` throws, and `buildForCamera` returns nothing.
    EXPECT_FALSE(Undistorter::build(1280, 720, 500, p));
    p.tracker.inputRectified = true;
    EXPECT_FALSE(Undistorter::build(1280, 720, 500, p));
    p.tracker.useRectification = true;
    EXPECT_THROW(Undistorter::build(1280, 720, 500, p), std::invalid_argument);
    EXPECT_FALSE(Undistorter::buildForCamera(distortedCamera(), p));

    struct Case {
        int rectifiedWidth;
        bool cylindrical;
        int width, height, model;
        double f, cx, cy;
    };
    // A rectified width of 640 from 1280x720 halves everything: 640x360, f 250, principal point
    // (320, 180). Width 0 keeps the input size with the principal point at the centre. The
    // cylindrical option switches the target to model 3.
    for (const Case &c : {Case{640, false, 640, 360, 0, 250, 320, 180},
             Case{0, false, 1280, 720, 0, 500, 640, 360}, Case{0, true, 1280, 720, 3, 500, 640, 360}}) {
        odometry::Parameters q = rectifying();
        q.tracker.rectifiedWidth = c.rectifiedWidth;
        q.tracker.rectifiedCylindrical = c.cylindrical;
        auto undistorter = Undistorter::build(1280, 720, 500, q);
        ASSERT_TRUE(undistorter);
        const Camera *camera = undistorter->getTargetCamera();
        int w = 0, h = 0;
        camera->getImageSize(w, h);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        const api::CameraModelParameters t = camera->getParameters();
        EXPECT_EQ(t.model, c.model);
        EXPECT_DOUBLE_EQ(t.fx, c.f);
        EXPECT_DOUBLE_EQ(t.fy, c.f);
        EXPECT_DOUBLE_EQ(t.cx, c.cx);
        EXPECT_DOUBLE_EQ(t.cy, c.cy);
    }
}

} // namespace
