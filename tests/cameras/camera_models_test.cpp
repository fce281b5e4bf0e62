/*
 * Checks every camera model Camera::build makes from calibration parameters, models 0 to 4,
 * against one table of cases. Each test gets a freshly built camera from SetUp, optionally with a
 * fixed extra rotation. The tests sweep a pixel grid over the whole image, borders included: pixel
 * to unit ray and back, analytic Jacobian against central differences, no heap allocation in
 * projection or unprojection, the reported parameters, validity at the border and beyond the field
 * of view, and refusal of non-finite input. Stand-alone tests cover calibrations refused at build
 * with their messages, zero padding of short fisheye lists, fold-over under strong distortion, and
 * single projections compared with OpenCV's projectPoints or the formula written out.
 */
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>

#include "cameras/camera.hpp"
#include "support/allocation_counter.hpp"

namespace {

using tracker::Camera;

// Fills CameraModelParameters; the field of view defaults to 180 degrees when a case does not
// limit it.
api::CameraModelParameters params(int model, double fx, double fy, double cx, double cy,
    std::vector<double> coefficients = {}, float fov = 180) {
    api::CameraModelParameters p;
    p.fx = fx;
    p.fy = fy;
    p.cx = cx;
    p.cy = cy;
    p.model = model;
    p.distortionCoefficients = std::move(coefficients);
    p.fieldOfView = fov;
    return p;
}

// Rotation about X, then Y, then Z (the angle-axis product applied right to left to a vector);
// used both for the fixture's extra rotation and for the tilt the factory must refuse.
Eigen::Matrix3d rotationXYZ(double x, double y, double z) {
    return (Eigen::AngleAxisd(x, Eigen::Vector3d::UnitX()) *
            Eigen::AngleAxisd(y, Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(z, Eigen::Vector3d::UnitZ()))
        .toRotationMatrix();
}

// One model under test. reportedModel can differ from the model passed in: an 8-coefficient list
// with model 0 is reported as model 2. A beyond value containing NaN means that check is skipped
// for this case.
struct ModelCase {
    std::string name;
    api::CameraModelParameters parameters;
    bool rotated;
    int reportedModel;
    // Must not project / must not unproject: just outside the field of view.
    Eigen::Vector3d beyondRay;
    Eigen::Vector2d beyondPixel;
};

// GoogleTest calls this to print a parameter, so a failure names the case instead of dumping its
// bytes.
void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.name; }

constexpr int kWidth = 640;
constexpr int kHeight = 480;

std::vector<ModelCase> modelCases() {
    // NaN markers for "no such input": the validity test checks allFinite() before using beyondRay
    // or beyondPixel.
    const Eigen::Vector3d none(NAN, NAN, NAN);
    const Eigen::Vector2d nowhere(NAN, NAN);
    // A unit direction at `degrees` from the optical axis: (0.6, 0.8) has length 1, so the
    // vector's norm is sin² + cos² = 1. For example, atAngle(76) lies 1 degree past half of the
    // fisheye's 150-degree field.
    auto atAngle = [](double degrees) {
        const double a = degrees * M_PI / 180;
        return Eigen::Vector3d(std::sin(a) * 0.6, std::sin(a) * 0.8, std::cos(a));
    };
    // How the beyond inputs lie outside: (1, 1, 0) lies in the pinhole's z = 0 plane; 51 degrees
    // is past half of 100; 101 degrees is past half of 200. The cylindrical pixel is 0.01 rad of
    // azimuth past half of 120 degrees (π/3) times fx = 200, and the rotated cylindrical case uses
    // the mirrored pixel on the left.
    return {
        {"pinhole", params(0, 400, 410, 320.5, 239.5), false, 0, Eigen::Vector3d(1, 1, 0), nowhere},
        {"pinhole_radial", params(0, 400, 410, 320, 240, {-0.28, 0.07, -0.005}), false, 0,
            Eigen::Vector3d(0.2, 0, -1), nowhere},
        {"pinhole_rotated", params(0, 400, 400, 320, 240, {-0.2, 0.03, 0.0}), true, 0, none, nowhere},
        {"brown_conrady", params(2, 420, 415, 318, 244, {-0.3, 0.1, 0.001, -0.0005, 0.0, 0.02, 0.0, 0.0}, 100),
            false, 2, atAngle(51), Eigen::Vector2d(0, 0)},
        {"brown_conrady_as_model_0", params(0, 420, 415, 318, 244, {-0.3, 0.1, 0.001, -0.0005, 0.0, 0.02, 0.0, 0.0}),
            false, 2, Eigen::Vector3d(0, 0, -1), nowhere},
        {"fisheye", params(1, 280, 282, 321, 239, {0.02, -0.005, 0.001, -0.0001}, 150), false, 1,
            atAngle(76), Eigen::Vector2d(0, 0)},
        {"fisheye_undistorted", params(1, 280, 280, 320, 240, {}, 150), false, 1, atAngle(76),
            Eigen::Vector2d(0, 0)},
        {"full_kannala_brandt",
            params(1, 280, 282, 321, 239,
                {0.02, -0.005, 0.001, -0.0001, 0.01, 0.002, 0.0, 0.005, 0.001, 0.0, 0.5, 0.3, 0.1, 0.2,
                    0.4, -0.2, 0.1, 0.1},
                150),
            false, 1, atAngle(76), Eigen::Vector2d(0, 0)},
        {"cylindrical", params(3, 200, 210, 320, 240, {}, 120), false, 3, none,
            Eigen::Vector2d(320 + 200 * (M_PI / 3 + 0.01), 240)},
        {"cylindrical_rotated", params(3, 200, 210, 320, 240, {}, 120), true, 3, none,
            Eigen::Vector2d(320 - 200 * (M_PI / 3 + 0.01), 240)},
        {"omnidirectional", params(4, 350, 345, 322, 238, {-0.1, 0.02, 0.5, 0.8, 0.001, -0.001}, 200),
            false, 4, atAngle(101), nowhere},
    };
}

class CameraModelTest : public ::testing::TestWithParam<ModelCase> {
protected:
    void SetUp() override {
        const ModelCase &c = GetParam();
        // The same fixed rotation is compared in ReportsItsModel, so it is stored in the fixture
        // and not only passed to build.
        rotation = rotationXYZ(0.1, -0.2, 0.05);
        // A null rotation builds the camera with no extra rotation.
        camera = Camera::build(c.parameters, kWidth, kHeight, c.rotated ? &rotation : nullptr);
    }

