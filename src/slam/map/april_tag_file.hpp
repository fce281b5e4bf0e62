#ifndef MURVEX_SLAM_MAP_APRIL_TAG_FILE_HPP
#define MURVEX_SLAM_MAP_APRIL_TAG_FILE_HPP

#include <string>
#include <vector>

#include <Eigen/Core>

#include "util/se3.hpp"

namespace slam {

// One fiducial marker placed at a known pose in the world.
struct AprilTagDefinition {
    int id = 0;
    float size = 0; // edge of the black square, metres; corners at (±size/2, ±size/2, 0)
    std::string family;
    util::SE3<double, double> tagToWorld;

    // Corner 0..3 in the tag frame, in the detector's order: (-s/2, s/2), (s/2, s/2),
    // (s/2, -s/2), (-s/2, -s/2) with z = 0. Another index is an internal error.
    Eigen::Vector3d cornerPosition(int corner) const;
};

// Reads the marker list (a JSON array of objects with "id", "family", "size" and "tagToWorld",
// a 4x4 matrix given row by row), in file order. The path is the caller's choice and is opened
// as given. Every problem throws: std::runtime_error "Cannot open file: PATH" when the file
// cannot be read; std::invalid_argument for malformed JSON, a missing key ("Json has no key:
// KEY"), a value of the wrong type, a tagToWorld that is not 4 rows ("x:792") of 4 numbers
// ("x:797"), a repeated id ("AprilTag with id=ID is defined multiple times in PATH", checked
// before the matrix) and a matrix that is not a rigid transform.
std::vector<AprilTagDefinition> readAprilTagFile(const std::string &path);

} // namespace slam

#endif
