/*
 * Exposes an internal point cloud through the public mapping PointCloud interface, also defining
 * that interface's destructor. Positions and normals are read straight from the cloud, and their
 * raw pointers point into its storage; colours come through the cloud's getRgb, and the packed
 * RGB24 array is built once on first request and then kept in the wrapper.
 */
#include "slam/mapping/mapping_objects.hpp"

#include "util/checked_index.hpp"
#include "util/point_cloud.hpp"

namespace murvex {
namespace mapping {
PointCloud::~PointCloud() = default;
} // namespace mapping
} // namespace murvex

namespace slam {

namespace {

murvex::Vector3f publicVector(const Eigen::Vector3f &v) { return {v.x(), v.y(), v.z()}; }

} // namespace

PointCloudWrapper::PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud) : cloud(std::move(cloud)) {}

std::size_t PointCloudWrapper::size() const { return cloud->points.size(); }
bool PointCloudWrapper::empty() const { return cloud->points.empty(); }
bool PointCloudWrapper::hasNormals() const { return !cloud->normals.empty(); }
bool PointCloudWrapper::hasColors() const { return !cloud->colors.empty(); }

murvex::Vector3f PointCloudWrapper::getPosition(std::size_t index) const {
    return publicVector(util::checkedAt(cloud->points, index));
}

murvex::Vector3f PointCloudWrapper::getNormal(std::size_t index) const {
    return publicVector(util::checkedAt(cloud->normals, index));
}

std::array<std::uint8_t, 3> PointCloudWrapper::getRGB24(std::size_t index) const {
    // Zeroed first so a getRgb that writes nothing leaves black.
    std::array<std::uint8_t, 3> rgb24{};
    cloud->colors.getRgb(rgb24.data(), index);
    return rgb24;
}

const float *PointCloudWrapper::getPositionData() const {
    return cloud->points.empty() ? nullptr : cloud->points.front().data();
}

const float *PointCloudWrapper::getNormalData() const {
    return cloud->normals.empty() ? nullptr : cloud->normals.front().data();
}

const std::uint8_t *PointCloudWrapper::getRGB24Data() const {
    // No colours gives null before any buffer is made, so the once flag stays unused.
    if (cloud->colors.empty()) return nullptr;
    // Concurrent first callers wait for the single fill; later calls reuse it. With 1000 points
    // the buffer has 3000 bytes, point i at bytes 3i to 3i+2.
    std::call_once(rgbFilled, [this] {
        rgb.resize(size() * 3);
        for (std::size_t i = 0; i < size(); ++i) cloud->colors.getRgb(rgb.data() + 3 * i, i);
    });
    return rgb.empty() ? nullptr : rgb.data();
}

} // namespace slam