    // Pixels of a grid over the image, its borders included.
    static std::vector<Eigen::Vector2d> gridPixels() {
        std::vector<Eigen::Vector2d> pixels;
        // Steps of (height - 1) / 24 and (width - 1) / 32, so the rows 0 and 479 and the columns 0
        // and 639 are the intended end points of the sweep.
        for (double y = 0; y <= kHeight - 1; y += (kHeight - 1) / 24.0)
            for (double x = 0; x <= kWidth - 1; x += (kWidth - 1) / 32.0) pixels.emplace_back(x, y);
        return pixels;
    }

    Eigen::Matrix3d rotation;
    std::unique_ptr<Camera> camera;
};

TEST_P(CameraModelTest, PixelRayPixelRoundTrip) {
    int valid = 0;
    for (const Eigen::Vector2d &pixel : gridPixels()) {
        Eigen::Vector3d ray;
        // Pixels outside the image or without a ray (outside the field of view or past a
        // distortion fold) are skipped, not failed.
        if (!camera->isValidPixel(pixel) || !camera->pixelToRay(pixel, ray)) continue;
        ++valid;
        ASSERT_NEAR(ray.norm(), 1.0, 1e-12) << pixel.transpose();
        Eigen::Vector2d back;
        // Scaling the ray by 3.7 checks that projection depends only on direction, not on
        // distance.
        ASSERT_TRUE(camera->rayToPixel(3.7 * ray, back)) << pixel.transpose();
        EXPECT_LT((back - pixel).norm(), 1e-6) << "pixel " << pixel.transpose();
    }
    // Every case keeps most of the image inside its field of view.
    EXPECT_GT(valid, 25 * 33 / 2);
}

TEST_P(CameraModelTest, JacobianMatchesCentralDifferences) {
    // A fixed seed makes the random depths, and so any failure, repeat on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> depth(0.5, 5);
    int checked = 0;
    for (const Eigen::Vector2d &pixel : gridPixels()) {
        Eigen::Vector3d ray;
        if (!camera->isValidPixel(pixel) || !camera->pixelToRay(pixel, ray)) continue;
        const Eigen::Vector3d point = depth(rng) * ray;
        Eigen::Vector2d projected;
        Camera::Jacobian J;
        ASSERT_TRUE(camera->rayToPixel(point, projected, &J));
        Camera::Jacobian numeric;
        // The step is relative to the point's distance, so points 0.5 m and 5 m away are perturbed
        // by the same fraction.
        const double h = 1e-6 * point.norm();
        for (int k = 0; k < 3; ++k) {
            Eigen::Vector3d plus = point, minus = point;
            plus(k) += h;
            minus(k) -= h;
            Eigen::Vector2d a, b;
            ASSERT_TRUE(camera->rayToPixel(plus, a) && camera->rayToPixel(minus, b));
            numeric.col(k) = (a - b) / (2 * h);
        }
        // The error is divided by the largest entry of J, but by no less than 1, so large Jacobian
        // entries are compared relatively and small ones absolutely.
        const double scale = std::max(1.0, J.cwiseAbs().maxCoeff());
        EXPECT_LT((J - numeric).cwiseAbs().maxCoeff() / scale, 1e-6)
            << "pixel " << pixel.transpose() << "\nanalytic\n" << J << "\nnumeric\n" << numeric;
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

TEST_P(CameraModelTest, ProjectionAndUnprojectionDoNotAllocate) {
    const std::vector<Eigen::Vector2d> pixels = gridPixels();
    // test_support's counter is read before and after the loop; every call in between, on valid
    // and invalid pixels alike, must leave it unchanged.
    const std::size_t before = test_support::allocationCount();
    double sum = 0;
    for (const Eigen::Vector2d &pixel : pixels) {
        Eigen::Vector3d ray = Eigen::Vector3d::UnitZ();
        Eigen::Vector2d back = Eigen::Vector2d::Zero();
        Camera::Jacobian J = Camera::Jacobian::Zero();
        Eigen::Vector2d normalized = Eigen::Vector2d::Zero();
        camera->pixelToRay(pixel, ray);
        camera->isValidPixel(pixel);
        camera->rayToPixel(ray, back, &J);
        camera->pixelToNormalized(pixel, normalized);
        // Using every output in a sum, stored below in a volatile, stops the calls from being
        // optimised away.
        sum += back.x() + J(0, 0) + normalized.x();
    }
    EXPECT_EQ(test_support::allocationCount(), before);
    volatile double sink = sum; // keeps the loop
    (void)sink;
}

TEST_P(CameraModelTest, ReportsItsModel) {
    const ModelCase &c = GetParam();
    const api::CameraModelParameters p = camera->getParameters();
    EXPECT_EQ(p.model, c.reportedModel);
    EXPECT_EQ(p.fx, c.parameters.fx);
    EXPECT_EQ(p.fy, c.parameters.fy);
    EXPECT_EQ(p.cx, c.parameters.cx);
    EXPECT_EQ(p.cy, c.parameters.cy);
    // Every case is expected to report 180 degrees, including those built with 100, 150 or 200.
    EXPECT_EQ(p.fieldOfView, 180.0f);
    if (c.reportedModel == 3) {
        EXPECT_TRUE(p.distortionCoefficients.empty());
    } else if (c.reportedModel == 1 && c.parameters.distortionCoefficients.empty()) {
        EXPECT_EQ(p.distortionCoefficients, std::vector<double>(4, 0.0));
    } else {
        EXPECT_EQ(p.distortionCoefficients, c.parameters.distortionCoefficients);
    }
    // The focal length is expected to be the mean of fx and fy, for example 405 for fx = 400 and
    // fy = 410.
    EXPECT_DOUBLE_EQ(camera->getFocalLength(), (c.parameters.fx + c.parameters.fy) / 2);
    int w = 0, h = 0;
    camera->getImageSize(w, h);
    EXPECT_EQ(w, kWidth);
    EXPECT_EQ(h, kHeight);
    EXPECT_TRUE(camera->getRotation().isApprox(
        c.rotated ? rotation : Eigen::Matrix3d::Identity(), 1e-15));
}

TEST_P(CameraModelTest, ValidityAtTheBorderAndBeyondTheFieldOfView) {
    const ModelCase &c = GetParam();
    const Eigen::Vector2d centre(c.parameters.cx, c.parameters.cy);
    // The principal point lies inside the image for every case, so it must be valid.
    EXPECT_TRUE(camera->isValidPixel(centre));
    // Nearest integers decide: -0.4 rounds to 0, width - 0.5 rounds to width.
    for (const Eigen::Vector2d &outside : {Eigen::Vector2d(-0.6, centre.y()),
             Eigen::Vector2d(kWidth - 0.5, centre.y()), Eigen::Vector2d(centre.x(), -0.5),
             Eigen::Vector2d(centre.x(), kHeight - 0.5)}) {
        EXPECT_FALSE(camera->isValidPixel(outside)) << outside.transpose();
    }
    EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(centre.x(), -0.4)));
    EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(centre.x(), kHeight - 0.51)));
    Eigen::Vector2d pixel;
    if (c.beyondRay.allFinite()) {
        EXPECT_FALSE(camera->rayToPixel(c.beyondRay, pixel));
    }
    Eigen::Vector3d ray;
    if (c.beyondPixel.allFinite()) {
        EXPECT_FALSE(camera->pixelToRay(c.beyondPixel, ray));
        // The beyond pixel must fail either on its own or together with the validity check, so no
        // caller combination reaches a ray.
        EXPECT_FALSE(camera->isValidPixel(c.beyondPixel) && camera->pixelToRay(c.beyondPixel, ray));
    }
}

