#include "slam/triangulator.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/orb_descriptors.hpp"
#include "util/checked_index.hpp"

namespace slam {

bool triangulateBearings(const Eigen::Vector3d &a, const Eigen::Vector3d &b, const Eigen::Matrix4d &bToA,
    double minDistance, double maxDistance, Eigen::Vector3d &point) {
    const Eigen::Vector3d t = bToA.block<3, 1>(0, 3);
    const Eigen::Vector3d rotatedB = bToA.block<3, 3>(0, 0) * b;
    const double sine = a.cross(rotatedB).norm();
    // Parallel rays have no depth.
    if (!(sine > 0)) return false;
    const double depthA = rotatedB.cross(t).norm() / sine;
    const double depthB = a.cross(t).norm() / sine;
    const Eigen::Vector3d s = depthA * a;
    const Eigen::Vector3d r = t + depthB * rotatedB;
    const Eigen::Vector3d x = (depthB * s + depthA * r) / (depthA + depthB);
    const Eigen::Vector3d reversedB = t - depthB * rotatedB;
    const double gap = (r - s).squaredNorm();
    if (gap > std::min({(r + s).squaredNorm(), (reversedB - s).squaredNorm(), (reversedB + s).squaredNorm()})) {
        return false;
    }
    const double squared = x.squaredNorm();
    if (!(minDistance * minDistance < squared && squared <= maxDistance * maxDistance)) return false;
    point = x;
    return true;
}

namespace {

bool pixelBearing(const Camera::Model &model, const MultiLevelKeyPoint &keyPoint, Eigen::Vector2f &modelPoint,
    Eigen::Vector3d &bearing) {
    return model.pixelToNormalized({keyPoint.x, keyPoint.y}, modelPoint) && model.pixelToBearing(modelPoint, bearing);
}

bool projectsToPixel(const Camera::Model &model, const Eigen::Vector3d &point) {
    Eigen::Vector2f modelPoint, pixel;
    return model.projectPoint(point, modelPoint) && model.normalizedToPixel(modelPoint, pixel);
}

double normalizedError(const Eigen::Vector3d &bearing, const Eigen::Vector3d &point) {
    return (bearing.head<2>() / bearing.z() - point.head<2>() / point.z()).squaredNorm();
}

class TriangulatorImpl : public Triangulator {
public:
    TriangulatorImpl(int &nextMapPointId, const odometry::Parameters &parameters)
        : nextMapPointId(nextMapPointId), parameters(parameters) {}

    int triangulateMatches(Map &map, const Camera &camera, float focalLength, std::vector<cv::DMatch> &matches,
        const std::vector<MultiLevelKeyPoint> &previous, const std::vector<MultiLevelKeyPoint> &current,
        const Pose &relativePose, KeyFrame &keyFrame) override {
        const double threshold = parameters.slam.twoViewAcceptanceThreshold;
        const double maxSquaredError = threshold * threshold;
        const Camera::Model &model = *camera.model;
        // Previous camera frame to current camera frame.
        const Pose previousToCurrent = Pose::normalized(
            Pose::compose(camera.pose, Pose::compose(relativePose, Pose::inverse(camera.pose))));
        const Eigen::Matrix4d previousToCurrentMatrix = Pose::toMatrix(previousToCurrent);
        const Pose currentToPrevious = Pose::inverse(previousToCurrent);

        std::size_t kept = 0;
        for (std::size_t j = 0; j < matches.size(); ++j) {
            cv::DMatch match = matches[j];
            const MultiLevelKeyPoint &p = previous[util::checkedIndex(match.trainIdx, previous.size())];
            const MultiLevelKeyPoint &q = current[util::checkedIndex(match.queryIdx, current.size())];
            Eigen::Vector2f previousModelPoint, currentModelPoint;
            Eigen::Vector3d bp, bq, x;
            if (!pixelBearing(model, p, previousModelPoint, bp) || !pixelBearing(model, q, currentModelPoint, bq)) {
                continue;
            }
            if (!triangulateBearings(bq, bp, previousToCurrentMatrix, 0, 1e100, x)) continue;
            const Eigen::Vector3d xPrevious = currentToPrevious.transformPoint(x);
            if (!projectsToPixel(model, xPrevious) || !projectsToPixel(model, x)) continue;
            const double error = std::max(normalizedError(bp, xPrevious), normalizedError(bq, x));
            if (error > maxSquaredError) continue;

            KeyPointObservation &observation = createMapPoint(map, keyFrame, camera.pose, x, q, focalLength);
            observation.stereo = false;
            observation.depth = static_cast<float>(x.norm());
            observation.keyPoints.push_back({camera.id, currentModelPoint.x(), currentModelPoint.y()});
            match.distance = static_cast<float>(error);
            matches[kept++] = match;
        }
        matches.resize(kept);
        keepUniqueMatches(matches);
        return static_cast<int>(kept);
    }

    cv::Mat drawDebugImage(const cv::Mat &image) override { return image; }

private:
    KeyPointObservation &createMapPoint(Map &map, const KeyFrame &keyFrame, const Pose &cameraPose,
        const Eigen::Vector3d &point, const MultiLevelKeyPoint &keyPoint, float focalLength) {
        const int id = nextMapPointId++;
        MapPoint &mapPoint = map.pendingKeyFrame() == &keyFrame ? map.addPendingMapPoint(id) : map.addMapPoint(id);
        const Pose cameraToWorld = Pose::compose(keyFrame.pose, Pose::inverse(cameraPose));
        mapPoint.position = cameraToWorld.transformPoint(point);
        const Eigen::Vector3f offset = (mapPoint.position - cameraToWorld.position).cast<float>();
        const Eigen::Vector3f direction = offset.squaredNorm() > 0 ? Eigen::Vector3f(offset / offset.norm()) : offset;
        const float distance = static_cast<float>(point.norm());
        DescriptorObservationImpl<32> observation;
        observation.viewDirection = {direction.x(), direction.y(), direction.z()};
        for (const LevelDescriptor &level : keyPoint.descriptors) {
            observation.logScaledDistance =
                std::log(std::pow(parameters.slam.orbScaleFactor, static_cast<float>(level.level)) * distance / focalLength);
            observation.descriptor = level.descriptor;
            map.addDescriptor(id, observation, 32);
        }
        return map.addObservation(keyFrame.id, id);
    }

    // Keeps, smallest distance first, one match per query and per train index.
    void keepUniqueMatches(std::vector<cv::DMatch> &matches) {
        std::stable_sort(matches.begin(), matches.end(),
            [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        usedQueries.clear();
        usedTrains.clear();
        std::size_t kept = 0;
        for (const cv::DMatch &match : matches) {
            if (usedTrains.count(match.trainIdx) || usedQueries.count(match.queryIdx)) continue;
            usedTrains.insert(match.trainIdx);
            usedQueries.insert(match.queryIdx);
            matches[kept++] = match;
        }
        matches.resize(kept);
    }

    int &nextMapPointId;
    const odometry::Parameters &parameters;
    std::unordered_set<int> usedQueries, usedTrains;
};

} // namespace

std::unique_ptr<Triangulator> Triangulator::create(int &nextMapPointId, const odometry::Parameters &parameters) {
    return std::make_unique<TriangulatorImpl>(nextMapPointId, parameters);
}

} // namespace slam
