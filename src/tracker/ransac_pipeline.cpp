/*
 * Implements RansacPipeline as one class whose process makes two passes over the current tracks.
 * The joint pass, for each listed camera pair, collects the tracks that are good in both slots now
 * and before. The per-camera pass then takes the remaining tracks that are good in slot 0. Each
 * pass fills the shared candidate and point lists and picks the frames under test. dispatch then
 * chooses stereo absolute pose, upright two-point or the mono two-view test, in that priority, and
 * apply writes RANSAC_OUTLIER into the statuses. Estimators and work lists persist between calls,
 * and last holds the most recent test's result.
 */
#include "tracker/ransac_pipeline.hpp"

#include <array>
#include <cstdint>
#include <random>

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "estimation/absolute_pose.hpp"
#include "estimation/random.hpp"
#include "estimation/relative_pose_estimator.hpp"
#include "tracker/rotation_ransac.hpp"
#include "tracker/stereo_candidate.hpp"
#include "tracker/stereo_upright_2p.hpp"
#include "tracker/two_view_choice.hpp"

namespace tracker {
namespace {

// What a test concluded about its whole candidate set.
enum class Verdict {
    FAILED,       // every candidate is an outlier
    PASSED,       // candidates without an inlier flag are outliers
    NOT_EXAMINED, // no enabled test applies: statuses stay
};

class RansacPipelineImplementation final : public RansacPipeline {
public:
    explicit RansacPipelineImplementation(const odometry::Parameters::TrackerGroup &parameters)
        : parameters(parameters), random(static_cast<std::uint32_t>(parameters.ransacSeed)) {
        const auto seed = static_cast<std::uint32_t>(parameters.ransacSeed);
        // Each estimator gets its own generator from the same seed, so one test's draws do not
        // depend on how many the other test consumed.
        relativeSettings.rng = std::make_shared<theia::RandomNumberGenerator>(seed);
        relativeSettings.errorThreshold = parameters.relativePoseRansacThreshold;
        relativeSettings.failureProbability = parameters.relativePoseRansacFailureProbability;
        relativeSettings.minInlierRatio = parameters.ransacMinInlierRatio;
        relativeSettings.minIterations = parameters.relativePoseRansacMinIterations;
        relativeSettings.maxIterations = parameters.relativePoseRansacMaxIterations;
        relativeSettings.useMle = parameters.relativePoseRansacUseMle;

        absoluteSettings.rng = std::make_shared<theia::RandomNumberGenerator>(seed);
        absoluteSettings.errorThreshold = parameters.absolutePoseRansacThreshold;
        absoluteSettings.failureProbability = parameters.absolutePoseRansacFailureProbability;
        absoluteSettings.minInlierRatio = parameters.ransacMinInlierRatio;
        absoluteSettings.minIterations = parameters.absolutePoseRansacMinIterations;
        absoluteSettings.maxIterations = parameters.absolutePoseRansacMaxIterations;
        absoluteSettings.useMle = parameters.absolutePoseRansacUseMle;

        // upright stays null when disabled; dispatch checks both the flag and the pointer.
        if (parameters.useStereoUpright2p) upright = StereoUpright2p::build(parameters);
        rotation = RotRansac::build(parameters);
        // Reused: its sampler restarts on every estimate, so each run equals a fresh one.
        relativeConsensus = theia::createRelativePoseRansac(theia::kRansac, relativeSettings, relativeEstimator);
    }