// Non-finite pixels and points have no ray and no pixel in any model.
TEST_P(CameraModelTest, NonFiniteInputsGiveFalse) {
    const double inf = INFINITY, nan = NAN;
    Eigen::Vector3d ray(7, 7, 7);
    Eigen::Vector2d pixel(7, 7);
    for (const Eigen::Vector2d &p : {Eigen::Vector2d(nan, 240), Eigen::Vector2d(320, nan),
             Eigen::Vector2d(inf, 240), Eigen::Vector2d(-inf, -inf)}) {
        EXPECT_FALSE(camera->pixelToRay(p, ray)) << p.transpose();
        EXPECT_FALSE(camera->isValidPixel(p)) << p.transpose();
    }
    for (const Eigen::Vector3d &P : {Eigen::Vector3d(nan, 0, 1), Eigen::Vector3d(0, 0, nan),
             Eigen::Vector3d(inf, 0, 1), Eigen::Vector3d(0, inf, inf)}) {
        EXPECT_FALSE(camera->rayToPixel(P, pixel)) << P.transpose();
    }
}

// The test names come from ModelCase::name, so each name must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllModels, CameraModelTest, ::testing::ValuesIn(modelCases()),
    [](const ::testing::TestParamInfo<ModelCase> &info) { return info.param.name; });

