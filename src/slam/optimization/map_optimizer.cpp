/*
 * Turns a map, or the part a slice names, into a Ceres least-squares problem whose parameter
 * blocks are the map's own pose, point, corner and intrinsic arrays, so solving edits the map in
 * place. setProblem resets the adapter and registers every parameter block with its fixed flags.
 * It then adds key-frame terms (landmark reprojections, odometry links, loop closures, priors,
 * gravity, gauge) and after them map-point reprojection terms. Handles of map-point, landmark and
 * odometry-link residuals are kept with their ids, so the check methods can read per-residual
 * costs after optimize or evaluate. poseInformation and bearingTangentBasis turn covariances and
 * bearings into the weights those terms carry.
 */
#include "slam/optimization/map_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"
#include "slam/optimization/map_slice.hpp"
#include "util/checked_index.hpp"
#include "util/logging.hpp"

namespace slam {

namespace {

using Handle = ProblemAdapter::ResidualHandle;
using Terms = optimization::ResidualBlock;

// Reported by backend() and the only value create accepts.
constexpr int kCeresBackend = 1;
// Lower bound on depth in bearingTangentBasis, so a depth-residual weight 1 / max(depth, 0.001)
// never exceeds 1000.
constexpr float kMinBearingDepth = 0.001f;

// Ties a map-point reprojection residual back to its ids for checkReprojectionErrors; the handle
// is valid only until the next setProblem resets the adapter.
struct ObservationResidual {
    int keyFrameId;
    int mapPointId;
    int cameraId;
    bool stereo;
    Handle handle;
};

// One record per landmark observation, holding a handle for each corner whose residual was added;
// it may hold none if every corner failed to unproject.
struct LandmarkResidual {
    int keyFrameId;
    int landmarkId;
    int cameraId;
    std::vector<Handle> handles;
};

// Odometry-link residual for checkOdometryLinks; loop-closure residuals get no such record.
struct LinkResidual {
    int previousKeyFrameId;
    int keyFrameId;
    Handle handle;
};

// snprintf truncates the text to the message buffer size.
std::string unsupportedPriorText(int kind) {
    char text[util::kMessageBufferSize];
    std::snprintf(text, sizeof text, "unsupported %d", kind);
    return text;
}

// Multiplies all 18 entries, both covariance blocks, by factor; the resulting information shrinks
// by the same factor.
Uncertainty scaled(const Uncertainty &values, float factor) {
    Uncertainty out;
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] * factor;
    return out;
}

// coeffs() is Eigen's x, y, z, w quaternion order, the layout the parameter blocks use.
void setPose(const Pose &pose, Eigen::Vector3d &position, Eigen::Vector4d &orientation) {
    position = pose.position;
    orientation = pose.orientation.coeffs();
}

class MapOptimizerImpl : public MapOptimizer {
public:
    explicit MapOptimizerImpl(const odometry::Parameters &parameters)
        : settings(parameters.slam), adapter(CeresProblemAdapter::create(parameters)) {
        // Only warns; addKeyFrameResiduals skips the VIO prior under the same settings.
        if (settings.useVioAbsolutePrior && (settings.useAbsolutePosePrior || settings.useLandmarks)) {
            util::warn("Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks");
        }
    }

    // Each call rebuilds the problem from scratch, so the check methods afterwards refer to this
    // map and slice.
    int optimize(Map &map, const MapSlice *given) override {
        setProblem(map, given);
        const int result = adapter->solve(settings.optimizerMaxIterations, settings.optimizerTrustRegion);
        if (result == ProblemAdapter::kImproved) return kImproved;
        if (result == ProblemAdapter::kNotImproved) return kNotImproved;
        return kFailed;
    }

