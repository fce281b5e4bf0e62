/*
 * Matches key-frame key points to map points by bearing. Candidate positions are moved into the
 * camera frame, turned into unit bearings, projected stereographically into the unit square, and
 * indexed in a cell grid. Each key point group's pixel becomes a bearing whose grid neighbours
 * within the search angle are compared by descriptor, after scale and view-direction tests. The
 * best distance per group and map point goes into a UniqueMatcher, which returns the sorted or
 * unique list. The grid, the candidate lists and the matcher are scratch state reset on each call.
 */
#include "slam/reprojection_search.hpp"

#include <cmath>
#include <cstdint>

#include <Eigen/Core>

#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/orb_descriptors.hpp"
#include "util/image_cell_grid.hpp"
#include "util/unique_matcher.hpp"

namespace slam {

namespace {

// Points into the typed observation; valid only while that observation lives.
struct SearchDescriptorHeader {
    const float *direction;
    float logScale;
};

// The map stores one descriptor length; the header sits in the typed record.
SearchDescriptorHeader searchHeaderOf(const DescriptorObservation &observation, int descriptorBytes) {
    // Any length other than 64 bytes is read as the 32-byte record.
    if (descriptorBytes == 64) {
        const auto &typed = static_cast<const DescriptorObservationImpl<64> &>(observation);
        return {typed.viewDirection.data(), typed.logScaledDistance};
    }
    const auto &typed = static_cast<const DescriptorObservationImpl<32> &>(observation);
    return {typed.viewDirection.data(), typed.logScaledDistance};
}

// Matches the -1 the observation header uses for an unknown scale.
constexpr float kUnknownScale = -1;

class ReprojectionSearchImpl : public ReprojectionSearch {
public:
    // The angle is given in degrees; for example, 10° gives a cosine of about 0.985.
    explicit ReprojectionSearchImpl(const odometry::Parameters::SlamGroup &parameters)
        : searchCosine(std::cos(static_cast<double>(parameters.reprojectionSearchAngle) * M_PI / 180)),
          bitRatio(parameters.descriptorBitRatio), descriptors(OrbDescriptors::create(parameters)),
          matcher(util::UniqueMatcher::create()) {}

    const std::vector<cv::DMatch> &searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
        const std::vector<int> &candidates, const std::vector<KeyPointWithDescriptorObservation> &keyPoints,
        const Filter &filter, bool unique) override {
        // Thrown before the matcher is cleared, so the previous list stays intact.
        if (!filter) throw std::bad_function_call();
        matcher->clear();
        // Takes map-point positions into the camera frame through the inverse key-frame pose, then
        // the camera's pose.
        const Pose worldToCamera = Pose::compose(camera.pose, Pose::inverse(keyFrame.pose));
        const double c = searchCosine;
        // Cell size is half the sine of the search angle; 10° gives about 0.087 of the unit
        // square.
        grid.resize(1, 1, static_cast<float>(std::sqrt(1 - c * c) / 2));
        candidateIds.clear();
        candidateBearings.clear();
        for (int id : candidates) {
            const MapPoint &mapPoint = map.mapPoint(id, true);
            if (!map.hasDescriptors(mapPoint.id) || !filter(mapPoint)) continue;
            const Eigen::Vector3f p = worldToCamera.transformPoint(mapPoint.position).cast<float>();
            // A point at the camera centre has no direction and is skipped.
            if (p.squaredNorm() < 1e-12f) continue;
            const Eigen::Vector3f bearing = p / p.norm();
            float u, v;
            if (!bearingCell(bearing, u, v)) continue;
            // The grid stores the index shared by candidateIds and candidateBearings, which grow
            // in step.
            grid.add(u, v, candidateIds.size());
            candidateIds.push_back(mapPoint.id);
            candidateBearings.push_back(bearing);
        }
        // With no candidates, returns the cleared matcher's list.
        if (candidateIds.empty()) return matcher->sortedMatches();

        grid.build();
        const int descriptorBytes = map.descriptorSize();
        // The limit in bits is the ratio times the descriptor's bit count; 32 bytes at a ratio of
        // 0.25 gives 64.
        const float threshold = bitRatio * 8 * static_cast<float>(descriptorBytes);
        const double viewCosine = std::cos(static_cast<double>(descriptors->maxViewingAngle()) * M_PI / 180);
        const double logScaleLimit = std::log(static_cast<double>(descriptors->scaleSearchFactor()));
        // Counts the descriptor in 64-bit words; 32 bytes gives 4.
        const std::size_t words = static_cast<std::size_t>(descriptorBytes) / 8;

        // A group is the run of consecutive entries with equal groupId, from a up to but not
        // including b.
        for (std::size_t a = 0; a < keyPoints.size();) {
            std::size_t b = a + 1;
            while (b < keyPoints.size() && keyPoints[b].groupId == keyPoints[a].groupId) ++b;
            matchGroup(map, camera, keyPoints, a, b, c, threshold, viewCosine, logScaleLimit, descriptorBytes, words);
            a = b;
        }
        return unique ? matcher->uniqueMatches() : matcher->sortedMatches();
    }