// Calibrations the models cannot use are refused when the camera is built.
TEST(CameraFactory, RefusesBadCalibrations) {
    const Eigen::Matrix3d tilt = rotationXYZ(0.2, 0, 0);
    struct Refusal {
        api::CameraModelParameters parameters;
        const Eigen::Matrix3d *rotation;
        std::string message;
    };
    // Each entry pairs a calibration with a substring of the expected message. Extra rotations are
    // refused for models 1, 2 and 4, while the rotated pinhole and cylindrical cases in the table
    // are accepted. The singular cases put zero or NaN into fx or fy; the omnidirectional xi is
    // the fourth coefficient.
    const std::vector<Refusal> refusals = {
        {params(5, 400, 400, 320, 240), nullptr, "unrecognized camera model 5"},
        {params(-1, 400, 400, 320, 240), nullptr, "unrecognized camera model -1"},
        {params(0, 400, 400, 320, 240, {0.1}), nullptr, "pinhole camera takes"},
        {params(0, 400, 400, 320, 240, {0.1, 0.2}), nullptr, "pinhole camera takes"},
        {params(0, 400, 400, 320, 240, {0, 0, 0, 0, 0}), nullptr, "pinhole camera takes"},
        {params(2, 400, 400, 320, 240, {0.1, 0.2, 0.3}), nullptr, "exactly 8"},
        {params(2, 400, 400, 320, 240, std::vector<double>(8, 0)), &tilt, "extra rotation"},
        {params(1, 400, 400, 320, 240, {0.1, 0, 0, 0}), &tilt, "extra rotation"},
        {params(1, 400, 400, 320, 240, std::vector<double>(18, 0)), &tilt, "extra rotation"},
        {params(4, 400, 400, 320, 240, {0, 0, 0, 0.5, 0}), nullptr, "exactly 6"},
        {params(4, 400, 400, 320, 240, {0, 0, 0, 0.5, 0, 0, 0}), nullptr, "exactly 6"},
        {params(4, 400, 400, 320, 240, {0, 0, 0, 1.5, 0, 0}), nullptr, "xi must lie in [0, 1]"},
        {params(4, 400, 400, 320, 240, {0, 0, 0, 0.5, 0, 0}), &tilt, "extra rotation"},
        {params(0, 0, 400, 320, 240), nullptr, "camera matrix is singular"},
        {params(3, 400, 0, 320, 240), nullptr, "camera matrix is singular"},
        {params(0, NAN, 400, 320, 240), nullptr, "camera matrix is singular"},
        // A denormal focal length passes the determinant but has no finite inverse.
        {params(1, 300, 4.94e-324, 320, 240, {0.1, 0.01, 0, 0}), nullptr, "no finite inverse"},
        {params(0, 400, 400, 320, 240, {0.1, NAN, 0}), nullptr, "coefficients must be finite"},
        {params(1, 300, 300, 320, 240, {0.1, INFINITY, 0, 0}), nullptr, "coefficients must be finite"},
        {params(2, 400, 400, 320, 240, {0, 0, 0, 0, 0, NAN, 0, 0}), nullptr, "coefficients must be finite"},
        {params(1, 400, 400, 320, 240, {}, 0), nullptr, "field of view"},
    };
    // An accepted calibration is reported through ADD_FAILURE; an exception of another type
    // escapes the catch and fails the test.
    for (const Refusal &r : refusals) {
        try {
            Camera::build(r.parameters, kWidth, kHeight, r.rotation);
            ADD_FAILURE() << "accepted: " << r.message;
        } catch (const std::invalid_argument &e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(r.message));
        }
    }
    // A zero image width is refused as well.
    EXPECT_THROW(Camera::build(params(0, 400, 400, 320, 240), 0, 480), std::invalid_argument);
}