    // t2 is the squared threshold; 2·cost / d is compared with it. Example: threshold 2 gives t2 =
    // 4, and a stereo residual with cost 7.5 gives 2·7.5/3 = 5 > 4, so it is reported as an
    // outlier.
    void checkReprojectionErrors(const Map &map, const ReprojectionCheck &report) override {
        const float t2 = settings.optimizerOutlierThreshold * settings.optimizerOutlierThreshold;
        for (const ObservationResidual &r : observationResiduals) {
            // Observations removed since the solve are skipped, not reported.
            if (!map.hasObservation(r.keyFrameId, r.mapPointId)) continue;
            const double d = r.stereo ? 3 : 2;
            report(r.keyFrameId, r.mapPointId, r.cameraId, 2 * adapter->residualCost(r.handle) / d > double(t2));
        }
    }

    void checkOdometryLinks(const Map &, const OdometryLinkCheck &report) override {
        for (const LinkResidual &r : linkResiduals) {
            const double cost = adapter->residualCost(r.handle);
            // Equality counts as valid: threshold 3 and cost 1.5 give 3 >= 3.
            report(r.previousKeyFrameId, r.keyFrameId, double(settings.odometryLinkThreshold) >= 2 * cost);
        }
    }

    void checkLandmarkErrors(const Map &map, const LandmarkCheck &report) override {
        const float t2 = settings.optimizerOutlierThreshold * settings.optimizerOutlierThreshold;
        for (const LandmarkResidual &r : landmarkResiduals) {
            if (!map.hasLandmarkObservation(r.keyFrameId, r.landmarkId)) continue;
            const bool outlier = std::any_of(r.handles.begin(), r.handles.end(),
                [&](Handle h) { return adapter->residualCost(h) > double(t2); });
            report(r.keyFrameId, r.landmarkId, outlier);
        }
    }

    // Replaces the stored problem like optimize does, so checks after evaluate read this unsolved
    // problem.
    double evaluate(Map &map, const MapSlice *given, Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
        Eigen::MatrixXd *information, Eigen::VectorXd *negativeGradient) override {
        setProblem(map, given);
        return adapter->evaluateSolution(jacobian, residuals, information, negativeGradient);
    }

    int backend() const override { return kCeresBackend; }

    SolveStatistics lastSolve() const override {
        const ceres::Solver::Summary &summary = adapter->summary();
        // Iterations counts both accepted and rejected trust-region steps.
        return {summary.num_successful_steps + summary.num_unsuccessful_steps, summary.initial_cost, summary.final_cost};
    }

private:
    // Parameter blocks are all registered before any residual, and key-frame terms come before
    // map-point terms.
    void setProblem(Map &map, const MapSlice *given) {
        slice.wholeMap(map, given);
        // The adapter is reset before projectionFunctions is cleared, because its terms hold
        // pointers into that map.
        adapter->reset();
        problemItems.clear();
        observationResiduals.clear();
        landmarkResiduals.clear();
        linkResiduals.clear();
        projectionFunctions.clear();

        // The first camera in the map's iteration order is the reference: only its intrinsics are
        // free unless optimizeAllIntrinsics, and its extrinsics are never free.
        firstCamera = map.cameras().empty() ? -1 : map.cameras().begin()->id;
        depthWeight = depthWeightMatrix(map);

        // An item listed twice (builders allow it) takes part once.
        std::vector<MapSlice::Item> items;
        for (const MapSlice::Item &item : slice.items) {
            // insert().second is false for a repeat, so the first occurrence keeps its place and
            // later ones are dropped.
            if (problemItems.insert(item).second) items.push_back(item);
        }
        slice.items = std::move(items);
        for (const MapSlice::Item &item : slice.items) addBlocks(map, item);
        addCamerasOutsideTheSlice(map);
        if (settings.useLandmarks) {
            for (Landmark &landmark : map.landmarks()) {
                // Landmark corners enter as constant blocks (second argument true), so landmark
                // residuals move only key-frame poses.
                for (Eigen::Vector3d &corner : landmark.corners) adapter->addPointBlock(corner.data(), true);
            }
        }
        for (const MapSlice::Item &item : slice.items) {
            // Residuals are added only for key-frame and map-point items; camera items contribute
            // blocks alone.
            if (item.kind == MapSlice::kKeyFrame) addKeyFrameResiduals(map, map.keyFrame(item.id, true));
        }
        for (const MapSlice::Item &item : slice.items) {
            if (item.kind == MapSlice::kMapPoint) addMapPointResiduals(map, item.id);
        }
    }

