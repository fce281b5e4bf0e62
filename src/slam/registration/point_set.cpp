/*
 * Builds, moves, concatenates and subsets point sets. The functions keep each present descriptor
 * at one column per feature column.
 */
#include "slam/registration/point_set.hpp"

#include <stdexcept>

namespace registration {

void PointSet::resize(Eigen::Index count) {
    // conservativeResize keeps the existing columns; new columns are undefined, and absent
    // descriptors are not touched.
    features.conservativeResize(4, count);
    if (hasNormals) normals.conservativeResize(3, count);
    if (hasObservationDirections) observationDirections.conservativeResize(3, count);
}

PointSet makePointSet(const std::vector<Eigen::Vector3f> &positions, const std::vector<Eigen::Vector3f> *normals) {
    PointSet set;
    const auto count = static_cast<Eigen::Index>(positions.size());
    set.features.resize(4, count);
    for (Eigen::Index i = 0; i < count; ++i) {
        // The pad row of 1 lets a 4×4 matrix apply its translation to the points.
        set.features.col(i) << positions[i], 1.0f;
    }
    if (normals) {
        // Checked after the positions are filled in; on a throw the set is discarded.
        if (normals->size() != positions.size()) {
            throw std::invalid_argument("makePointSet: one normal per position is needed.");
        }
        set.hasNormals = true;
        set.normals.resize(3, count);
        for (Eigen::Index i = 0; i < count; ++i) set.normals.col(i) = (*normals)[i];
    }
    return set;
}

void transformPointSet(PointSet &points, const Eigen::Matrix4f &transform) {
    // The whole matrix is applied, including its last row, so the pad row only stays 1 for a last
    // row of (0, 0, 0, 1).
    points.features = transform * points.features;
    const Eigen::Matrix3f rotation = transform.topLeftCorner<3, 3>();
    if (points.hasNormals) points.normals = rotation * points.normals;
    if (points.hasObservationDirections) points.observationDirections = rotation * points.observationDirections;
}

void appendPointSet(PointSet &target, const PointSet &other) {
    // An empty target takes the other set whole, including its descriptor flags.
    if (target.empty()) {
        target = other;
        return;
    }
    const Eigen::Index start = target.size();
    target.hasNormals = target.hasNormals && other.hasNormals;
    target.hasObservationDirections = target.hasObservationDirections && other.hasObservationDirections;
    // A dropped descriptor is cleared to zero columns so that no data is left over for the
    // surviving points.
    if (!target.hasNormals) target.normals.resize(3, 0);
    if (!target.hasObservationDirections) target.observationDirections.resize(3, 0);
    // Grows the target first; its existing columns are kept and the new ones are filled below.
    target.resize(start + other.size());
    target.features.rightCols(other.size()) = other.features;
    if (target.hasNormals) target.normals.rightCols(other.size()) = other.normals;
    if (target.hasObservationDirections) {
        target.observationDirections.rightCols(other.size()) = other.observationDirections;
    }
}

// Columns may repeat or come in any order; each must lie in [0, points.size()).
PointSet selectPoints(const PointSet &points, const std::vector<Eigen::Index> &columns) {
    PointSet out;
    out.hasNormals = points.hasNormals;
    out.hasObservationDirections = points.hasObservationDirections;
    out.resize(static_cast<Eigen::Index>(columns.size()));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto to = static_cast<Eigen::Index>(i);
        out.features.col(to) = points.features.col(columns[i]);
        if (out.hasNormals) out.normals.col(to) = points.normals.col(columns[i]);
        if (out.hasObservationDirections) out.observationDirections.col(to) = points.observationDirections.col(columns[i]);
    }
    return out;
}

} // namespace registration
