#ifndef MURVEX_TESTS_SUPPORT_TRACK_SCENE_HPP
#define MURVEX_TESTS_SUPPORT_TRACK_SCENE_HPP

// A filter with a walking pose trail and a two-camera frame set, for the track geometry tests
// and benchmarks: observation cameras from the real filter state, noise-free or noisy
// observations of a world point, and state perturbations for finite differences.

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/updates/track_measurement.hpp"
#include "parameters/parameters.hpp"
#include "test_cameras.hpp"

namespace test_support {

// IMU-to-camera transforms: a small rotation and a lever arm, the second camera 10 cm to the
// right of the first.
inline Eigen::Matrix4d firstImuToCamera() {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.05, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
    m.block<3, 1>(0, 3) << 0.05, -0.02, 0.01;
    return m;
}

inline Eigen::Matrix4d secondImuToCamera() {
    Eigen::Matrix4d m = firstImuToCamera();
    m(0, 3) -= 0.1;
    return m;
}

// w, x, y, z of a rotation by `angle` about `axis` (world to IMU, as the filter stores it).
inline Eigen::Vector4d quaternionOf(double angle, const Eigen::Vector3d &axis) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// (f(+step) − f(−step)) / 2 step, where move(s) changes the input by s (cumulatively).
template <class Move, class F>
Eigen::VectorXd centralDifference(Move move, F f, double step) {
    move(step);
    const Eigen::VectorXd plus = f();
    move(-2 * step);
    const Eigen::VectorXd minus = f();
    move(step);
    return (plus - minus) / (2 * step);
}

struct TrackScene {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> filter;
    tracker::FrameSet frames;

    // Trail slots -1 (current pose) .. camPoseCount - 1 walk sideways along x, 8 cm apart,
    // with small turns; the cameras look along +z.
    explicit TrackScene(int statePointCount = 0, double lensOffsetScale = 1.0) {
        parameters.odometry.statePointCount = statePointCount;
        filter = odometry::EKF::build(parameters);
        Eigen::VectorXd state = filter->getStateVector();
        const odometry::EkfStateLayout &layout = filter->getStateLayout();
        for (int slot = -1; slot < parameters.odometry.camPoseCount; ++slot) {
            const double s = slot + 1;
            state.segment<3>(layout.positionIndex(slot)) << -0.08 * s, 0.01 * std::sin(s), 0.02 * std::cos(0.7 * s);
            state.segment<4>(layout.orientationIndex(slot)) =
                quaternionOf(0.02 * s, Eigen::Vector3d(0.3, 1, 0.2));
        }
        filter->setStateVector(state);

        Eigen::Matrix4d first = firstImuToCamera();
        Eigen::Matrix4d second = secondImuToCamera();
        first.block<3, 1>(0, 3) *= lensOffsetScale;
        second.block<3, 1>(0, 3) = first.block<3, 1>(0, 3) + Eigen::Vector3d(-0.1, 0, 0);
        frames.resize(2);
        for (auto &frame : frames.frames) {
            frame->camera = pinholeCamera(640, 480, 400, 320, 240);
            frame->setWidth(640);
            frame->setHeight(480);
        }
        auto config = std::shared_ptr<tracker::FrameSetConfig>(tracker::FrameSetConfig::create());
        frames.config = config;
        tracker::FrameSetConfig::Options options;
        options.cameraOverlapMode = 1;
        config->update(frames, {first, second}, {}, options);
    }

    const odometry::EkfStateLayout &layout() const { return filter->getStateLayout(); }

    std::vector<odometry::ObservationCamera> cameras(const std::vector<odometry::ObservationKey> &keys) const {
        std::vector<odometry::ObservationCamera> out;
        odometry::computeObservationCameras(*filter, frames, keys, out);
        return out;
    }

    // The stacking request of a track over `cameras` at the full state size.
    odometry::TrackMeasurementRequest measurementRequest(const odometry::TriangulationResult &point,
        const std::vector<Eigen::Vector2d> &velocities, const std::vector<odometry::ObservationCamera> &cameras,
        const std::vector<odometry::ObservationKey> &keys) const {
        odometry::TrackMeasurementRequest request;
        request.triangulation = &point;
        request.velocities = &velocities;
        request.cameras = &cameras;
        request.observations = &keys;
        request.stateSize = filter->getStateSize();
        return request;
    }

    // Moves state entry `index` by `step`.
    void perturb(int index, double step) {
        Eigen::VectorXd state = filter->getStateVector();
        state(index) += step;
        filter->setStateVector(state);
    }

    // Turns trail slot `slot` by q <- q (x) (cos(a/2), sin(a/2) e_axis), a tangent direction.
    void turn(int slot, int axis, double angle) {
        Eigen::VectorXd state = filter->getStateVector();
        const int i = layout().orientationIndex(slot);
        const Eigen::Vector4d q = state.segment<4>(i);
        const Eigen::Quaterniond r = Eigen::Quaterniond(q(0), q(1), q(2), q(3)) *
            Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::Unit(axis)));
        state.segment<4>(i) << r.w(), r.x(), r.y(), r.z();
        filter->setStateVector(state);
    }

    // Central difference of f() (a vector) by state entry `index`.
    template <class F>
    Eigen::VectorXd byEntry(int index, F f, double step = 1e-6) {
        return centralDifference([&](double s) { perturb(index, s); }, f, step);
    }

    // Central difference of f() by the tangent turn of trail slot `slot` about `axis`.
    template <class F>
    Eigen::VectorXd byTurn(int slot, int axis, F f, double step = 1e-6) {
        return centralDifference([&](double s) { turn(slot, axis, s); }, f, step);
    }

    // d q / d angle of turn() at angle 0: q (x) (0, e_axis / 2).
    Eigen::Vector4d turnDirection(int slot, int axis) const {
        const Eigen::Vector4d q = filter->getStateVector().segment<4>(layout().orientationIndex(slot));
        const Eigen::Quaterniond d = Eigen::Quaterniond(q(0), q(1), q(2), q(3)) *
            Eigen::Quaterniond(0, 0.5 * (axis == 0), 0.5 * (axis == 1), 0.5 * (axis == 2));
        return Eigen::Vector4d(d.w(), d.x(), d.y(), d.z());
    }
};

// Keys of frames 0 .. frameCount - 1 seen by camera 0, or (stereo) the first-camera keys
// followed by the second-camera keys in the same frame order.
inline std::vector<odometry::ObservationKey> trackKeys(int frameCount, bool stereo) {
    std::vector<odometry::ObservationKey> keys;
    for (int camera = 0; camera < (stereo ? 2 : 1); ++camera) {
        for (int f = 0; f < frameCount; ++f) keys.push_back({f, camera});
    }
    return keys;
}

// Normalised coordinates of `point` in each camera, with Gaussian noise of `noise` (normalised
// units) from `seed`.
inline std::vector<Eigen::Vector2d> observe(const std::vector<odometry::ObservationCamera> &cameras,
    const Eigen::Vector3d &point, double noise = 0, unsigned seed = 1) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0, noise > 0 ? noise : 1);
    std::vector<Eigen::Vector2d> out;
    for (const auto &camera : cameras) {
        const Eigen::Vector3d p = camera.rotation.transpose() * (point - camera.centre);
        Eigen::Vector2d z = p.head<2>() / p.z();
        if (noise > 0) z += noise * Eigen::Vector2d(normal(engine), normal(engine));
        out.push_back(z);
    }
    return out;
}

} // namespace test_support

#endif