    // Returns diag(1/σ, 1/σ, baseline / divisor / σ) from the translation between the first two
    // cameras. Example: baseline 0.12, divisor 2, σ 1 gives a depth entry of 0.06. With fewer than
    // two cameras it is zero, so every depth-residual weight is zero.
    Eigen::Matrix3f depthWeightMatrix(const Map &map) const {
        if (map.cameraCount() < 2) return Eigen::Matrix3f::Zero();
        auto it = map.cameras().begin();
        const Camera &c1 = *it;
        const Camera &c2 = *++it;
        const double baseline = Pose::compose(c2.pose, Pose::inverse(c1.pose)).position.norm();
        const float sigma = settings.reprojectionNoiseSigma;
        const float depth = static_cast<float>(baseline / settings.depthWeightDivisor) / sigma;
        return Eigen::Vector3f(1 / sigma, 1 / sigma, depth).asDiagonal();
    }

    // Free only when intrinsic optimisation is on, the item is not fixed, the model has
    // parameters, and either all cameras are optimised or this is the reference camera.
    bool intrinsicsFree(const Camera &camera, bool fixed) const {
        return settings.optimizeIntrinsics && !fixed && camera.model && camera.model->parameterCount() > 0 &&
               (settings.optimizeAllIntrinsics || camera.id == firstCamera);
    }

    void addBlocks(Map &map, const MapSlice::Item &item) {
        const bool fixed = slice.fixed.contains(item);
        if (item.kind == MapSlice::kKeyFrame) {
            KeyFrame &kf = map.keyFrame(item.id, true);
            // A slice-fixed key frame is never also the anchor; the anchor sets only the first
            // constancy flag, and addKeyFrameResiduals adds a gauge term on its orientation.
            const bool anchor = !fixed && item.id == slice.anchorKeyFrame;
            adapter->addPoseBlock(kf.pose.position.data(), kf.pose.orientation.coeffs().data(), fixed || anchor, fixed);
        } else if (item.kind == MapSlice::kMapPoint) {
            adapter->addPointBlock(map.mapPoint(item.id, true).position.data(), fixed);
        } else if (item.kind == MapSlice::kCamera) {
            Camera &camera = map.camera(item.id);
            // Only a non-reference, non-fixed camera can have free extrinsics, and then only for
            // the parts the settings allow.
            const bool other = camera.id != firstCamera && !fixed;
            const bool freeIntrinsics = intrinsicsFree(camera, fixed);
            adapter->addPoseBlockWithExtra(camera.pose.position.data(), camera.pose.orientation.coeffs().data(),
                freeIntrinsics ? camera.model->parameters() : nullptr,
                freeIntrinsics ? camera.model->parameterCount() : 0, !(settings.optimizeCameraPositions && other),
                !(settings.optimizeCameraOrientations && other));
            if (freeIntrinsics) {
                const Camera::Model *model = camera.model.get();
                // The lambda keeps a raw model pointer, so the camera's model must outlive the
                // problem; residuals reach it through the map entry's address.
                projectionFunctions[camera.id] = [model](const Eigen::Vector2d &normalized, const double *intrinsics,
                                                     Eigen::Vector2d &pixel, Eigen::Matrix2d *jacobianNormalized,
                                                     double *jacobianIntrinsics) {
                    return model->project(normalized, pixel, intrinsics,
                        jacobianNormalized ? jacobianNormalized->data() : nullptr, jacobianIntrinsics);
                };
            }
        }
    }

