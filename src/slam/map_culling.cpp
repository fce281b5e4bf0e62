#include "slam/map_culling.hpp"

#include <vector>

#include "slam/map/map.hpp"

namespace slam {
namespace {

// A point that only its own key frame sees cannot be triangulated again by anyone else.
constexpr std::size_t kMinUndescribedObservers = 2;

class MapCullingImpl : public MapCulling {
public:
    explicit MapCullingImpl(const odometry::Parameters::SlamGroup &settings) : settings(settings) {}

    void cullKeyFrameMapPoints(Map &map, int keyFrameId) override {
        removal.clear();
        for (int id : map.keyFrameMapPointIds(keyFrameId)) {
            if (map.observationCount(id) < kMinUndescribedObservers && !map.hasDescriptors(id)) removal.push_back(id);
        }
        map.removeMapPoints(removal, true);
    }

    bool cullAfterKeyFrame(Map &map) override {
        const KeyFrame *lagging = keyFrameWithNewer(map, settings.cullingLag);
        if (!lagging) return false;

        // Described points stay until the lag has passed: re-recognition may still match them.
        removal.clear();
        for (int id : map.keyFrameMapPointIds(lagging->id)) {
            const int observers = static_cast<int>(map.observationCount(id));
            if (observers < settings.mapPointMinObservations && map.hasDescriptors(id)) removal.push_back(id);
        }
        map.removeMapPoints(removal, true);

        if (settings.maxKeyframes == 0 || map.keyFrameCount() <= settings.maxKeyframes) return false;
        map.removeKeyFrame(map.keyFrames().begin()->id);
        return true;
    }

private:
    // The committed key frame that has exactly `newer` newer ones; null when there is none.
    static const KeyFrame *keyFrameWithNewer(const Map &map, int newer) {
        if (newer < 0) return nullptr;
        int seen = 0;
        for (const KeyFrame &keyFrame : map.keyFramesReversed()) {
            if (seen == newer) return &keyFrame;
            ++seen;
        }
        return nullptr;
    }

    const odometry::Parameters::SlamGroup &settings;
    std::vector<int> removal;
};

} // namespace

std::unique_ptr<MapCulling> MapCulling::create(const odometry::Parameters::SlamGroup &parameters) {
    return std::make_unique<MapCullingImpl>(parameters);
}

} // namespace slam
