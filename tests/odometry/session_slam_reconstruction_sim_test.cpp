// Dense reconstruction fed by the SLAM driver on a rendered stereo recording: the mesh written
// at shut-down must lie on the room's surfaces.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <utility>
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

Eigen::Matrix4d rigidFit(const std::vector<Eigen::Vector3d> &estimated, const std::vector<Eigen::Vector3d> &actual) {
    Eigen::Matrix3Xd from(3, estimated.size()), to(3, actual.size());
    for (std::size_t i = 0; i < estimated.size(); ++i) {
        from.col(static_cast<Eigen::Index>(i)) = estimated[i];
        to.col(static_cast<Eigen::Index>(i)) = actual[i];
    }
    return Eigen::umeyama(from, to, false);
}

// Map frame to world: the rigid fit of the TRACKING outputs' positions to the true ones.
Eigen::Matrix4d outputsToWorld(const test_support::RenderedSessionRun &run, const test_support::Recording &truth) {
    std::vector<Eigen::Vector3d> estimated, actual;
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        if (run.outputs[i].status != 2) continue;
        estimated.push_back(run.outputs[i].getPosition());
        actual.push_back(truth.imuToWorld[run.frameOf[i]].block<3, 1>(0, 3));
    }
    return rigidFit(estimated, actual);
}

// Map frame to world: the rigid fit of the final key-frame poses (the map the mesh was made from)
// to the true poses at the same times.
Eigen::Matrix4d keyFramesToWorld(const std::string &trajectoryPath, const test_support::Recording &truth) {
    std::vector<Eigen::Vector3d> estimated, actual;
    std::ifstream in(trajectoryPath);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json keyFrame = nlohmann::json::parse(line);
        const double time = keyFrame.at("time").get<double>();
        const auto frame = std::find_if(truth.times.begin(), truth.times.end(),
            [time](double t) { return std::abs(t - time) < 1e-6; });
        if (frame == truth.times.end()) continue;
        const nlohmann::json &p = keyFrame.at("position");
        estimated.emplace_back(p.at("x").get<double>(), p.at("y").get<double>(), p.at("z").get<double>());
        actual.push_back(truth.imuToWorld[static_cast<std::size_t>(frame - truth.times.begin())].block<3, 1>(0, 3));
    }
    if (estimated.size() < 3) throw std::runtime_error("too few key frames in " + trajectoryPath);
    return rigidFit(estimated, actual);
}

struct MeshCloseness {
    double share = 0;      // of all vertices, within 5 cm of a true surface
    double rms = 0;        // metres
    double frontShare = 0; // the same among the vertices in front of the true surfaces
    int front = 0;
};

MeshCloseness closeness(const std::vector<Eigen::Vector3d> &vertices, const SimRoom &room, const Eigen::Matrix4d &toWorld) {
    int near = 0, nearInFront = 0;
    MeshCloseness out;
    double squaredSum = 0;
    for (const Eigen::Vector3d &v : vertices) {
        const Eigen::Vector3d p = toWorld.topLeftCorner<3, 3>() * v + toWorld.block<3, 1>(0, 3);
        const double d = room.distance(p);
        squaredSum += d * d;
        near += d <= 0.05;
        if (room.behindSurface(p)) continue;
        ++out.front;
        nearInFront += d <= 0.05;
    }
    out.share = double(near) / double(vertices.size());
    out.rms = std::sqrt(squaredSum / double(vertices.size()));
    out.frontShare = double(nearInFront) / double(std::max(out.front, 1));
    return out;
}

using ReconstructionWithSlamDriverOnRenderedStereo = test_support::TemporaryWorkingDirectory;

TEST_F(ReconstructionWithSlamDriverOnRenderedStereo, WritesTheMeshAtShutDown) {
    odometry::Parameters parameters;
    parameters.slam.reconstructionEnabled = true;
    parameters.slam.reconstructionMeshOutputPath = "mesh.obj";
    parameters.slam.trajectoryPath = "trajectory.jsonl";
    // Key frames take their depth from the stereo pair, with surface normals: without them the
    // fusion takes the viewing rays as normals and tilts every local plane towards the camera.
    parameters.slam.keyframeDepthFrames = true;
    parameters.odometry.stereoDepthEnabled = true;
    parameters.tracker.useRectification = true;
    parameters.tracker.depthCloudNormals = true;
    const test_support::SlamDriverRun run = test_support::runWithSlamDriver(SLAM_DRIVER_SIM_DIR, parameters);
    EXPECT_GT(run.session.resultsApplied, 10);
    const std::vector<Eigen::Vector3d> vertices = readObjVertices("mesh.obj");
    std::printf("%zu mesh vertices\n", vertices.size());
    ASSERT_GT(vertices.size(), 100u);

    const SimRoom room(SLAM_DRIVER_SIM_DIR);
    const test_support::Recording truth = test_support::readRecording(SLAM_DRIVER_SIM_DIR);
    // The mesh is in the map frame: the key frames place it in the world. The outputs' fit is
    // printed too; it also carries the odometry's drift against the map.
    const MeshCloseness byKeyFrames = closeness(vertices, room, keyFramesToWorld("trajectory.jsonl", truth));
    const MeshCloseness byOutputs = closeness(vertices, room, outputsToWorld(run.session, truth));
    for (const auto &[name, c] : {std::pair{"key-frame", byKeyFrames}, std::pair{"output", byOutputs}}) {
        std::printf("%s alignment: %.1f %% of the vertices within 5 cm of the room's surfaces, RMS %.3f m; "
                    "in front of the surfaces %.1f %% of %d\n",
            name, 100 * c.share, c.rms, 100 * c.frontShare, c.front);
    }
    // Vertices tilted by viewing-ray normals or a second surface behind the observed ones bring the
    // share under 85 %, poses or clouds in the wrong frame to a few per cent.
    EXPECT_GT(byKeyFrames.share, 0.9);
    EXPECT_GT(byKeyFrames.frontShare, 0.85);
    EXPECT_GT(byOutputs.share, 0.85);
}

} // namespace