    // Cameras that observations use but the slice leaves out stay as they are.
    void addCamerasOutsideTheSlice(Map &map) {
        std::vector<int> ids;
        for (const Camera &camera : map.cameras()) {
            if (!problemItems.contains(MapSlice::Item{MapSlice::kCamera, camera.id})) ids.push_back(camera.id);
        }
        for (int id : ids) {
            Camera &camera = map.camera(id);
            adapter->addPoseBlockWithExtra(
                camera.pose.position.data(), camera.pose.orientation.coeffs().data(), nullptr, 0, true, true);
        }
    }

    bool inProblem(int kind, int id) const { return problemItems.contains(MapSlice::Item{kind, id}); }

    void addKeyFrameResiduals(Map &map, KeyFrame &kf) {
        double *position = kf.pose.position.data();
        double *orientation = kf.pose.orientation.coeffs().data();
        const bool odometryTerms = !settings.disableOdometryTerms;

        if (settings.useLandmarks) {
            for (LandmarkObservation &observation : map.keyFrameLandmarkObservations(kf.id)) {
                Landmark &landmark = map.landmark(observation.landmarkId);
                // Pushed even when no corner yields a residual; checkLandmarkErrors then reports
                // it as an inlier.
                LandmarkResidual record{kf.id, landmark.id, observation.cameraId, {}};
                for (std::size_t i = 0; i < observation.corners.size(); ++i) {
                    Eigen::Vector3d &corner = util::checkedAt(landmark.corners, i);
                    // Without per-corner values the depth is -1 and hasDepth is false, so a plain
                    // reprojection residual is chosen.
                    const float depth =
                        observation.hasCornerValues ? util::checkedAt(observation.cornerValues, i) : -1.0f;
                    const Handle h = addReprojectionResidual(map, kf, corner.data(), observation.cameraId,
                        observation.corners[i], observation.hasCornerValues, depth);
                    if (h) record.handles.push_back(h);
                }
                landmarkResiduals.push_back(std::move(record));
            }
        }

        // Needs the previous key frame in the problem, since the term writes into both poses.
        if (odometryTerms && kf.previous && inProblem(MapSlice::kKeyFrame, kf.previous->id)) {
            if (OdometryLink *link = map.findOdometryLink(kf.previous->id, kf.id)) {
                MURVEX_ASSERT(link->kind == 1, "x:382");
                const Handle h = addPoseGraphResidual(*kf.previous, kf, link->relativePose(),
                    scaled(link->uncertainty(), settings.odometryLinkUncertaintyFactor), nullptr);
                // A null handle (term not added) leaves no record for checkOdometryLinks.
                if (h) linkResiduals.push_back({kf.previous->id, kf.id, h});
            }
        }

        // Only closures whose other key frame is in the problem are added. closure.weight becomes
        // a solver parameter, so the solve rewrites it and can down-weight the closure.
        for (LoopClosure &closure : map.loopClosures(kf.id)) {
            if (!inProblem(MapSlice::kKeyFrame, closure.keyFrameB)) continue;
            addPoseGraphResidual(kf, map.keyFrame(closure.keyFrameB, true), closure.relativePose,
                scaled(closure.uncertainty, settings.loopClosureUncertaintyFactor), &closure.weight);
        }

        for (const Prior &prior : map.priors(kf.id)) {
            // Kind 1 adds a pose prior only when enabled, kind 2 is accepted and ignored, and any
            // other kind aborts the whole build with invalid_argument.
            if (prior.kind() == 1) {
                if (settings.useAbsolutePosePrior) addPosePrior(prior.payload(), position, orientation);
            } else if (prior.kind() != 2) {
                throw std::invalid_argument(unsupportedPriorText(prior.kind()));
            }
        }

        if (settings.useVioAbsolutePrior && !settings.useAbsolutePosePrior && !settings.useLandmarks &&
            kf.vioPriorEnabled && odometryTerms && slice.vioPriors) {
            Terms::PosePrior record;
            setPose(kf.vioPose, record.position, record.orientation);
            // Diagonal square-root weights: a position sigma of 0.5 gives 2 on each of the three
            // position rows.
            const float p = static_cast<float>(1.0 / settings.vioPriorPositionSigma);
            const float r = static_cast<float>(1.0 / settings.vioPriorOrientationSigma);
            Eigen::Matrix<float, 6, 1> diagonal;
            diagonal << p, p, p, r, r, r;
            record.weight = diagonal.asDiagonal();
            record.parameterBlocks[0] = position;
            record.parameterBlocks[1] = orientation;
            adapter->addPosePrior(record);
        }

        if (settings.gravityPriorSigma > 0 && odometryTerms) addGravityPrior(kf, orientation);

        // Ties the anchor orientation to its VIO orientation when the map has no fixed gauge; the
        // anchor's position is already held by its block flag.
        if (kf.id == slice.anchorKeyFrame && !map.hasFixedGauge()) {
            Terms::GaugeFixConstraint record;
            record.orientation = kf.vioPose.orientation.coeffs().cast<float>();
            record.parameterBlocks[0] = orientation;
            adapter->addGaugeFixConstraint(record);
        }
    }

