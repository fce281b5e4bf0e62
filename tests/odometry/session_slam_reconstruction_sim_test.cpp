// Dense reconstruction fed by the SLAM driver on a rendered stereo recording: the mesh written
// at shut-down must lie on the room's surfaces.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "support/slam_driver_run.hpp"
#include "support/temporary_working_directory.hpp"

namespace {

std::vector<Eigen::Vector3d> readObjVertices(const std::string &path) {
    std::vector<Eigen::Vector3d> vertices;
    std::ifstream file(path);
    std::string tag;
    while (file >> tag) {
        if (tag == "v") {
            Eigen::Vector3d v;
            file >> v.x() >> v.y() >> v.z();
            vertices.push_back(v);
        }
        std::getline(file, tag);
    }
    return vertices;
}

// The room of sim.json: its six inner faces, and the boxes and pillars standing in it.
struct SimRoom {
    struct Box {
        Eigen::Vector3d center, half;
        double yaw = 0;
        Eigen::Vector3d toLocal(const Eigen::Vector3d &p) const {
            const Eigen::Vector3d d = p - center;
            const double c = std::cos(yaw), s = std::sin(yaw);
            return {c * d.x() + s * d.y(), -s * d.x() + c * d.y(), d.z()};
        }
        double signedDistance(const Eigen::Vector3d &p) const {
            const Eigen::Vector3d q = toLocal(p).cwiseAbs() - half;
            return q.cwiseMax(0.0).norm() + std::min(q.maxCoeff(), 0.0);
        }
    };
    Eigen::Vector3d low, high;
    std::vector<Box> boxes;

    explicit SimRoom(const std::string &folder) {
        std::ifstream file(folder + "/sim.json");
        const nlohmann::json scene = nlohmann::json::parse(file).at("scene");
        for (int i = 0; i < 3; ++i) {
            low[i] = scene.at("room_min").at(i).get<double>();
            high[i] = scene.at("room_max").at(i).get<double>();
        }
        for (const auto &b : scene.at("boxes")) {
            Box box;
            for (int i = 0; i < 3; ++i) {
                box.center[i] = b.at("center").at(i).get<double>();
                box.half[i] = b.at("half_size").at(i).get<double>();
            }
            box.yaw = b.at("yaw_deg").get<double>() * EIGEN_PI / 180.0;
            boxes.push_back(box);
        }
    }

    double distance(const Eigen::Vector3d &p) const {
        const double outside = (low - p).cwiseMax(p - high).cwiseMax(0.0).norm();
        double d = outside > 0 ? outside : std::min((p - low).minCoeff(), (high - p).minCoeff());
        for (const Box &box : boxes) d = std::min(d, std::abs(box.signedDistance(p)));
        return d;
    }

    // Outside the room or inside a box or pillar: where no camera looks.
    bool behindSurface(const Eigen::Vector3d &p) const {
        if ((p.array() < low.array()).any() || (p.array() > high.array()).any()) return true;
        return std::any_of(boxes.begin(), boxes.end(), [&](const Box &box) { return box.signedDistance(p) < 0; });
    }
};

// Map frame to world: the rigid fit of the TRACKING outputs' positions to the true ones.
Eigen::Matrix4d outputsToWorld(const test_support::RenderedSessionRun &run, const test_support::Recording &truth) {
    std::vector<Eigen::Vector3d> estimated, actual;
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        if (run.outputs[i].status != 2) continue;
        estimated.push_back(run.outputs[i].getPosition());
        actual.push_back(truth.imuToWorld[run.frameOf[i]].block<3, 1>(0, 3));
    }
    Eigen::Matrix3Xd from(3, estimated.size()), to(3, actual.size());
    for (std::size_t i = 0; i < estimated.size(); ++i) {
        from.col(static_cast<Eigen::Index>(i)) = estimated[i];
        to.col(static_cast<Eigen::Index>(i)) = actual[i];
    }
    return Eigen::umeyama(from, to, false);
}

using ReconstructionWithSlamDriverOnRenderedStereo = test_support::TemporaryWorkingDirectory;

TEST_F(ReconstructionWithSlamDriverOnRenderedStereo, WritesTheMeshAtShutDown) {
    odometry::Parameters parameters;
    parameters.slam.reconstructionEnabled = true;
    parameters.slam.reconstructionMeshOutputPath = "mesh.obj";
    // Key frames take their depth from the stereo pair.
    parameters.slam.keyframeDepthFrames = true;
    parameters.odometry.stereoDepthEnabled = true;
    parameters.tracker.useRectification = true;
    const test_support::SlamDriverRun run = test_support::runWithSlamDriver(SLAM_DRIVER_SIM_DIR, parameters);
    EXPECT_GT(run.session.resultsApplied, 10);
    const std::vector<Eigen::Vector3d> vertices = readObjVertices("mesh.obj");
    std::printf("%zu mesh vertices\n", vertices.size());
    ASSERT_GT(vertices.size(), 100u);

    const SimRoom room(SLAM_DRIVER_SIM_DIR);
    const Eigen::Matrix4d toWorld = outputsToWorld(run.session, test_support::readRecording(SLAM_DRIVER_SIM_DIR));
    int near = 0, front = 0, nearInFront = 0;
    double squaredSum = 0;
    for (const Eigen::Vector3d &v : vertices) {
        const Eigen::Vector3d p = toWorld.topLeftCorner<3, 3>() * v + toWorld.block<3, 1>(0, 3);
        const double d = room.distance(p);
        squaredSum += d * d;
        near += d <= 0.05;
        if (room.behindSurface(p)) continue;
        ++front;
        nearInFront += d <= 0.05;
    }
    const double share = double(near) / double(vertices.size());
    const double frontShare = double(nearInFront) / double(std::max(front, 1));
    std::printf("%.1f %% of the vertices within 5 cm of the room's surfaces, RMS %.3f m; "
                "in front of the surfaces %.1f %% of %d\n",
        100 * share, std::sqrt(squaredSum / double(vertices.size())), 100 * frontShare, front);
    // The mesh is about as close as the key-frame clouds under the estimated poses (about 80 %);
    // a second surface behind the observed ones brings the share under 50 %, poses or clouds in
    // the wrong frame to a few per cent.
    EXPECT_GT(share, 0.7);
    EXPECT_GT(frontShare, 0.6);
}

} // namespace
