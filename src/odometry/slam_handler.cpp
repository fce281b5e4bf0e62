#include "odometry/slam_handler.hpp"

#include <stdexcept>

#include "odometry/back_end_context.hpp"
#include "parameters/parameters.hpp"

namespace odometry {
namespace {

class NoSlamHandler : public SlamHandler {
public:
    void connectDebugAPI() override {}
    bool process(EKF &, TrackStore &, const VioAdapter &, std::vector<PointFeature> &, ExternalPoseState *,
        GnssState *, VisualUpdate &, std::int32_t, const SyncedSample &, const std::vector<tracker::Frame *> &,
        const TrackerControl::Output &, bool, bool &keepFrame) override {
        keepFrame = false;
        return false;
    }
    bool isLocalized() const override { return false; }
    const std::vector<SlamMapPoint> &mapPoints() const override { return noMapPoints; }
    const absl::flat_hash_map<std::int32_t, std::int32_t> &mapPointIndexByTrackId() const override {
        return noMapPointIndex;
    }
    std::shared_ptr<reconstruction::Mesh> latestMesh() const override { return nullptr; }

private:
    std::vector<SlamMapPoint> noMapPoints;
    absl::flat_hash_map<std::int32_t, std::int32_t> noMapPointIndex;
};

} // namespace

std::unique_ptr<SlamHandler> SlamHandler::create(BackEndContext &context, CoordinateTransformer &, PointCloudHandler &) {
    if (context.parameters->slam.useSlam) throw std::invalid_argument("Not built with support for SLAM (useSlam)");
    return std::make_unique<NoSlamHandler>();
}

} // namespace odometry