    void addGravityPrior(const KeyFrame &kf, double *orientation) {
        // g is world up expressed in the key frame, taken from the VIO orientation, and has unit
        // length.
        const Eigen::Vector3f g = (kf.vioPose.orientation.inverse() * Eigen::Vector3d::UnitZ()).cast<float>();
        const Eigen::Vector3f a = g.cwiseAbs();
        Eigen::Vector3f u = Eigen::Vector3f::UnitZ();
        // u is the axis where g is smallest, which keeps g × u well away from zero. Example: g =
        // (0, 0.1, 0.99) picks X, so t1 = (0, 0.99, -0.1).
        if (a.x() <= a.y() && a.x() <= a.z()) {
            u = Eigen::Vector3f::UnitX();
        } else if (a.y() <= a.z()) {
            u = Eigen::Vector3f::UnitY();
        }
        Eigen::Vector3f t1 = g.cross(u);
        if (t1.norm() > 0) t1.normalize();
        Terms::GravityPrior record;
        record.basis.col(0) = t1;
        // t1 and g × t1 span the plane orthogonal to g, so the prior has two residual rows
        // weighted by 1/σ.
        record.basis.col(1) = g.cross(t1);
        record.up = Eigen::Vector3f::UnitZ();
        record.weight = Eigen::Matrix2f::Identity() * (1 / settings.gravityPriorSigma);
        record.parameterBlocks[0] = orientation;
        adapter->addGravityPrior(record);
    }

    void addPosePrior(const Prior::Payload &payload, double *position, double *orientation) {
        Uncertainty values;
        const Eigen::Matrix3d q = payload.orientationCovariance * settings.posePriorOrientationFactor;
        const Eigen::Matrix3d p = payload.positionCovariance * settings.posePriorPositionFactor;
        // Orientation covariance goes to entries 0-8 and position covariance to 9-17, copied in
        // column-major order as poseInformation expects; a = b = 1 because the factors are already
        // applied.
        for (int i = 0; i < 9; ++i) {
            values[i] = static_cast<float>(q.data()[i]);
            values[9 + i] = static_cast<float>(p.data()[i]);
        }
        Terms::PosePrior record;
        record.weight = poseInformation(values, 1, 1);
        // Clears row 2 of U, the third position-residual row, so that coordinate is unconstrained
        // when U is triangular.
        if (settings.posePriorHorizontalOnly) record.weight.row(2).setZero();
        record.position = payload.position;
        record.orientation = payload.orientation;
        record.parameterBlocks[0] = position;
        record.parameterBlocks[1] = orientation;
        adapter->addPosePrior(record);
    }