    void process(const std::vector<Feature> &previous, std::vector<Feature> &current,
        const std::vector<Frame *> &previousFrames, const std::vector<Frame *> &currentFrames,
        const std::vector<OverlapRect> &pairs, const double *uprightPoses) override {
        // With every test disabled, nothing is touched, inJointSet included.
        if (!parameters.useStereoRansac && !parameters.useStereoUpright2p && !parameters.useMonoRansac) return;
        // inJointSet marks tracks taken by the joint pass so the per-camera pass skips them,
        // whatever verdict the pair test gave.
        inJointSet.assign(current.size(), 0);

        for (const OverlapRect &pair : pairs) {
            // Each pair is tested only in the order frame < otherFrame; an entry listed as (b, a)
            // with b > a, or one with equal frames, is skipped.
            if (!(pair.frame < pair.otherFrame)) continue;
            const auto a = static_cast<std::int64_t>(pair.frame);
            const auto b = static_cast<std::int64_t>(pair.otherFrame);
            clearCandidates();
            for (std::size_t i = 0; i < current.size(); ++i) {
                const Feature &now = current[i];
                // A track joins only when slot 0 lies in frame a and slot 1 in frame b; a track
                // recorded as (b, a) does not match.
                if (now.frameIndex[0] != a || now.frameIndex[1] != b) continue;
                if (!Feature::isGood(now.status[0]) || !Feature::isGood(now.status[1])) continue;
                // previous.at throws std::out_of_range when previous is shorter than current.
                const Feature &before = previous.at(i);
                if (!Feature::isGood(before.status[0]) || !Feature::isGood(before.status[1])) continue;
                for (std::size_t slot = 0; slot < 2; ++slot) {
                    points[slot].previous.push_back(before.point[slot]);
                    points[slot].current.push_back(now.point[slot]);
                }
                candidates.push_back(i);
                // The mark is set even when dispatch later returns NOT_EXAMINED, so such tracks
                // also skip the per-camera pass.
                inJointSet[i] = 1;
            }
            if (candidates.empty()) continue;
            setTestFrames(previousFrames, currentFrames, pair.frame, &pair.otherFrame);
            // A joint verdict is written into both observation slots.
            apply(dispatch(uprightPoses), current, 2);
        }

        for (std::size_t c = 0; c < previousFrames.size(); ++c) {
            clearCandidates();
            for (std::size_t j = 0; j < current.size(); ++j) {
                const Feature &now = current[j];
                // Only slot 0 is examined here: a track takes part in the pass of the camera
                // holding its first observation.
                if (now.frameIndex[0] != static_cast<std::int64_t>(c) || !Feature::isGood(now.status[0])) continue;
                if (inJointSet[j]) continue;
                points[0].previous.push_back(previous.at(j).point[0]);
                points[0].current.push_back(now.point[0]);
                candidates.push_back(j);
            }
            if (candidates.empty()) continue;
            setTestFrames(previousFrames, currentFrames, c, nullptr);
            // Only status[0] can change in this pass.
            apply(dispatch(uprightPoses), current, 1);
        }
    }

    const RansacResult &lastResult() const override { return last; }

private:
    void clearCandidates() {
        candidates.clear();
        for (CandidatePoints &p : points) {
            p.previous.clear();
            p.current.clear();
        }
    }

    void setTestFrames(const std::vector<Frame *> &previousFrames, const std::vector<Frame *> &currentFrames,
        std::size_t a, const std::size_t *b) {
        testPreviousFrames.clear();
        testCurrentFrames.clear();
        testPreviousFrames.push_back(previousFrames.at(a));
        testCurrentFrames.push_back(currentFrames.at(a));
        if (b) {
            testPreviousFrames.push_back(previousFrames.at(*b));
            testCurrentFrames.push_back(currentFrames.at(*b));
        }
    }

    // Writes the verdict into the first `observations` statuses of every candidate.
    void apply(Verdict verdict, std::vector<Feature> &current, int observations) const {
        if (verdict == Verdict::NOT_EXAMINED) return;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            // PASSED keeps flagged candidates; FAILED marks all of them, flags ignored.
            if (verdict == Verdict::PASSED && inlierFlags[k]) continue;
            for (int o = 0; o < observations; ++o)
                current[candidates[k]].status[o] = Feature::RANSAC_OUTLIER;
        }
    }

    Verdict dispatch(const double *uprightPoses) {
        // Flags start false, so any candidate a test leaves unflagged becomes an outlier on
        // PASSED.
        inlierFlags.assign(candidates.size(), false);
        const bool pair = testPreviousFrames.size() >= 2;
        // When stereo RANSAC is enabled and the set is a pair, its result is final; the upright
        // model is not tried even if stereo fails.
        if (parameters.useStereoRansac && pair) return stereoTest() ? Verdict::PASSED : Verdict::FAILED;
        if (parameters.useStereoUpright2p && upright && pair && uprightPoses) {
            if (!upright->estimate(testPreviousFrames, testCurrentFrames, points, uprightPoses, last, inlierFlags)) {
                return Verdict::FAILED;
            }
            // The upright model gives flags but no per-candidate statuses, so stale two-view
            // statuses are cleared.
            last.statuses.clear();
            return Verdict::PASSED;
        }
        // Pair candidates also reach this test when neither stereo test applies, such as upright
        // without poses; only camera a's points are then used.
        if (parameters.useMonoRansac) {
            twoViewTest();
            if (last.kind == RansacResult::NONE) return Verdict::FAILED;
            for (std::size_t k = 0; k < candidates.size(); ++k)
                inlierFlags[k] = last.statuses[k] == Feature::TRACKED;
            return Verdict::PASSED;
        }
        return Verdict::NOT_EXAMINED;
    }

