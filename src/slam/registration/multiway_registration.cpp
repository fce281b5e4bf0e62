/*
 * Corrects map drift by aligning segment point clouds. multiwaySegments cuts the key frames into
 * segments, and each segment's clouds are merged into its first key frame's frame. Every pair of
 * segments at least two apart whose mean points lie close enough is registered with ICP. Each
 * accepted pair becomes a loop closure in a scratch copy of a map slice, the Optimize callback
 * solves that copy, and the result is written back to the map. Each call rebuilds segments and
 * pairs in that order, while the scratch map, slice, builder and ICP are reused across calls.
 */
#include "slam/registration/multiway_registration.hpp"

#include <stdexcept>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "slam/registration/icp.hpp"

namespace slam {

namespace {

// Key frames come in ascending id order from multiwaySegments; the cloud is expressed in the first
// key frame's frame.
struct Segment {
    std::vector<const KeyFrame *> keyFrames;
    std::shared_ptr<util::PointCloud> cloud;
};

// Ids are those of the two segments' first key frames; weight stays 1 because registerPair never
// changes it.
struct PairRecord {
    int laterId = 0;
    int earlierId = 0;
    Pose pose; // the later first key frame in the earlier one's frame
    Uncertainty uncertainty{};
    double weight = 1.0;
};

// All members' clouds in the segment's first key frame, chained along the odometry links.
std::shared_ptr<util::PointCloud> mergeSegmentCloud(const Map &map, const std::vector<const KeyFrame *> &keyFrames) {
    auto cloud = std::make_shared<util::PointCloud>();
    // Maps the current key frame's coordinates into the first key frame's; for i = 0 it keeps its
    // default value.
    Pose toFirst;
    for (std::size_t i = 0; i < keyFrames.size(); ++i) {
        const KeyFrame &keyFrame = *keyFrames[i];
        if (i > 0) {
            // Within a segment each member's previous is the member before it and their odometry
            // link exists (multiwaySegments guarantees both), so this lookup holds.
            const Pose step = Pose::inverse(map.odometryLink(keyFrame.previous->id, keyFrame.id).relativePose());
            const util::FloatPose floatStep = util::makeFloatPose(step.position.cast<float>(), step.orientation.cast<float>());
            // Chained in float: the new toFirst is the old toFirst composed with this step, so
            // member i reaches the first frame through all i links.
            toFirst = Pose::composeFloat(toFirst, floatStep);
        }
        // The chain is advanced before this check, so a key frame without a cloud does not break
        // the transforms of the members after it.
        if (!keyFrame.pointCloud) continue;
        // Normals are directions, so they only take the rotation, not the translation.
        const Eigen::Matrix3f rotation = Pose::rotationMatrix(toFirst).cast<float>();
        for (const Eigen::Vector3f &point : keyFrame.pointCloud->points) {
            cloud->points.push_back(toFirst.transformPoint(point.cast<double>()).cast<float>());
        }
        for (const Eigen::Vector3f &normal : keyFrame.pointCloud->normals) cloud->normals.push_back(rotation * normal);
    }
    // Summed in double to limit rounding over many points; an empty cloud keeps its default mean
    // point.
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f &point : cloud->points) sum += point.cast<double>();
    if (!cloud->points.empty()) cloud->meanPoint = (sum / static_cast<double>(cloud->points.size())).cast<float>();
    return cloud;
}

class MultiwayRegistrationImpl : public MultiwayRegistration {
public:
    MultiwayRegistrationImpl(const odometry::Parameters &parameters, Optimize optimize)
        : settings(parameters.slam), optimize(std::move(optimize)), mapSearch(MapSearch::create()),
          icp(ICP::create(parameters, *mapSearch)), scratch(Map::create()), builder(MapSlice::Builder::create()) {}