    Handle addPoseGraphResidual(KeyFrame &first, KeyFrame &second, const Pose &relativePose,
        const Uncertainty &uncertainty, double *switchWeight) {
        float a = settings.poseGraphPositionScale;
        // A smaller a raises information by 1/a², so 0.2 makes position terms 25 times stronger.
        if (settings.poseGraphReducedScale) a *= 0.2f;
        const Eigen::Matrix<float, 6, 6> weight = poseInformation(uncertainty, a, settings.poseGraphOrientationScale);
        double *blocks[4] = {first.pose.position.data(), first.pose.orientation.coeffs().data(),
            second.pose.position.data(), second.pose.orientation.coeffs().data()};
        // Odometry links pass no switch weight and get a plain constraint; loop closures get the
        // switchable form.
        if (!switchWeight) {
            Terms::PoseGraphConstraint record;
            setPose(relativePose, record.position, record.orientation);
            record.weight = weight;
            std::copy(blocks, blocks + 4, record.parameterBlocks);
            return adapter->addPoseGraphConstraint(record);
        }
        Terms::RobustPoseGraphConstraint record;
        setPose(relativePose, record.position, record.orientation);
        record.weight = weight;
        // The switch's own prior weight is 1/√variance: a variance of 0.25 gives 2.
        record.switchPriorWeight = static_cast<float>(1 / std::sqrt(settings.switchPriorVariance));
        std::copy(blocks, blocks + 4, record.parameterBlocks);
        record.parameterBlocks[4] = switchWeight;
        return adapter->addRobustPoseGraphConstraint(record);
    }

    void addMapPointResiduals(Map &map, int mapPointId) {
        double *point = map.mapPoint(mapPointId, true).position.data();
        // One residual per key point, one per camera, in each observing key frame in the problem;
        // frames outside the problem are skipped.
        for (int keyFrameId : map.observingKeyFrames(mapPointId)) {
            if (!inProblem(MapSlice::kKeyFrame, keyFrameId)) continue;
            KeyFrame &kf = map.keyFrame(keyFrameId, true);
            const KeyPointObservation &observation = map.observation(keyFrameId, mapPointId);
            for (const KeyPoint &k : observation.keyPoints) {
                const Handle h = addReprojectionResidual(
                    map, kf, point, k.cameraId, {k.x, k.y}, observation.stereo, observation.depth);
                if (h) observationResiduals.push_back({keyFrameId, mapPointId, k.cameraId, observation.stereo, h});
            }
        }
    }