    // Absolute pose of the current camera a against points triangulated from the previous
    // stereo observations.
    bool stereoTest() {
        const Frame &previousA = *testPreviousFrames[0];
        const Frame &previousB = *testPreviousFrames[1];
        const Camera &currentCamera = *testCurrentFrames[0]->camera;
        // The transform between the two previous cameras that triangulation needs, built from
        // their camera poses.
        const Eigen::Matrix4d bToA = previousA.getCameraPose() * previousB.getCameraPose().inverse();
        correspondences2d3d.clear();
        remembered.clear();
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            theia::FeatureCorrespondence2D3D c;
            // A candidate that fails to triangulate, or whose current pixel fails to normalize, is
            // dropped here and stays unflagged, so it becomes an outlier if the test passes.
            if (!triangulateStereoCandidate(points[0].previous[k], points[1].previous[k], *previousA.camera,
                    *previousB.camera, bToA, c.worldPoint)) {
                continue;
            }
            const Feature::Point &pixel = points[0].current[k];
            if (!currentCamera.pixelToNormalized(Eigen::Vector2d(pixel.x, pixel.y), c.feature)) continue;
            correspondences2d3d.push_back(c);
            remembered.push_back(k);
        }
        // With fewer than 3 correspondences the whole set fails and every candidate is marked.
        if (correspondences2d3d.size() < 3) return false;
        // Created on first use and reused afterwards.
        if (!absolutePose) absolutePose = theia::ReusableCalibratedAbsolutePoseEstimator::create(absoluteSettings, theia::kRansac);
        theia::CalibratedAbsolutePose pose;
        if (!absolutePose->estimate(correspondences2d3d, &pose, &summary)) return false;
        last.kind = RansacResult::STEREO;
        last.inlierCount = summary.inliers.size();
        last.statuses.clear();
        // Summary indices count positions in correspondences2d3d; remembered maps each one back to
        // its candidate index.
        for (int i : summary.inliers)
            inlierFlags[remembered[static_cast<std::size_t>(i)]] = true;
        return true;
    }

    // Rotation or relative pose of one camera, whichever explains its candidates better.
    void twoViewTest() {
        const std::size_t n = candidates.size();
        rotationResult.kind = RansacResult::NONE;
        rotationResult.inlierCount = 0;
        rotationResult.statuses.assign(n, Feature::TRACKED);
        // Rotation needs at least two candidates. With one candidate, rotationRan is false, the
        // inlier count stays 0 and every status stays TRACKED.
        const bool rotationRan = n >= 2;
        if (rotationRan) {
            rotation->estimate(points[0].previous, points[0].current, *testPreviousFrames[0]->camera,
                *testCurrentFrames[0]->camera, rotationResult.statuses, rotationResult.inlierCount, random);
            rotationResult.kind = RansacResult::ROTATION;
        }
        bool relativeSucceeded = false;
        // The relative pose runs only when relativePoseNeeded judges the rotation's inlier count
        // insufficient for n candidates.
        if (relativePoseNeeded(rotationResult.inlierCount, n, parameters)) relativeSucceeded = relativePoseTest();
        const TwoViewModel model = chooseTwoViewModel(n, rotationRan, rotationResult.inlierCount,
            relativeSucceeded, relativeResult.inlierCount, parameters);
        const RansacResult *chosen = model == TwoViewModel::ROTATION ? &rotationResult
            : model == TwoViewModel::RELATIVE_POSE                    ? &relativeResult
                                                                      : nullptr;
        if (chosen) {
            last.kind = chosen->kind;
            last.inlierCount = chosen->inlierCount;
            last.statuses = chosen->statuses;
        } else {
            // Neither model chosen: kind NONE, and dispatch then fails every candidate.
            last.kind = RansacResult::NONE;
            last.inlierCount = 0;
            last.statuses.clear();
        }
    }

