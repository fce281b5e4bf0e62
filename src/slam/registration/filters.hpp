#ifndef MURVEX_SLAM_REGISTRATION_FILTERS_HPP
#define MURVEX_SLAM_REGISTRATION_FILTERS_HPP

#include <Eigen/Core>

#include "slam/registration/point_set.hpp"

// Point-set filters. Each returns a new set carrying the input's descriptors.
namespace registration {

// Octree subsampling: the bounding cube is split into eight until a node holds at most
// kOctreeMaxPointsPerNode points or its side is at most maxSizeByNode; each leaf keeps its first
// point. Kept points stay in their input order.
PointSet octreeSubsample(const PointSet &points, float maxSizeByNode);

// Adds the "normals" descriptor: the direction of least scatter of each point's k nearest
// points (itself included) within maxDistance; an all-zero normal when fewer than
// kMinNormalNeighbours are found.
PointSet estimateNormals(const PointSet &points, int knn, float maxDistance);

// Adds "observationDirections": from each point to the sensor at `sensor`.
PointSet addObservationDirections(const PointSet &points, const Eigen::Vector3f &sensor);

// Turns each normal to face the sensor (needs both descriptors; throws std::invalid_argument).
PointSet orientNormalsTowardsSensor(const PointSet &points);

// Keeps, in order, the points whose normal has a component that is not 0 (NaN counts as not
// 0). Throws std::invalid_argument when the set has no normals.
void removePointsWithoutNormals(PointSet &points);

} // namespace registration

#endif
