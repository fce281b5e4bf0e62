/*
 * Runs a few Gauss-Newton steps over key-frame poses and reports whether the summed squared
 * residual fell. operator() first numbers the slice's non-fixed key frames densely in the member
 * map free, then fills constraints from every odometry link and loop closure in the map, whether
 * or not its ends lie in the slice. Each iteration builds Jacobians by forward differences through
 * perturbed() and residual(), accumulates JᵀJ and Jᵀr into a dense system of six unknowns per free
 * key frame, and applies the LDLT step back through perturbed(). Both members are rebuilt on every
 * call, so one solver can be reused across maps.
 */
#ifndef MURVEX_TESTS_SLAM_REGISTRATION_POSE_GRAPH_SOLVER_HPP
#define MURVEX_TESTS_SLAM_REGISTRATION_POSE_GRAPH_SOLVER_HPP

#include <map>
#include <vector>

#include <Eigen/Dense>

#include "slam/map/map.hpp"
#include "slam/optimization/map_slice.hpp"

namespace registration_fixtures {

// A small Gauss-Newton pose-graph solver standing in for the map optimiser: the slice's key
// frames (fixed ones held), every odometry link and loop closure between them with unit
// weights, residual [position; 2·vec(q)] of inverse(measured) · inverse(T_B) · T_A.
class PoseGraphSolver {
public:
    // Returns 0 when the final cost is below the starting cost, 1 when it is not (ties included),
    // and 2 as soon as a solved step holds a NaN or infinity; in the last case the poses moved by
    // earlier iterations stay moved.
    int operator()(slam::Map &map, const slam::MapSlice &slice) {
        free.clear();
        for (const auto &item : slice.items) {
            if (item.kind != slam::MapSlice::kKeyFrame) continue;
            // Fixed key frames and non-key-frame items get no index, so their poses are never
            // written and their Jacobian columns are never used.
            if (slice.fixed.contains(item)) continue;
            // The index is the count before insertion, so slice key frames A, B, C map to 0, 1, 2
            // and row 6·index starts each frame's block.
            const int index = static_cast<int>(free.size());
            free[item.id] = index;
        }
        collect(map);
        const double initial = cost(map);
        // A fixed ten iterations with no convergence test; with no free key frame the loop is
        // skipped and the result compares the cost with itself, giving 1.
        for (int iteration = 0; iteration < 10 && !free.empty(); ++iteration) {
            // Per frame the six unknowns are three rotation-vector components followed by three
            // position components, matching how perturbed() reads delta.
            const int n = 6 * static_cast<int>(free.size());
            Eigen::MatrixXd h = Eigen::MatrixXd::Zero(n, n);
            Eigen::VectorXd g = Eigen::VectorXd::Zero(n);
            for (const Constraint &c : constraints) {
                Eigen::Matrix<double, 6, 12> j = Eigen::Matrix<double, 6, 12>::Zero();
                const Eigen::Matrix<double, 6, 1> r0 = residual(map, c);
                const int ids[2] = {c.a, c.b};
                for (int side = 0; side < 2; ++side) {
                    // An end that is not free keeps zero columns and is not differentiated; a
                    // constraint with neither end free adds nothing but still counts in cost().
                    if (!free.count(ids[side])) continue;
                    for (int k = 0; k < 6; ++k) {
                        slam::Pose &pose = map.keyFrame(ids[side]).pose;
                        // The pose is restored after each probe so every column is measured from
                        // the same linearisation point r0.
                        const slam::Pose saved = pose;
                        Eigen::Matrix<double, 6, 1> delta = Eigen::Matrix<double, 6, 1>::Zero();
                        delta[k] = 1e-6;
                        pose = perturbed(saved, delta);
                        j.col(6 * side + k) = (residual(map, c) - r0) / 1e-6;
                        pose = saved;
                    }
                }
                for (int side = 0; side < 2; ++side) {
                    if (!free.count(ids[side])) continue;
                    const int row = 6 * free[ids[side]];
                    // Each constraint adds Jᵀr to the gradient of its free ends and JᵀJ to the
                    // diagonal and cross blocks, so a link between two free frames couples their
                    // blocks.
                    g.segment<6>(row) += j.middleCols<6>(6 * side).transpose() * r0;
                    for (int other = 0; other < 2; ++other) {
                        if (!free.count(ids[other])) continue;
                        h.block<6, 6>(row, 6 * free[ids[other]]) +=
                            j.middleCols<6>(6 * side).transpose() * j.middleCols<6>(6 * other);
                    }
                }
            }
            // Solves h·step = −g; a singular or poorly conditioned h, such as one free frame
            // reached by no constraint, can yield a non-finite step.
            const Eigen::VectorXd step = h.ldlt().solve(-g);
            if (!step.allFinite()) return 2;
            for (const auto &[id, index] : free) {
                slam::Pose &pose = map.keyFrame(id).pose;
                // The step is applied with the same right-multiplied rotation and added position
                // used for the Jacobian.
                pose = perturbed(pose, step.segment<6>(6 * index));
            }
        }
        return cost(map) < initial ? 0 : 1;
    }

private:
    struct Constraint {
        int a, b;
        slam::Pose measured;
    };

    void collect(const slam::Map &map) {
        constraints.clear();
        for (const auto &[key, link] : map.odometryLinks()) constraints.push_back({key.first, key.second, link.relativePose()});
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
            for (const slam::LoopClosure &closure : map.loopClosures(keyFrame.id)) {
                constraints.push_back({closure.keyFrameA, closure.keyFrameB, closure.relativePose});
            }
        }
    }

    static slam::Pose perturbed(const slam::Pose &pose, const Eigen::Matrix<double, 6, 1> &delta) {
        const Eigen::Vector3d w = delta.head<3>();
        Eigen::Quaterniond dq = Eigen::Quaterniond::Identity();
        // The norm guard avoids normalising a zero vector, so a zero rotation part leaves the
        // orientation untouched.
        if (w.norm() > 0) dq = Eigen::Quaterniond(Eigen::AngleAxisd(w.norm(), w.normalized()));
        // The rotation increment multiplies on the right, so it turns about the pose's own axes;
        // renormalising stops drift in the quaternion's length.
        return slam::Pose(pose.position + delta.tail<3>(), (pose.orientation * dq).normalized());
    }

    static Eigen::Matrix<double, 6, 1> residual(const slam::Map &map, const Constraint &c) {
        const slam::Pose &a = map.keyFrame(c.a).pose;
        const slam::Pose &b = map.keyFrame(c.b).pose;
        // The error is the identity when inverse(b)·a equals the measured pose, giving a zero
        // residual.
        const slam::Pose error =
            slam::Pose::compose(slam::Pose::inverse(c.measured), slam::Pose::compose(slam::Pose::inverse(b), a));
        Eigen::Quaterniond q = error.orientation;
        // q and −q are the same rotation; flipping to w ≥ 0 keeps the residual near zero for small
        // errors instead of jumping sign. For a 0.1 rad turn about z, 2·vec(q) is 2·sin(0.05) ≈
        // 0.09998 on z.
        if (q.w() < 0) q.coeffs() *= -1;
        Eigen::Matrix<double, 6, 1> r;
        r << error.position, 2 * q.vec();
        return r;
    }

    double cost(const slam::Map &map) const {
        double sum = 0;
        for (const Constraint &c : constraints) sum += residual(map, c).squaredNorm();
        return sum;
    }

    std::map<int, int> free;
    std::vector<Constraint> constraints;
};

} // namespace registration_fixtures

#endif