    bool relativePoseTest() {
        const std::size_t n = candidates.size();
        const Camera &previousCamera = *testPreviousFrames[0]->camera;
        const Camera &currentCamera = *testCurrentFrames[0]->camera;
        relativeResult.kind = RansacResult::NONE;
        relativeResult.inlierCount = 0;
        relativeResult.statuses.assign(n, Feature::TRACKED);
        std::vector<int> &statuses = relativeResult.statuses;

        correspondences2d.clear();
        remembered.clear();
        for (std::size_t k = 0; k < n; ++k) {
            theia::FeatureCorrespondence c;
            const Feature::Point &a = points[0].previous[k];
            const Feature::Point &b = points[0].current[k];
            if (previousCamera.pixelToNormalized(Eigen::Vector2d(a.x, a.y), c.feature1) &&
                currentCamera.pixelToNormalized(Eigen::Vector2d(b.x, b.y), c.feature2)) {
                correspondences2d.push_back(c);
                remembered.push_back(k);
            } else {
                // A candidate that cannot be normalized counts as an outlier of the relative
                // model.
                statuses[k] = Feature::RANSAC_OUTLIER;
            }
        }
        // Below 5 correspondences the test reports failure and relativeSucceeded stays false.
        if (correspondences2d.size() < 5) return false;

        if (parameters.useRelativePoseEstimator) {
            // Its success flag says nothing about the inliers; the summary does.
            theia::RelativePose pose;
            relativeConsensus->estimate(correspondences2d, &pose, &summary);
            std::size_t next = 0;
            for (std::size_t i = 0; i < correspondences2d.size(); ++i) {
                // The walk matches inlier indices in ascending order. For example, with
                // correspondences 0 to 4 and inliers {1, 3}, entries 0, 2 and 4 become outliers.
                if (next < summary.inliers.size() && summary.inliers[next] == static_cast<int>(i)) {
                    ++next;
                } else {
                    statuses[remembered[i]] = Feature::RANSAC_OUTLIER;
                }
            }
        } else {
            previousNormalized.clear();
            currentNormalized.clear();
            for (const theia::FeatureCorrespondence &c : correspondences2d) {
                previousNormalized.emplace_back(c.feature1.x(), c.feature1.y());
                currentNormalized.emplace_back(c.feature2.x(), c.feature2.y());
            }
            // Points are already normalized, so the focal length is 1 and the principal point 0;
            // essentialMatrixThreshold is therefore in normalized units.
            cv::findEssentialMat(previousNormalized, currentNormalized, 1.0, cv::Point2d(0, 0), cv::RANSAC,
                parameters.essentialMatrixConfidence, parameters.essentialMatrixThreshold,
                parameters.essentialMatrixMaxIterations, essentialMask);
            // No model leaves no mask: nothing is an inlier then.
            const bool haveMask = essentialMask.total() == correspondences2d.size();
            for (std::size_t i = 0; i < correspondences2d.size(); ++i) {
                // A nonzero mask byte marks an inlier.
                if (!haveMask || essentialMask.at<unsigned char>(static_cast<int>(i)) == 0) {
                    statuses[remembered[i]] = Feature::RANSAC_OUTLIER;
                }
            }
        }

        // The count covers every candidate, so statuses are counted after all outliers are marked.
        std::size_t inliers = 0;
        for (int s : statuses)
            inliers += Feature::isGood(s) ? 1 : 0;
        relativeResult.inlierCount = inliers;
        relativeResult.kind = RansacResult::RELATIVE_POSE;
        return true;
    }

    // A reference only: the parameters must outlive the pipeline.
    const odometry::Parameters::TrackerGroup &parameters;
    std::mt19937 random;
    std::unique_ptr<RotRansac> rotation;
    std::unique_ptr<StereoUpright2p> upright;
    RansacResult last;
    RansacResult rotationResult;
    RansacResult relativeResult;
    theia::RansacParameters relativeSettings;
    theia::RansacParameters absoluteSettings;
    std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> absolutePose;
    theia::RelativePoseEstimator relativeEstimator;
    std::unique_ptr<theia::SampleConsensusEstimator<theia::RelativePoseEstimator>> relativeConsensus;
    theia::RansacSummary summary;

    // Work lists, reused from call to call.
    std::vector<theia::FeatureCorrespondence> correspondences2d;
    std::vector<theia::FeatureCorrespondence2D3D> correspondences2d3d;
    std::vector<std::size_t> candidates;
    std::vector<std::size_t> remembered;
    std::vector<char> inJointSet;
    std::array<CandidatePoints, 2> points;
    std::vector<Frame *> testPreviousFrames;
    std::vector<Frame *> testCurrentFrames;
    std::vector<cv::Point2d> previousNormalized;
    std::vector<cv::Point2d> currentNormalized;
    cv::Mat essentialMask;
    std::vector<bool> inlierFlags;
};

} // namespace

RansacPipeline::~RansacPipeline() = default;

std::unique_ptr<RansacPipeline> RansacPipeline::build(const odometry::Parameters::TrackerGroup &parameters) {
    return std::make_unique<RansacPipelineImplementation>(parameters);
}

} // namespace tracker