    // Returns false with the map untouched when there are fewer than two segments, when no pair
    // was accepted, or when the solver reports 2. With two segments no pair can exist, because
    // neighbours are never paired.
    bool registerAndOptimize(Map &map) override {
        buildSegments(map);
        if (segments.size() < 2) return false;
        registerPairs(map);
        if (pairs.empty()) return false;
        buildProblem(map);
        // Results 0 and 1 are both written back; only 2 counts as failure.
        if (optimize(*scratch, slice) == 2) return false;
        // Reset on every call so no target or source from an earlier call remains.
        writeBackState = MapSlice::WriteBackState();
        writeBackState.source = scratch.get();
        writeBackState.target = &map;
        slice.writeBack(writeBackState);
        return true;
    }

private:
    void buildSegments(const Map &map) {
        segments.clear();
        for (auto &keyFrames : multiwaySegments(map, settings.multiwaySegmentKeyframes)) {
            segments.push_back({std::move(keyFrames), nullptr});
        }
        for (Segment &segment : segments) segment.cloud = mergeSegmentCloud(map, segment.keyFrames);
    }

    void registerPairs(const Map &map) {
        pairs.clear();
        for (std::size_t earlier = 0; earlier < segments.size(); ++earlier) {
            // Starting at earlier + 2 skips neighbouring segments. For example, 4 segments give
            // the pairs (0,2), (0,3) and (1,3).
            for (std::size_t later = earlier + 2; later < segments.size(); ++later) {
                registerPair(map, segments[later], segments[earlier]);
            }
        }
    }

    // Null when the key frame has no previous or the map holds no link from it.
    static const OdometryLink *incomingLink(const Map &map, const KeyFrame &keyFrame) {
        if (!keyFrame.previous || !map.hasOdometryLink(keyFrame.previous->id, keyFrame.id)) return nullptr;
        return &map.odometryLink(keyFrame.previous->id, keyFrame.id);
    }

    void registerPair(const Map &map, const Segment &later, const Segment &earlier) {
        if (later.cloud->points.empty() || earlier.cloud->points.empty()) return;
        const KeyFrame &laterFirst = *later.keyFrames.front();
        const KeyFrame &earlierFirst = *earlier.keyFrames.front();
        // Each segment's mean point is taken through its first key frame's pose, so both points
        // are in the same frame.
        const Eigen::Vector3d laterPoint = laterFirst.pose.transformPoint(later.cloud->meanPoint.cast<double>());
        const Eigen::Vector3d earlierPoint = earlierFirst.pose.transformPoint(earlier.cloud->meanPoint.cast<double>());
        const double limit = settings.multiwayMaxSegmentDistance;
        // Squared distances are compared, so no root is taken; a limit of 10 rejects any squared
        // distance above 100.
        if ((laterPoint - earlierPoint).squaredNorm() > limit * limit) return;

        KeyFrame laterRecord, earlierRecord;
        laterRecord.id = laterFirst.id;
        laterRecord.pose = laterFirst.pose;
        laterRecord.pointCloud = later.cloud;
        earlierRecord.id = earlierFirst.id;
        earlierRecord.pose = earlierFirst.pose;
        earlierRecord.pointCloud = earlier.cloud;

        // Both segments may start where the odometry chain breaks: then no link gives the
        // registration an uncertainty and the pair is left out.
        const OdometryLink *link = incomingLink(map, laterFirst);
        // Falls back to the earlier segment's link when the later segment starts a run.
        if (!link) link = incomingLink(map, earlierFirst);
        if (!link) return;

        // The link's uncertainty goes to ICP together with the overlap and eigenvalue-ratio limits
        // from the settings.
        const ICP::Result result = icp->compute(earlierRecord, laterRecord, link->uncertainty(),
            settings.multiwayMinOverlap, settings.multiwayMinEigenvalueRatio, false);
        if (!result.success) return;
        PairRecord pair;
        pair.laterId = laterFirst.id;
        pair.earlierId = earlierFirst.id;
        pair.pose = result.pose;
        pair.uncertainty = result.uncertainty;
        // Every entry is scaled by the same factor; a factor of 2 doubles each one.
        for (float &value : pair.uncertainty) value *= settings.multiwayUncertaintyFactor;
        pairs.push_back(pair);
    }