TEST(CameraFactory, AcceptsTheDocumentedCoefficientLists) {
    EXPECT_NO_THROW(Camera::build(params(0, 400, 400, 320, 240, {0}), kWidth, kHeight));
    EXPECT_NO_THROW(Camera::build(params(0, 400, 400, 320, 240, {0, 0, 0}), kWidth, kHeight));
    // The fisheye takes any count: none is undistorted, short lists are padded with zeros.
    for (size_t n : {0, 1, 2, 3, 4, 5}) {
        std::vector<double> k(n, 0.0);
        // The count is streamed so a failure shows which length was refused.
        EXPECT_NO_THROW(Camera::build(params(1, 400, 400, 320, 240, k), kWidth, kHeight)) << n;
    }
}

TEST(CameraFactory, ShortFisheyeListsArePaddedWithZeros) {
    const auto padded =
        Camera::build(params(1, 300, 300, 320, 240, {0.05, -0.01, 0, 0}), kWidth, kHeight);
    // Lists of two and of three coefficients must report the four-coefficient list and project
    // exactly like it, not merely nearly.
    for (std::vector<double> k : {std::vector<double>{0.05, -0.01}, {0.05, -0.01, 0}}) {
        const auto shortList = Camera::build(params(1, 300, 300, 320, 240, k), kWidth, kHeight);
        EXPECT_EQ(shortList->getParameters().distortionCoefficients,
            (std::vector<double>{0.05, -0.01, 0, 0}));
        for (const Eigen::Vector3d &p : {Eigen::Vector3d(0.3, -0.2, 1), Eigen::Vector3d(1, 1, 0.5)}) {
            Eigen::Vector2d a, b;
            ASSERT_TRUE(padded->rayToPixel(p, a));
            ASSERT_TRUE(shortList->rayToPixel(p, b));
            EXPECT_EQ(a, b);
        }
    }
}

TEST(PinholeCamera, EdgeCases) {
    // A rotation within 1e-8 of the identity counts as none.
    Eigen::Matrix3d almost = Eigen::Matrix3d::Identity();
    // 1e-9 is below the 1e-8 tolerance, so getRotation must return the exact identity.
    almost(0, 1) = 1e-9;
    const auto camera = Camera::build(params(0, 400, 400, 320, 240), kWidth, kHeight, &almost);
    EXPECT_EQ(camera->getRotation(), Eigen::Matrix3d::Identity());
    Eigen::Vector2d pixel;
    // A point with z = 0 and a point behind the camera have no pixel.
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0.1, 0, 0), pixel));
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0.1, 0, -1), pixel));
    // A tiny positive z still projects: x = 320 + 400 * 0.0001 / 0.001 = 360.
    EXPECT_TRUE(camera->rayToPixel(Eigen::Vector3d(0.0001, 0, 0.001), pixel));
    EXPECT_NEAR(pixel.x(), 360, 1e-9);
    Eigen::Vector2d normalized;
    ASSERT_TRUE(camera->pixelToNormalized(Eigen::Vector2d(320, 240), normalized));
    EXPECT_EQ(normalized, Eigen::Vector2d::Zero());
}

// Where strong distortion folds over, pixels beyond the fold have no ray: every ray that is
// given must project back onto its pixel.
TEST(CameraFactory, PixelsBeyondTheDistortionFoldGiveNoFalseRays) {
    // With k1 = -1 the distorted radius r(1 - r²) peaks at r = 1/√3, value about 0.385, while the
    // image corner lies at a normalized radius of √(320² + 240²) / 300 = 1.33. Model 4 with xi = 0
    // behaves like the pinhole here.
    const std::vector<api::CameraModelParameters> folded = {
        params(0, 300, 300, 320, 240, {-1, 0, 0}),
        params(2, 300, 300, 320, 240, {-1, 0, 0, 0, 0, 0, 0, 0}),
        params(4, 300, 300, 320, 240, {-1, 0, 0, 0, 0, 0}),
    };
    for (const api::CameraModelParameters &p : folded) {
        SCOPED_TRACE(p.model);
        const auto camera = Camera::build(p, kWidth, kHeight);
        int refused = 0;
        // Every eighth pixel in both directions keeps the sweep small while still reaching the
        // corners' neighbourhood.
        for (int y = 0; y < kHeight; y += 8) {
            for (int x = 0; x < kWidth; x += 8) {
                const Eigen::Vector2d pixel(x, y);
                Eigen::Vector3d ray;
                Eigen::Vector2d back;
                if (!camera->pixelToRay(pixel, ray)) {
                    ++refused;
                    continue;
                }
                ASSERT_TRUE(camera->rayToPixel(ray, back)) << pixel.transpose();
                EXPECT_LT((back - pixel).norm(), 1e-6) << pixel.transpose();
            }
        }
        // The image corners lie beyond the fold (largest distorted radius 0.385).
        EXPECT_GT(refused, 0);
    }
}

