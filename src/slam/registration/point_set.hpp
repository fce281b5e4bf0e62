#ifndef MURVEX_SLAM_REGISTRATION_POINT_SET_HPP
#define MURVEX_SLAM_REGISTRATION_POINT_SET_HPP

#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace registration {

// Points as columns: features x, y, z, pad (pad = 1) and two optional descriptors of three rows,
// "normals" and "observationDirections" (vector from the point to the sensor). A descriptor is
// present when its flag is set; it then has one column per point.
struct PointSet {
    Eigen::Matrix4Xf features;
    Eigen::Matrix3Xf normals;
    Eigen::Matrix3Xf observationDirections;
    bool hasNormals = false;
    bool hasObservationDirections = false;

    Eigen::Index size() const { return features.cols(); }
    bool empty() const { return features.cols() == 0; }
    // Sets the point count and resizes the present descriptors (contents undefined).
    void resize(Eigen::Index count);
};

// A set of the positions, with the normals descriptor when `normals` is given; throws
// std::invalid_argument unless it holds one normal per position.
PointSet makePointSet(const std::vector<Eigen::Vector3f> &positions, const std::vector<Eigen::Vector3f> *normals);

// Moves the points by `transform` and rotates the descriptors by its rotation block; the
// matrix is used as given (see rigid_transformation.hpp for checks).
void transformPointSet(PointSet &points, const Eigen::Matrix4f &transform);

// Appends `other`'s points; a descriptor stays only when both sets carry it (an empty `target`
// takes `other`'s descriptors).
void appendPointSet(PointSet &target, const PointSet &other);

// The points of the listed columns, in the listed order, with their descriptors.
PointSet selectPoints(const PointSet &points, const std::vector<Eigen::Index> &columns);

} // namespace registration

#endif
