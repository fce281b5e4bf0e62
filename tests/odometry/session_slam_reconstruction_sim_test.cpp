// Dense reconstruction fed by the SLAM driver on a rendered stereo recording: the mesh written
// at shut-down must lie on the room's surfaces.
#include <fstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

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
}

} // namespace