// One projection per distorted model against the image library's model of the same kind, or
// the model's formula written out, so that consistent coefficient mix-ups cannot pass.
TEST(CameraModels, ProjectionsMatchReferenceFormulas) {
    // P lies about 23 degrees off the axis, inside every field of view used below.
    const Eigen::Vector3d P(0.31, -0.22, 0.9);
    const cv::Mat cvPoint(1, 1, CV_64FC3, cv::Scalar(P.x(), P.y(), P.z()));
    const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
    // OpenCV projection with identity rotation, zero translation and the camera matrix built from
    // fx, fy, cx, cy; OpenCV orders the coefficients k1, k2, p1, p2, k3, then k4, k5, k6.
    const auto opencv = [&](double fx, double fy, double cx, double cy, std::vector<double> k) {
        const cv::Matx33d K(fx, 0, cx, 0, fy, cy, 0, 0, 1);
        std::vector<cv::Point2d> out;
        cv::projectPoints(cvPoint, zero, zero, K, k, out);
        return Eigen::Vector2d(out[0].x, out[0].y);
    };
    struct Pin {
        const char *name;
        api::CameraModelParameters parameters;
        Eigen::Vector2d expected;
    };
    std::vector<Pin> pins;
    pins.push_back({"pinhole radial k1 k2 k3", params(0, 400, 410, 320, 240, {-0.28, 0.07, -0.005}),
        opencv(400, 410, 320, 240, {-0.28, 0.07, 0, 0, -0.005})});
    const std::vector<double> rational = {-0.3, 0.1, 0.001, -0.0005, 0.01, 0.02, 0.003, 0.004};
    // The 8-coefficient list is passed unchanged, so model 2's order must match OpenCV's rational
    // order exactly.
    pins.push_back({"rational k1 k2 p1 p2 k3 k4 k5 k6", params(2, 420, 415, 318, 244, rational, 160),
        opencv(420, 415, 318, 244, rational)});
    {
        const std::vector<double> k = {0.02, -0.005, 0.001, -0.0001};
        std::vector<cv::Point2d> out;
        // OpenCV's fisheye projection takes the same k1..k4 as model 1, so the two must agree.
        cv::fisheye::projectPoints(cvPoint, out, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0),
            cv::Matx33d(280, 0, 321, 0, 282, 239, 0, 0, 1), k);
        pins.push_back({"equidistant k1..k4", params(1, 280, 282, 321, 239, k, 150),
            Eigen::Vector2d(out[0].x, out[0].y)});
    }
    {
        // k1..k4, l1..l3, m1..m3, i1..i4, j1..j4.
        const std::vector<double> c = {0.02, -0.005, 0.001, -0.0001, 0.01, 0.002, 0.0005, 0.005, 0.001,
            0.0002, 0.5, 0.3, 0.1, 0.2, 0.4, -0.2, 0.1, 0.15};
        const Eigen::Vector3d S = P.normalized();
        // t is the angle from the axis; cs and sn are the cosine and sine of the azimuth.
        const double t = std::acos(S.z()), q = S.head<2>().norm(), cs = S.x() / q, sn = S.y() / q;
        // Radial angle polynomial in odd powers of t with k1..k4.
        const double r = t + c[0] * std::pow(t, 3) + c[1] * std::pow(t, 5) + c[2] * std::pow(t, 7) +
            c[3] * std::pow(t, 9);
        // Radial perturbation: a polynomial in l1..l3 times azimuth terms in i1..i4, where 1 -
        // 2sn² is cos 2φ and 2 cs sn is sin 2φ.
        const double dr = (c[4] * t + c[5] * std::pow(t, 3) + c[6] * std::pow(t, 5)) *
            (c[10] * cs + c[11] * sn + c[12] * (1 - 2 * sn * sn) + c[13] * 2 * cs * sn);
        // Tangential perturbation with m1..m3 and j1..j4, built the same way as the radial one.
        const double dt = (c[7] * t + c[8] * std::pow(t, 3) + c[9] * std::pow(t, 5)) *
            (c[14] * cs + c[15] * sn + c[16] * (1 - 2 * sn * sn) + c[17] * 2 * cs * sn);
        pins.push_back({"generic Kannala-Brandt", params(1, 280, 282, 321, 239, c, 150),
            Eigen::Vector2d(280 * ((r + dr) * cs - dt * sn) + 321, 282 * ((r + dr) * sn + dt * cs) + 239)});
    }
    {
        // k1, k2, skew, xi, p1, p2.
        const double k1 = -0.1, k2 = 0.02, skew = 0.7, xi = 0.8, p1 = 0.001, p2 = -0.002;
        const Eigen::Vector3d S = P.normalized();
        // The unit-sphere point is shifted by xi along the axis and then divided by its new z.
        const double x = S.x() / (S.z() + xi), y = S.y() / (S.z() + xi), r2 = x * x + y * y;
        const double L = 1 + k1 * r2 + k2 * r2 * r2;
        const double xd = x * L + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
        const double yd = y * L + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
        pins.push_back({"omnidirectional", params(4, 350, 345, 322, 238, {k1, k2, skew, xi, p1, p2}, 200),
            Eigen::Vector2d(350 * xd + skew * yd + 322, 345 * yd + 238)});
    }
    for (const Pin &pin : pins) {
        SCOPED_TRACE(pin.name);
        const auto camera = Camera::build(pin.parameters, kWidth, kHeight);
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel(P, pixel));
        // Agreement to 1e-9 pixels leaves no room for a swapped or misplaced coefficient.
        EXPECT_NEAR(pixel.x(), pin.expected.x(), 1e-9);
        EXPECT_NEAR(pixel.y(), pin.expected.y(), 1e-9);
    }
}