    void buildProblem(const Map &map) {
        builder->reset(map).addFixedCameras().addKeyFrames(false);
        // Without the absolute pose prior, the first key frame in the map's order is held fixed to
        // anchor the solution.
        if (!settings.useAbsolutePosePrior) builder->setKeyFrameFixed(map.keyFrames().begin()->id, true);
        builder->build(slice);
        slice.extract(map, *scratch);
        // Keeps the VIO priors of the scratch key frames out of the optimisation.
        for (KeyFrame &keyFrame : scratch->keyFrames()) keyFrame.vioPriorEnabled = false;
        for (const PairRecord &pair : pairs) {
            // When the map already has a closure for this pair, its copy in the scratch map is
            // overwritten; otherwise a new closure is added.
            LoopClosure &closure = map.hasLoopClosure(pair.laterId, pair.earlierId)
                                       ? scratch->loopClosure(pair.laterId, pair.earlierId)
                                       : scratch->addLoopClosure(pair.laterId, pair.earlierId);
            closure.keyFrameA = pair.laterId;
            closure.keyFrameB = pair.earlierId;
            closure.relativePose = pair.pose;
            closure.uncertainty = pair.uncertainty;
            closure.weight = pair.weight;
        }
    }

    const odometry::Parameters::SlamGroup &settings;
    Optimize optimize;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<ICP> icp;
    // Receives the extracted slice, is optimised in place, and is the source of the write-back.
    std::unique_ptr<Map> scratch;
    MapSlice slice;
    MapSlice::WriteBackState writeBackState;
    std::vector<Segment> segments;
    std::vector<PairRecord> pairs;
    std::unique_ptr<MapSlice::Builder> builder;
};

} // namespace

// Example: a run of 7 with length 3 opens segments at index 0 and index 3 (3 + 3 ≤ 7). At index 6,
// 6 + 3 > 7, so it joins the last segment, giving [0,1,2] and [3,4,5,6]. A run of 2 becomes a
// single segment of 2.
std::vector<std::vector<const KeyFrame *>> multiwaySegments(const Map &map, unsigned length) {
    if (length == 0) throw std::invalid_argument("multiwaySegmentKeyframes must be at least 1.");
    // A segment's cloud is chained along odometry links, so a key frame that does not continue
    // the chain (made while lost, or its link dropped) starts a run of its own; each run is cut
    // into segments alike.
    std::vector<std::vector<const KeyFrame *>> runs;
    const KeyFrame *last = nullptr;
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        const bool continues =
            last && keyFrame.previous == last && map.hasOdometryLink(last->id, keyFrame.id);
        if (!continues) runs.emplace_back();
        runs.back().push_back(&keyFrame);
        last = &keyFrame;
    }
    std::vector<std::vector<const KeyFrame *>> segments;
    for (const std::vector<const KeyFrame *> &run : runs) {
        const std::size_t count = run.size();
        for (std::size_t index = 0; index < count; ++index) {
            if (index == 0 || (index + length <= count && segments.back().size() >= length)) segments.emplace_back();
            segments.back().push_back(run[index]);
        }
    }
    return segments;
}

std::unique_ptr<MultiwayRegistration> MultiwayRegistration::create(const odometry::Parameters &parameters,
    Optimize optimize) {
    return std::make_unique<MultiwayRegistrationImpl>(parameters, std::move(optimize));
}

std::unique_ptr<MultiwayRegistration> MultiwayRegistration::create(const odometry::Parameters &parameters) {
    // The lambda holds the shared pointer, so the optimiser lives as long as the Optimize
    // function.
    std::shared_ptr<MapOptimizer> optimizer = MapOptimizer::create(parameters, 0);
    return create(parameters, [optimizer](Map &map, const MapSlice &slice) { return optimizer->optimize(map, &slice); });
}

} // namespace slam
