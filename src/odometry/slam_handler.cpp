#include "odometry/slam_handler.hpp"

#include <stdexcept>

#include <Eigen/Geometry>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/back_end_context.hpp"
#include "odometry/updates/vio_adapter.hpp"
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

void projectMapPointsToCameras(const VioAdapter &odometry, const std::vector<tracker::Frame *> &frames,
    const std::vector<SlamMapPoint> &mapPoints, std::vector<std::vector<Eigen::Vector2f>> &out) {
    out.resize(frames.size());
    Eigen::Vector2d pixel;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        out[i].clear();
        const Eigen::Matrix4d worldToCamera = odometry.getWorldToCamera(frames[i]->getCameraPose());
        for (const SlamMapPoint &m : mapPoints) {
            const Eigen::Vector3d point = (worldToCamera * m.position.homogeneous()).head<3>();
            out[i].push_back(frames[i]->camera->rayToPixel(point, pixel) ? pixel.cast<float>()
                                                                          : Eigen::Vector2f(-1, -1));
        }
    }
}

} // namespace odometry