TEST(FisheyeCamera, UndistortedIsEquidistant) {
    const auto camera = Camera::build(params(1, 200, 200, 320, 240, {}, 100), kWidth, kHeight);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320, 240), ray));
    EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
    // 100 pixels at fx = 200 is radius 0.5, and with no distortion the angle equals the radius:
    // 0.5 rad.
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(420, 240), ray)); // radius 0.5
    EXPECT_NEAR(std::acos(ray.z()), 0.5, 1e-12);
    // Radius 1.0 lies beyond the maximum angle of 50 degrees: false, ray at the maximum.
    EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(520, 240), ray));
    EXPECT_NEAR(std::acos(ray.z()), 50 * M_PI / 180, 1e-12);
    // On the axis the Jacobian is the limit K2 [1/z 0 0; 0 1/z 0].
    Eigen::Vector2d pixel;
    Camera::Jacobian J;
    // On the axis at z = 2 the limit is fx / z = 200 / 2 = 100 in both diagonal entries.
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0, 0, 2), pixel, &J));
    Camera::Jacobian expected;
    expected << 100, 0, 0, 0, 100, 0;
    EXPECT_TRUE(J.isApprox(expected));
}

TEST(FullKannalaBrandtCamera, ZeroCoefficientsAreEquidistant) {
    const auto camera =
        Camera::build(params(1, 200, 200, 320, 240, std::vector<double>(18, 0.0)), kWidth, kHeight);
    Eigen::Vector2d pixel;
    Camera::Jacobian J;
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0, 0, 1), pixel, &J));
    EXPECT_EQ(pixel, Eigen::Vector2d(320, 240));
    const double t = 0.7;
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(std::sin(t), 0, std::cos(t)), pixel));
    // With all 18 coefficients zero, x = 320 + 200 * 0.7 = 460, the equidistant mapping.
    EXPECT_NEAR(pixel.x(), 320 + 200 * t, 1e-9);
}

TEST(BrownConradyCamera, FieldOfViewLimits) {
    const std::vector<double> k = {-0.1, 0.01, 0, 0, 0, 0, 0, 0};
    const auto wide = Camera::build(params(2, 400, 400, 320, 240, k, 180), kWidth, kHeight);
    Eigen::Vector2d pixel;
    // At 180 degrees even a ray almost along the x axis (about 89.9 degrees off the axis)
    // projects.
    EXPECT_TRUE(wide->rayToPixel(Eigen::Vector3d(1000, 0, 1), pixel));
    const auto narrow = Camera::build(params(2, 400, 400, 320, 240, k, 90), kWidth, kHeight);
    const double a = 50 * M_PI / 180;
    const Eigen::Vector3d at50(std::sin(a), 0, std::cos(a));
    // At 90 degrees the half-field is 45, so the 50-degree ray is refused.
    EXPECT_FALSE(narrow->rayToPixel(at50, pixel));
    ASSERT_TRUE(wide->rayToPixel(at50, pixel));
    Eigen::Vector3d ray;
    // A pixel the wide camera produced must still be refused by the narrow one, so the limit holds
    // in both directions.
    EXPECT_FALSE(narrow->pixelToRay(pixel, ray));
    EXPECT_TRUE(wide->pixelToRay(pixel, ray));
    EXPECT_TRUE(ray.isApprox(at50, 1e-9));
    // Every pixel of the image has a ray with a field of view of 180 degrees.
    for (int y = 0; y < kHeight; y += 479) {
        for (int x = 0; x < kWidth; x += 639) {
            EXPECT_TRUE(wide->pixelToRay(Eigen::Vector2d(x, y), ray));
        }
    }
}