    bool debugMapPointFlag(int) override { return false; }
    cv::Mat drawDebugImage(const cv::Mat &image) override { return image; }

private:
    // Stereographic projection of a unit vector into the unit square; the backward pole is invalid.
    static bool bearingCell(const Eigen::Vector3f &bearing, float &u, float &v) {
        // Forward (0,0,1) maps to (0.5, 0.5). A sideways bearing (1,0,0) gives u = 1 and is
        // rejected, so bearings 90° or more off the axis are invalid.
        const float g = bearing.z() + 1;
        if (g < 1e-6f) return false;
        u = (bearing.x() / g + 1) / 2;
        v = (bearing.y() / g + 1) / 2;
        return u >= 0 && u < 1 && v >= 0 && v < 1;
    }

    void matchGroup(const Map &map, const Camera &camera, const std::vector<KeyPointWithDescriptorObservation> &keyPoints,
        std::size_t a, std::size_t b, double c, float threshold, double viewCosine, double logScaleLimit,
        int descriptorBytes, std::size_t words) {
        // The group's pixel comes from its first entry; a null first observation skips the whole
        // group.
        if (!keyPoints[a].observation) return;
        Eigen::Vector2f modelPoint;
        Eigen::Vector3d ray;
        if (!camera.model->pixelToNormalized({keyPoints[a].x, keyPoints[a].y}, modelPoint)) return;
        if (!camera.model->pixelToBearing(modelPoint, ray)) return;
        const Eigen::Vector3f bearing = ray.cast<float>();
        float u, v;
        if (!bearingCell(bearing, u, v)) return;
        grid.query(u, v, nearby);
        for (std::uint64_t index : nearby) {
            // A dot product below the cosine means the candidate is more than the search angle
            // away from the ray.
            if (candidateBearings[index].dot(bearing) < c) continue;
            const int mapPointId = candidateIds[index];
            const ConstDescriptors stored = map.descriptors(mapPointId);
            // -1 marks that no descriptor pair has been compared yet.
            float best = -1;
            for (std::size_t e = 0; e < stored.size(); ++e) {
                const DescriptorObservation &mapDescriptor = stored[e];
                const SearchDescriptorHeader E = searchHeaderOf(mapDescriptor, descriptorBytes);
                for (std::size_t k = a; k < b; ++k) {
                    if (!keyPoints[k].observation) continue;
                    const DescriptorObservation &keyDescriptor = *keyPoints[k].observation;
                    const SearchDescriptorHeader G = searchHeaderOf(keyDescriptor, descriptorBytes);
                    // The scale test passes whenever either scale is unknown.
                    const bool scaleOk = E.logScale == kUnknownScale || G.logScale == kUnknownScale ||
                                         std::abs(E.logScale - G.logScale) <= logScaleLimit;
                    const double I = G.direction[0] * E.direction[0] + G.direction[1] * E.direction[1] +
                                     G.direction[2] * E.direction[2];
                    if (!scaleOk || !(I <= 0 || I >= viewCosine)) continue;
                    const float distance = descriptors->distance(mapDescriptor.data(), keyDescriptor.data(), words);
                    // Keeps the smallest distance over every stored descriptor of the map point
                    // and every entry of the group.
                    if (best < 0 || distance < best) best = distance;
                }
            }
            if (best >= 0 && best <= threshold) {
                // The query index is the group's first entry, and the train index is the map point
                // id.
                matcher->add(cv::DMatch(static_cast<int>(a), mapPointId, -1, best));
            }
        }
    }

    const double searchCosine;
    const float bitRatio;
    std::unique_ptr<OrbDescriptors> descriptors;
    std::unique_ptr<util::UniqueMatcher> matcher;
    std::vector<int> candidateIds;
    std::vector<Eigen::Vector3f> candidateBearings;
    // Receives the grid query results for one key point group at a time.
    std::vector<std::uint64_t> nearby;
    util::ImageCellGrid grid;
};

} // namespace

std::unique_ptr<ReprojectionSearch> ReprojectionSearch::create(const odometry::Parameters::SlamGroup &parameters) {
    return std::make_unique<ReprojectionSearchImpl>(parameters);
}

} // namespace slam