    // Chooses among four terms by depth availability and free intrinsics. It returns null, adding
    // nothing, when the camera lacks a model or the pixel does not unproject.
    Handle addReprojectionResidual(Map &map, KeyFrame &kf, double *point, int cameraId, const Eigen::Vector2f &pixel,
        bool hasDepth, float depth) {
        Camera &camera = map.camera(cameraId);
        if (!camera.model) return nullptr; // nothing to unproject with
        const Camera::Model &model = *camera.model;
        Eigen::Vector2d normalized;
        if (!model.unproject(pixel, normalized)) return nullptr;
        // Pixel-space weight: the model's local pixel scale divided by the noise sigma.
        const Eigen::Matrix2f scale = model.pixelScale(pixel) / settings.reprojectionNoiseSigma;
        const auto projection = projectionFunctions.find(cameraId);
        // Variable only when addBlocks registered a projection function, i.e. this camera's
        // intrinsics are free.
        const bool variable = projection != projectionFunctions.end() && model.parameterCount() > 0;
        double *kfPosition = kf.pose.position.data();
        double *kfOrientation = kf.pose.orientation.coeffs().data();
        double *cameraPosition = camera.pose.position.data();
        double *cameraOrientation = camera.pose.orientation.coeffs().data();

        if (hasDepth && variable) {
            Terms::ErrDepthAndVariableIntrinsics record;
            record.observation = pixel;
            // √(x²+y²+1) / depth: normalized (0.3, 0.4) and depth 2 give 1.118 / 2 ≈ 0.559.
            record.inverseDepth = static_cast<float>(std::sqrt(normalized.squaredNorm() + 1) / depth);
            record.weight.setZero();
            record.weight.topLeftCorner<2, 2>() = scale;
            record.weight(2, 2) = depthWeight(2, 2);
            // Camera extrinsics enter as constants here; only the key-frame pose, the point and
            // the intrinsics are blocks.
            setPose(camera.pose, record.cameraPosition, record.cameraOrientation);
            record.intrinsicCount = model.parameterCount();
            record.projection = &projection->second;
            double *blocks[4] = {kfPosition, kfOrientation, point, camera.model->parameters()};
            std::copy(blocks, blocks + 4, record.parameterBlocks);
            return adapter->addReprojectionErrorWithDepthAndIntrinsics(record);
        }
        if (hasDepth) {
            Terms::ReprojectionErrorWithDepth record;
            // The weight becomes 1 / max(depth, 0.001): depth 4 gives 0.25, and depth 0.0005 is
            // capped at 1000.
            bearingTangentBasis(normalized.cast<float>(), depth, kMinBearingDepth, record.bearingBasis,
                record.inverseDepth);
            record.weight = depthWeight;
            setPose(camera.pose, record.cameraPosition, record.cameraOrientation);
            double *blocks[3] = {kfPosition, kfOrientation, point};
            std::copy(blocks, blocks + 3, record.parameterBlocks);
            return adapter->addReprojectionErrorWithDepth(record);
        }
        if (variable) {
            Terms::ReprojectionErrorWithVariableCamera record;
            record.observation = pixel;
            record.weight = scale;
            record.intrinsicCount = model.parameterCount();
            record.projection = &projection->second;
            double *blocks[6] = {
                kfPosition, kfOrientation, point, cameraPosition, cameraOrientation, camera.model->parameters()};
            std::copy(blocks, blocks + 6, record.parameterBlocks);
            return adapter->addReprojectionErrorWithVariableCamera(record);
        }
        Terms::ReprojectionError record;
        // Compares in normalized image coordinates; the camera pose blocks are included but stay
        // constant unless addBlocks freed them.
        record.observation = normalized.cast<float>();
        record.weight = scale;
        double *blocks[5] = {kfPosition, kfOrientation, point, cameraPosition, cameraOrientation};
        std::copy(blocks, blocks + 5, record.parameterBlocks);
        return adapter->addReprojectionError(record);
    }

    // Held by reference, so the parameters passed to create must outlive the optimiser.
    const odometry::Parameters::SlamGroup &settings;
    std::unique_ptr<CeresProblemAdapter> adapter;
    MapSlice slice;
    // Deduplicated slice items of the last problem; inProblem and the camera pass look them up.
    absl::flat_hash_set<MapSlice::Item> problemItems;
    std::vector<ObservationResidual> observationResiduals;
    std::vector<LandmarkResidual> landmarkResiduals;
    std::vector<LinkResidual> linkResiduals;
    // Node-based: residual terms point at the entries until the next problem.
    std::unordered_map<int, ProjectionFunction> projectionFunctions;
    // firstCamera and depthWeight are recomputed by each setProblem before any block or residual
    // uses them.
    int firstCamera = -1;
    Eigen::Matrix3f depthWeight = Eigen::Matrix3f::Zero();
};

// Information of a covariance block: its pseudo-inverse, so that zero (unknown) blocks give none.
Eigen::Matrix3d informationOf(const Eigen::Matrix3d &covariance) {
    // Symmetrised first, so small asymmetry from rounding does not upset the self-adjoint solver.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(0.5 * (covariance + covariance.transpose()));
    const Eigen::Vector3d values = solver.eigenvalues();
    const double largest = values.cwiseAbs().maxCoeff();
    Eigen::Vector3d inverse = Eigen::Vector3d::Zero();
    for (int i = 0; i < 3; ++i) {
        // Eigenvalues at or below 1e-9 of the largest magnitude, or not positive, are dropped.
        // Example: (4, 1e-12, 0) keeps only 1/4, and an all-zero block gives zero information.
        if (values[i] > 1e-9 * largest && values[i] > 0) inverse[i] = 1 / values[i];
    }
    return solver.eigenvectors() * inverse.asDiagonal() * solver.eigenvectors().transpose();
}

} // namespace

