#include "slam/map/map_search.hpp"

#include "slam/map/map.hpp"

namespace slam {

namespace {

Eigen::Vector3d cloudReferencePoint(const KeyFrame &keyFrame) {
    return keyFrame.pose.transformPoint(keyFrame.pointCloud->meanPoint.cast<double>());
}

class MapSearchImpl : public MapSearch {
public:
    std::vector<const KeyFrame *> keyFramesAfter(const Map &map, int keyFrameId, int maxCount) override {
        std::vector<const KeyFrame *> out;
        if (maxCount <= 0) return out;
        for (const KeyFrame &keyFrame : map.keyFrames()) {
            if (keyFrame.id <= keyFrameId) continue;
            out.push_back(&keyFrame);
            if (static_cast<int>(out.size()) >= maxCount) break;
        }
        return out;
    }

    const KeyFrame *nearestKeyFrame(const Map &map, const std::vector<int> &candidates, const KeyFrame &keyFrame,
        float maxDistance) override {
        if (maxDistance < 0 || candidates.empty() || !keyFrame.pointCloud) return nullptr;
        const Eigen::Vector3d reference = cloudReferencePoint(keyFrame);
        const KeyFrame *best = nullptr;
        float bound = maxDistance * maxDistance;
        for (int id : candidates) {
            if (id == keyFrame.id) continue;
            const KeyFrame &candidate = map.keyFrame(id);
            if (!candidate.pointCloud) continue;
            const auto distance = static_cast<float>((cloudReferencePoint(candidate) - reference).squaredNorm());
            if (bound > distance) {
                best = &candidate;
                bound = distance;
            }
        }
        return best;
    }
};

} // namespace

std::unique_ptr<MapSearch> MapSearch::create() { return std::make_unique<MapSearchImpl>(); }

} // namespace slam