TEST(CylindricalCamera, AzimuthMapping) {
    const auto camera = Camera::build(params(3, 200, 200, 320, 240, {}, 360), kWidth, kHeight);
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(1, 0, 0), pixel));
    // x = cx + fx * azimuth: (1, 0, 0) is at azimuth π/2, so x = 320 + 100π.
    EXPECT_NEAR(pixel.x(), 200 * M_PI / 2 + 320, 1e-9);
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0, 0, -1), pixel));
    // Straight behind is azimuth π, still inside the 360-degree field.
    EXPECT_NEAR(pixel.x(), 200 * M_PI + 320, 1e-9);
    // A ray straight up, along y, has no pixel even with a 360-degree field.
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0, 1, 0), pixel));
    // At exactly half the field of view the pixel still has a ray.
    const auto narrow = Camera::build(params(3, 200, 200, 320, 240, {}, 90), kWidth, kHeight);
    Eigen::Vector3d ray;
    // Half of 90 degrees is π/4, so 320 + 200π/4 is the last accepted column and 1e-6 past it is
    // refused.
    EXPECT_TRUE(narrow->pixelToRay(Eigen::Vector2d(320 + 200 * M_PI / 4, 240), ray));
    EXPECT_FALSE(narrow->pixelToRay(Eigen::Vector2d(320 + 200 * M_PI / 4 + 1e-6, 240), ray));
}

TEST(OmnidirCamera, LimitsAndSkew) {
    const double a = 100 * M_PI / 180;
    const Eigen::Vector3d at100(std::sin(a), 0, std::cos(a));
    Eigen::Vector2d pixel;
    // With xi = 1, 100 degrees fits inside the 110-degree half of 220 degrees but not inside the
    // 90-degree half of 180.
    EXPECT_TRUE(Camera::build(params(4, 300, 300, 320, 240, {0, 0, 0, 1, 0, 0}, 220), kWidth, kHeight)
                    ->rayToPixel(at100, pixel));
    EXPECT_FALSE(Camera::build(params(4, 300, 300, 320, 240, {0, 0, 0, 1, 0, 0}, 180), kWidth, kHeight)
                     ->rayToPixel(at100, pixel));
    // With xi = 0 a field of view beyond 180 degrees reaches S.z + xi <= 0: not projectable.
    EXPECT_FALSE(Camera::build(params(4, 300, 300, 320, 240, {0, 0, 0, 0, 0, 0}, 220), kWidth, kHeight)
                     ->rayToPixel(at100, pixel));
    // With xi = 0 and no distortion it is a pinhole camera; the skew moves x by s * y_d.
    const Eigen::Vector3d point(0.2, 0.3, 1);
    const auto plain = Camera::build(params(4, 300, 300, 320, 240, {0, 0, 0, 0, 0, 0}), kWidth, kHeight);
    const auto skewed = Camera::build(params(4, 300, 300, 320, 240, {0, 0, 5, 0, 0, 0}), kWidth, kHeight);
    Eigen::Vector2d a0, a1;
    ASSERT_TRUE(plain->rayToPixel(point, a0));
    ASSERT_TRUE(skewed->rayToPixel(point, a1));
    // With xi = 0 the point (0.2, 0.3, 1) projects like a pinhole: x = 320 + 300 * 0.2 = 380.
    EXPECT_NEAR(a0.x(), 320 + 300 * 0.2, 1e-9);
    // Skew 5 times y_d = 0.3 moves x by 1.5 pixels.
    EXPECT_NEAR(a1.x() - a0.x(), 5 * 0.3, 1e-9);
    Eigen::Vector3d ray;
    ASSERT_TRUE(plain->pixelToRay(a0, ray));
    EXPECT_TRUE(ray.isApprox(point.normalized(), 1e-9));
    // The skew is kept at index 2 of the reported coefficients.
    EXPECT_EQ(skewed->getParameters().distortionCoefficients[2], 5);
}

} // namespace