Eigen::Matrix<float, 6, 6> poseInformation(const Uncertainty &uncertainty, float a, float b) {
    const Eigen::Map<const Eigen::Matrix3f> orientation(uncertainty.data());
    const Eigen::Map<const Eigen::Matrix3f> position(uncertainty.data() + 9);
    Eigen::Matrix<float, 6, 6> u = Eigen::Matrix<float, 6, 6>::Zero();

    const Eigen::Matrix3d positionInformation = informationOf(position.cast<double>()) / (double(a) * a);
    // Cholesky gives upper-triangular U with UᵀU = A; it fails on singular input such as a zero or
    // rank-deficient covariance.
    const Eigen::LLT<Eigen::Matrix3d> llt(positionInformation);
    if (llt.info() == Eigen::Success) {
        u.topLeftCorner<3, 3>() = llt.matrixU().toDenseMatrix().cast<float>();
    } else {
        // Rank-deficient: a symmetric square root still gives UᵀU = A.
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(positionInformation);
        // Rows √λ·vᵀ give UᵀU = V·diag(λ)·Vᵀ = A; negative eigenvalues from rounding are clamped
        // to zero.
        u.topLeftCorner<3, 3>() = (solver.eigenvalues().cwiseMax(0).cwiseSqrt().asDiagonal() *
                                   solver.eigenvectors().transpose())
                                      .cast<float>();
    }
    const double n = orientation.cast<double>().norm();
    // An isotropic orientation weight: covariance diag(0.01, 0.01, 0.01) gives n ≈ 0.01732 and,
    // with b = 1, 1/√n ≈ 7.6 on each diagonal entry.
    if (n > 0) u.bottomRightCorner<3, 3>().diagonal().setConstant(static_cast<float>(1 / (std::sqrt(n) * b)));
    return u;
}

void bearingTangentBasis(const Eigen::Vector2f &point, double a, double b, Eigen::Matrix3f &rotation, float &weight) {
    const Eigen::Vector3d v = Eigen::Vector3d(point.x(), point.y(), 1).normalized();
    const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ().cross(v);
    // |z × v| is the sine of the angle between axis and bearing, clamped against rounding above 1;
    // v has positive z, so the angle stays under 90°. Example: point (1, 0) gives π/4.
    const double angle = std::asin(std::min(axis.norm(), 1.0));
    if (std::abs(angle) > 0.001) {
        rotation = Eigen::AngleAxisd(-angle, axis.normalized()).toRotationMatrix().cast<float>();
    } else {
        rotation.setIdentity();
    }
    weight = static_cast<float>(1 / std::max(a, b));
}

std::unique_ptr<MapOptimizer> MapOptimizer::create(const odometry::Parameters &parameters, int backend) {
    // Backend 0 resolves to 2 when the alternative is configured, and 2 then throws below.
    if (backend == 0) backend = parameters.slam.optimizerAlternativeBackend ? 2 : kCeresBackend;
    if (backend != kCeresBackend) {
        char text[util::kMessageBufferSize];
        std::snprintf(text, sizeof text, "built without support %d", backend);
        throw std::invalid_argument(text);
    }
    return std::make_unique<MapOptimizerImpl>(parameters);
}

} // namespace slam
