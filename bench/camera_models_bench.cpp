// Projection and unprojection cost of every camera model over 10 000 points, beside OpenCV's
// cv::projectPoints / cv::undistortPoints (and their fisheye forms) on the same points.
// Run with --benchmark_repetitions=N to get medians; "per_point" is seconds per point.

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "cameras/camera.hpp"

namespace {

// Each benchmark loop runs over this many points, and perPoint divides the measured time by it.
constexpr int kPoints = 10000;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

api::CameraModelParameters params(int model, double f, std::vector<double> k, float fov = 180) {
    api::CameraModelParameters p;
    p.fx = f;
    // fy is set 1% above fx, so f = 400 gives fx = 400 and fy = 404.
    p.fy = f * 1.01;
    p.cx = 321;
    p.cy = 239;
    p.model = model;
    p.distortionCoefficients = std::move(k);
    p.fieldOfView = fov;
    return p;
}

struct ModelCase {
    const char *name;
    api::CameraModelParameters parameters;
};

// Built once on first call and returned by reference, so the registered benchmarks can keep
// referring to these entries.
const std::vector<ModelCase> &cases() {
    static const std::vector<ModelCase> all = {
        {"pinhole", params(0, 400, {})},
        {"pinhole_radial", params(0, 400, {-0.28, 0.07, -0.005})},
        {"brown_conrady", params(2, 420, {-0.3, 0.1, 0.001, -0.0005, 0.0, 0.02, 0.0, 0.0})},
        {"fisheye", params(1, 280, {0.02, -0.005, 0.001, -0.0001}, 170)},
        {"full_kannala_brandt",
            params(1, 280,
                {0.02, -0.005, 0.001, -0.0001, 0.01, 0.002, 0.0, 0.005, 0.001, 0.0, 0.5, 0.3, 0.1,
                    0.2, 0.4, -0.2, 0.1, 0.1},
                170)},
        {"cylindrical", params(3, 200, {}, 120)},
        {"omnidirectional", params(4, 350, {-0.1, 0.02, 0.5, 0.8, 0.001, -0.001}, 200)},
    };
    return all;
}

// Valid pixels spread over the image, and the camera-frame points they see at random depths.
struct Sample {
    std::vector<Eigen::Vector2d> pixels;
    std::vector<Eigen::Vector3d> points;
};

Sample makeSample(const tracker::Camera &camera) {
    Sample s;
    // The fixed seed gives the same points each time a case is sampled, so project, unproject and
    // the OpenCV benchmarks for one case all see identical data.
    std::mt19937 rng(3);
    // Pixels are drawn over [0, 639] x [0, 479] and depths over [0.5, 20].
    std::uniform_real_distribution<double> u(0, kWidth - 1), v(0, kHeight - 1), depth(0.5, 20);
    // Rejected pixels are redrawn until kPoints are accepted, so the loop only ends if the camera
    // accepts some share of the image.
    while (static_cast<int>(s.pixels.size()) < kPoints) {
        const Eigen::Vector2d pixel(u(rng), v(rng));
        Eigen::Vector3d ray;
        if (!camera.isValidPixel(pixel) || !camera.pixelToRay(pixel, ray)) continue;
        s.pixels.push_back(pixel);
        // The ray is scaled by a random depth, so each point lies along the ray of the pixel
        // stored beside it.
        s.points.push_back(depth(rng) * ray);
    }
    return s;
}

void perPoint(benchmark::State &state) {
    // With 10 000 points per iteration, 50 iterations report 500 000 items.
    state.SetItemsProcessed(state.iterations() * kPoints);
    // kIsIterationInvariantRate multiplies by the iteration count and divides by time, and kInvert
    // turns that into seconds per point: 2 ms per iteration gives 2e-7 s.
    state.counters["per_point"] = benchmark::Counter(static_cast<double>(kPoints),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void project(benchmark::State &state, const ModelCase &c) {
    const auto camera = tracker::Camera::build(c.parameters, kWidth, kHeight);
    const Sample s = makeSample(*camera);
    std::vector<Eigen::Vector2d> out(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) camera->rayToPixel(s.points[i], out[i]);
        benchmark::DoNotOptimize(out.data());
        // Together with DoNotOptimize, this stops the compiler dropping the writes into out as
        // unused.
        benchmark::ClobberMemory();
    }
    perPoint(state);
}

void unproject(benchmark::State &state, const ModelCase &c) {
    const auto camera = tracker::Camera::build(c.parameters, kWidth, kHeight);
    const Sample s = makeSample(*camera);
    std::vector<Eigen::Vector3d> out(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) camera->pixelToRay(s.pixels[i], out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perPoint(state);
}

// The same points and intrinsics in OpenCV's form.
struct OpenCVInput {
    cv::Mat K;
    cv::Mat distortion;
    std::vector<cv::Point3d> points;
    std::vector<cv::Point2d> pixels;
};

OpenCVInput openCVInput(const ModelCase &c, std::vector<double> distortion) {
    const auto camera = tracker::Camera::build(c.parameters, kWidth, kHeight);
    const Sample s = makeSample(*camera);
    OpenCVInput in;
    const auto &p = c.parameters;
    // Zero skew; the camera matrix uses the case's own fx, fy, cx and cy.
    in.K = (cv::Mat_<double>(3, 3) << p.fx, 0, p.cx, 0, p.fy, p.cy, 0, 0, 1);
    // The copied vector becomes a single-row, single-channel matrix, the coefficient layout the
    // OpenCV calls receive here.
    in.distortion = cv::Mat(distortion, true).reshape(1, 1);
    for (int i = 0; i < kPoints; ++i) {
        in.points.emplace_back(s.points[i].x(), s.points[i].y(), s.points[i].z());
        in.pixels.emplace_back(s.pixels[i].x(), s.pixels[i].y());
    }
    return in;
}

std::vector<double> openCVCoefficients(const ModelCase &c) {
    const auto &k = c.parameters.distortionCoefficients;
    // Three stored coefficients become OpenCV's k1, k2, p1, p2, k3 with zero tangential terms:
    // {-0.28, 0.07, 0, 0, -0.005}.
    if (std::string(c.name) == "pinhole_radial") return {k[0], k[1], 0, 0, k[2]};
    return k; // Brown-Conrady and fisheye share OpenCV's order
}

void openCVProject(benchmark::State &state, const ModelCase &c) {
    const OpenCVInput in = openCVInput(c, openCVCoefficients(c));
    // Among the cases registered for OpenCV, only fisheye has model 1, so it alone takes the
    // cv::fisheye calls.
    const bool fisheye = c.parameters.model == 1;
    // Zero rotation and translation project the points as given in the camera frame.
    const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
    std::vector<cv::Point2d> out;
    for (auto _ : state) {
        if (fisheye) {
            cv::fisheye::projectPoints(in.points, out, zero, zero, in.K, in.distortion);
        } else {
            cv::projectPoints(in.points, zero, zero, in.K, in.distortion, out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    perPoint(state);
}

void openCVUndistort(benchmark::State &state, const ModelCase &c) {
    const OpenCVInput in = openCVInput(c, openCVCoefficients(c));
    const bool fisheye = c.parameters.model == 1;
    std::vector<cv::Point2d> out;
    for (auto _ : state) {
        if (fisheye) {
            cv::fisheye::undistortPoints(in.pixels, out, in.K, in.distortion);
        } else {
            cv::undistortPoints(in.pixels, out, in.K, in.distortion);
        }
        benchmark::DoNotOptimize(out.data());
    }
    perPoint(state);
}

// Runs during static initialisation, so every benchmark is registered before BENCHMARK_MAIN's main
// parses the command line.
const int registered = [] {
    for (const ModelCase &c : cases()) {
        benchmark::RegisterBenchmark((std::string("project/") + c.name).c_str(), project, c);
        benchmark::RegisterBenchmark((std::string("unproject/") + c.name).c_str(), unproject, c);
        const std::string name = c.name;
        // OpenCV comparisons are registered only for the three cases whose coefficients
        // openCVCoefficients passes on.
        if (name == "pinhole_radial" || name == "brown_conrady" || name == "fisheye") {
            benchmark::RegisterBenchmark(("opencv_project/" + name).c_str(), openCVProject, c);
            benchmark::RegisterBenchmark(("opencv_undistort/" + name).c_str(), openCVUndistort, c);
        }
    }
    // The value is never read; it exists so that the registering lambda runs.
    return 0;
}();

} // namespace

BENCHMARK_MAIN();
