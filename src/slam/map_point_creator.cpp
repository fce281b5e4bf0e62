/*
 * Adds ORB-based map points to each new key frame and links them with the points already in the
 * map. createMapPoints detects key points in the first image. In stereo mode it triangulates them
 * inside the frame set and looks up the key points outside the stereo overlap in the local map. In
 * mono mode it matches them against the previous key frame's key points using the odometry motion.
 * In both modes it gives odometry-track map points the descriptors of nearby key points.
 * searchLocalMapByReprojection then folds single-view points into older map points found near a
 * reference key frame, using scratch vectors kept as members and reused on every call.
 */
#include "slam/map_point_creator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/orb_descriptors.hpp"
#include "slam/reprojection_search.hpp"
#include "slam/triangulator.hpp"
#include "tracker/frame_set_images.hpp"
#include "util/bitmap.hpp"
#include "util/checked_index.hpp"

namespace slam {

namespace {

// The key-frame creator passes an all-zero pose when the odometry motion is unknown.
bool isZeroPose(const Pose &pose) { return pose.position.isZero(0) && pose.orientation.coeffs().isZero(0); }

class MapPointCreatorImpl : public MapPointCreator {
public:
    MapPointCreatorImpl(int &nextMapPointId, const tracker::FrameSet &firstFrameSet,
        const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
        : stereoTriangulation(parameters.odometry.useStereoTriangulation), settings(parameters.slam),
          debugPublisher(debugPublisher),
          descriptors(OrbDescriptors::create(parameters.slam)),
          reprojectionSearch(ReprojectionSearch::create(parameters.slam)), mapSearch(MapSearch::create()) {
        // With descriptors supplied by the frame set or a zero ORB budget, detector and
        // triangulator stay null, and every createMapPoints call returns 0 at once.
        if (firstFrameSet.usesDescriptors() || settings.orbFeatureCount == 0) return;
        firstFrameSet.getTrackedFrames(trackedFrames);
        int width = 0, height = 0;
        // The detector takes the image size of the first tracked frame's camera.
        util::checkedAt(trackedFrames, 0)->camera->getImageSize(width, height);
        detector = descriptors->createDetector(width, height, parameters.tracker);
        // The triangulator gets the driver's id counter by reference, so the points it creates
        // draw ids from the same sequence as the rest of the map.
        triangulator = Triangulator::create(firstFrameSet, nextMapPointId, parameters);
    }

    int createMapPoints(Map &map, KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
        const std::vector<tracker::Feature> &tracks, const Camera &camera0, float focalLength, int secondCameraId,
        absl::flat_hash_map<int, int> &trackToMapPoint, absl::flat_hash_map<int, int> &mapPointToTrack,
        bool searchLocalMap, const Pose &relativePose, bool merge) override {
        // Null only when the constructor skipped ORB setup; then no key points are detected and
        // none are kept for the next key frame.
        if (!detector || !triangulator) return 0;
        frameSet.getTrackedFrames(trackedFrames);
        const tracker::Frame &frame0 = *util::checkedAt(trackedFrames, 0);
        // Key-frame sets without pixels (features-only input) get no ORB points.
        const util::Bitmap *image0 = tracker::frameSetBitmap(frameSet, trackedFrames, 0);
        if (!image0) return 0;
        detector->detect(image0->getMat(), currentKeyPoints);
        // The drawing runs only when the channel is enabled; the clone keeps the key-point overlay
        // off the frame's own pixels.
        publishImage(DebugPublisher::kChannelOrbKeyPoints,
            [&] { return descriptors->drawKeyPoints(image0->getMat().clone(), currentKeyPoints); });
        publishImage(DebugPublisher::kChannelOrbPyramid, [&] { return detector->pyramidImage(); });
        // This focal length scales the descriptors' log distances in attachKeyPointDescriptors,
        // while the focalLength argument goes to the triangulator.
        const float cameraFocalLength = static_cast<float>(frame0.camera->getFocalLength());

        int result = 0;
        // Stereo mode also needs a second tracked frame; a key frame with a single tracked frame
        // takes the matching branch below.
        if (stereoTriangulation && trackedFrames.size() > 1) {
            // createdIds is read below by key-point index, so it holds one map point id per entry
            // of currentKeyPoints; nonOverlapKeyPoints receives the key points outside the stereo
            // overlap.
            result = triangulator->triangulateStereo(map, frameSet, camera0, map.camera(secondCameraId), focalLength,
                currentKeyPoints, nonOverlapKeyPoints, createdIds, keyFrame);
            if (settings.separateNonOverlapKeypoints) {
                result += matchNonStereoOverlapKeyPoints(map, keyFrame, camera0, nonOverlapKeyPoints);
            }
            publishImage(DebugPublisher::kChannelTriangulation,
                [&] { return triangulator->drawDebugImage(image0->getMat()); });
            // Runs after triangulation because it removes the stereo point made for a key point
            // that lies on an odometry track.
            attachKeyPointDescriptors(map, tracks, currentKeyPoints, keyFrame, trackToMapPoint, cameraFocalLength, true);
            // Stereo key frames are not matched to the next key frame.
            currentKeyPoints.clear();
        } else {
            // Cleared so that no stereo ids from an earlier key frame remain.
            createdIds.clear();
            attachKeyPointDescriptors(map, tracks, currentKeyPoints, keyFrame, trackToMapPoint, cameraFocalLength, false);
            // Matching needs key points from a previous mono key frame and a known motion; an
            // all-zero relativePose skips triangulation, but the key points are still kept for the
            // next call.
            if (!previousKeyPoints.empty() && !isZeroPose(relativePose)) {
                descriptors->matchKeyPoints(previousKeyPoints, currentKeyPoints, matches);
                result = triangulator->triangulateMatches(map, camera0, focalLength, matches, previousKeyPoints,
                    currentKeyPoints, relativePose, keyFrame);
                publishImage(DebugPublisher::kChannelTriangulation,
                    [&] { return triangulator->drawDebugImage(image0->getMat()); });
            }
        }
        // The current key points become the next call's previous ones; after a stereo call this
        // vector is empty, so the next mono key frame has nothing to match against.
        std::swap(previousKeyPoints, currentKeyPoints);

        // Runs with skipTrackPoints set, so only points not tied to an odometry track are looked
        // up, and with the previous key frame as the default reference.
        if (searchLocalMap) {
            searchLocalMapByReprojection(map, keyFrame, nullptr, frameSet, mapPointToTrack, camera0, true, merge);
        }
        return result;
    }

    bool debugMapPointFlag(int mapPointId) override { return reprojectionSearch->debugMapPointFlag(mapPointId); }

    int searchLocalMapByReprojection(Map &map, KeyFrame &keyFrame, const KeyFrame *reference,
        const tracker::FrameSet &frameSet, const absl::flat_hash_map<int, int> &mapPointToTrack, const Camera &camera,
        bool skipTrackPoints, bool merge) override {
        // Each entry pairs one stored descriptor with the point's pixel in `camera`; a point with
        // several descriptors gives several entries sharing one groupId.
        searchEntries.clear();
        for (const KeyPointObservation &observation : map.keyFrameObservations(keyFrame.id)) {
            const int id = observation.mapPointId;
            if (skipTrackPoints && mapPointToTrack.contains(id)) continue;
            // Only observations whose first key point lies in this camera and converts to a pixel
            // are searched.
            if (observation.keyPoints.empty() || observation.keyPoints[0].cameraId != camera.id) continue;
            Eigen::Vector2f pixel;
            if (!camera.model->normalizedToPixel({observation.keyPoints[0].x, observation.keyPoints[0].y}, pixel)) {
                continue;
            }
            // Points already seen by two or more key frames stay as they are; only single-view
            // points are candidates for re-use.
            if (map.observationCount(id) >= 2) continue;
            // The entries point into the map's descriptor storage, so the map must not change
            // until the search below has finished.
            const ConstDescriptors stored = static_cast<const Map &>(map).descriptors(id);
            for (std::size_t i = 0; i < stored.size(); ++i) {
                searchEntries.push_back({pixel.x(), pixel.y(), id, &stored[i]});
            }
        }
        if (searchEntries.empty()) return 0;

        // For example, a key frame with no previous key frame searches around itself.
        if (!reference) reference = keyFrame.previous ? keyFrame.previous : &keyFrame;
        // Candidates are the points findSecondNeighborMapPoints reports around the reference, its
        // own included; the filter then drops every point this key frame already observes.
        collectCandidates(map, *reference, true);
        const auto &found = reprojectionSearch->searchByReprojection(map, keyFrame, camera, candidates,
            searchEntries, notObservedBy(map, keyFrame), true);

        int count = 0;
        for (const cv::DMatch &match : found) {
            // queryIdx indexes searchEntries and yields the new point's id; trainIdx is the id of
            // the older map point it matched.
            const int newId = util::checkedAt(searchEntries, static_cast<std::size_t>(match.queryIdx)).groupId;
            const int olderId = match.trainIdx;
            // Without merge, the first match of a point removes its observation from this key
            // frame, so any further match of the same point is skipped here.
            if (!map.hasObservation(keyFrame.id, newId)) continue;
            if (merge) {
                // The new point keeps its id and takes over the older point's place and observers.
                map.mapPoint(newId, true) = map.mapPoint(olderId, true);
                map.mapPoint(newId, true).id = newId;
                // The observer list is copied before the loop, which adds observations to the map
                // while walking it.
                observers = map.observingKeyFrames(olderId);
                for (int observer : observers) {
                    KeyPointObservation &copy = map.addObservation(observer, newId);
                    copy = map.observation(observer, olderId);
                    copy.mapPointId = newId;
                }
                // The older point is removed last, so its record and observations stay readable
                // while they are copied.
                map.removeMapPoint(olderId, true);
            } else {
                // Without merge, the older point takes over the key frame's observation (key
                // points, depth), and the new point loses it.
                KeyPointObservation &repointed = map.addObservation(keyFrame.id, olderId);
                repointed = map.observation(keyFrame.id, newId);
                repointed.mapPointId = olderId;
                map.removeObservation(keyFrame.id, newId);
            }
            ++count;
        }
        // The tracked frames are fetched again because this method can also be called on its own,
        // not only from createMapPoints.
        publishImage(DebugPublisher::kChannelLocalMapSearch, [&] {
            frameSet.getTrackedFrames(trackedFrames);
            const util::Bitmap *image0 = tracker::frameSetBitmap(frameSet, trackedFrames, 0);
            return image0 ? reprojectionSearch->drawDebugImage(image0->getMat()) : cv::Mat();
        });
        return count;
    }

private:
    // Draws only when the host asks for the channel.
    template <class Draw>
    void publishImage(int channel, const Draw &draw) {
        // The draw callback never runs without a publisher or with the channel off, so debug
        // drawing costs nothing in that case.
        if (!debugPublisher || !debugPublisher->isEnabled(channel)) return;
        const cv::Mat image = draw();
        if (!image.empty()) debugPublisher->publishImage(channel, image);
    }

    // Gives the map points of odometry tracks the descriptors of the nearest unused level-0 key
    // point within trackDescriptorPixelRadius. In stereo mode that key point's own new map point
    // duplicates the track's, so it hands over its descriptors and goes.
    int attachKeyPointDescriptors(Map &map, const std::vector<tracker::Feature> &tracks,
        const std::vector<MultiLevelKeyPoint> &keyPoints, const KeyFrame &keyFrame,
        const absl::flat_hash_map<int, int> &trackToMapPoint, float cameraFocalLength, bool stereo) {
        const float radius = settings.trackDescriptorPixelRadius;
        // A negative radius turns the hand-over off.
        if (radius < 0) return 0;
        // taken marks key points already given to a track, so each key point serves at most one
        // track.
        taken.assign(keyPoints.size(), 0);
        int count = 0;
        for (const tracker::Feature &track : tracks) {
            // Only tracks with a positive distance, a frameIndex[0] of 0 and a map point this key
            // frame observes are considered.
            if (!(track.distance > 0) || track.frameIndex[0] != 0) continue;
            const auto association = trackToMapPoint.find(track.id);
            if (association == trackToMapPoint.end()) continue;
            const int mapPointId = association->second;
            if (!map.hasObservation(keyFrame.id, mapPointId)) continue;
            KeyPointObservation &observation = map.observation(keyFrame.id, mapPointId);

            std::size_t nearest = keyPoints.size();
            float nearestSquared = std::numeric_limits<float>::infinity();
            for (std::size_t i = 0; i < keyPoints.size(); ++i) {
                const MultiLevelKeyPoint &keyPoint = keyPoints[i];
                // Only key points whose first descriptor is at pyramid level 0 can be given to a
                // track.
                if (taken[i] || keyPoint.descriptors.empty() || keyPoint.descriptors[0].level >= 1) continue;
                const float dx = keyPoint.x - track.point[0].x, dy = keyPoint.y - track.point[0].y;
                const float squared = dx * dx + dy * dy;
                if (squared < nearestSquared) {
                    nearest = i;
                    nearestSquared = squared;
                }
            }
            // The comparison uses squared distances: with radius 3, a key point 2 px right and 2
            // px down (8 < 9) is taken, and one 2 right and 3 down (13) is not; a zero radius
            // accepts none.
            if (nearest == keyPoints.size() || !(nearestSquared < radius * radius)) continue;
            taken[nearest] = 1;
            ++count;

            if (stereo) {
                // createdIds gives the stereo point triangulated from this key point.
                const int duplicateId = util::checkedAt(createdIds, nearest);
                const ConstDescriptors duplicate = static_cast<const Map &>(map).descriptors(duplicateId);
                for (std::size_t i = 0; i < duplicate.size(); ++i) {
                    map.addDescriptor(mapPointId, duplicate[i], map.descriptorSize());
                }
                // The duplicate is removed only after its descriptors were added to the track's
                // map point.
                map.removeMapPoint(duplicateId, true);
                continue;
            }
            const MapPoint &mapPoint = map.mapPoint(observation.mapPointId, true);
            // Depth and view direction come from the map point's position relative to the key
            // frame's position.
            const Eigen::Vector3f offset = (mapPoint.position - keyFrame.pose.position).cast<float>();
            const float distance = offset.norm();
            observation.depth = distance;
            // The 1e-6 floor avoids a division by zero for a point at the key frame's position.
            const Eigen::Vector3f direction = offset / std::max(distance, 1e-6f);
            DescriptorObservationImpl<32> descriptor;
            descriptor.viewDirection = {direction.x(), direction.y(), direction.z()};
            for (const LevelDescriptor &level : keyPoints[nearest].descriptors) {
                // One descriptor is added per pyramid level: distance 2, focal length 500, scale
                // factor 1.2 and level 2 give log(2 / 500 * 1.44) ≈ -5.16.
                descriptor.logScaledDistance = std::log(distance / cameraFocalLength *
                    std::pow(settings.orbScaleFactor, static_cast<float>(level.level)));
                descriptor.descriptor = level.descriptor;
                map.addDescriptor(observation.mapPointId, descriptor, 32);
            }
        }
        return count;
    }

    // Key points outside the stereo overlap have no depth: look them up among the local map's
    // points instead. Their descriptors carry no direction or scale.
    int matchNonStereoOverlapKeyPoints(Map &map, KeyFrame &keyFrame, const Camera &camera,
        const std::vector<MultiLevelKeyPoint> &keyPoints) {
        // searchDescriptors holds copies of the key-point descriptors for the entries; groupId
        // here is the key point's index, not a map point id.
        searchDescriptors.clear();
        searchEntries.clear();
        std::size_t total = 0;
        for (const MultiLevelKeyPoint &keyPoint : keyPoints) total += keyPoint.descriptors.size();
        searchDescriptors.reserve(total); // the entries point into it
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            for (const LevelDescriptor &level : keyPoints[i].descriptors) {
                DescriptorObservationImpl<32> &descriptor = searchDescriptors.emplace_back();
                descriptor.logScaledDistance = -1;
                descriptor.descriptor = level.descriptor;
                searchEntries.push_back({keyPoints[i].x, keyPoints[i].y, static_cast<int>(i), &descriptor});
            }
        }
        // The search runs around the previous key frame without that key frame's own points
        // (includeOwn false); a key frame with no previous key frame searches around itself.
        collectCandidates(map, keyFrame.previous ? *keyFrame.previous : keyFrame, false);
        const auto &found = reprojectionSearch->searchByReprojection(map, keyFrame, camera, candidates,
            searchEntries, notObservedBy(map, keyFrame), true);
        for (const cv::DMatch &match : found) {
            const KeyPointWithDescriptorObservation &entry =
                util::checkedAt(searchEntries, static_cast<std::size_t>(match.queryIdx));
            // trainIdx is the matched map point; it gets a non-stereo observation without depth
            // from this key frame.
            KeyPointObservation &observation = map.addObservation(keyFrame.id, match.trainIdx);
            observation.keyPoints.push_back({camera.id, 0, 0});
            observation.depth = -1;
            observation.stereo = false;
            Eigen::Vector2f modelPoint;
            // The pixel is stored in normalized coordinates; if the camera model cannot convert
            // it, the observation is removed again.
            if (camera.model->pixelToNormalized({entry.x, entry.y}, modelPoint)) {
                observation.keyPoints.back().x = modelPoint.x();
                observation.keyPoints.back().y = modelPoint.y();
            } else {
                map.removeObservation(keyFrame.id, match.trainIdx);
            }
        }
        // The count includes matches whose observation was removed above.
        return static_cast<int>(found.size());
    }

    void collectCandidates(const Map &map, const KeyFrame &around, bool includeOwn) {
        candidates.clear();
        // The callback appends each id found, and the list is rebuilt on every call.
        mapSearch->findSecondNeighborMapPoints(map, around, [this](int id) { candidates.push_back(id); }, includeOwn, 1);
    }

    static ReprojectionSearch::Filter notObservedBy(const Map &map, const KeyFrame &keyFrame) {
        // The filter holds a reference to the map, so it can be used only while that map lives.
        return [&map, id = keyFrame.id](const MapPoint &mapPoint) { return !map.hasObservation(id, mapPoint.id); };
    }

    const bool stereoTriangulation;
    // This is a reference into the constructor's parameters, which must outlive the creator.
    const odometry::Parameters::SlamGroup &settings;
    DebugPublisher *debugPublisher;
    std::unique_ptr<OrbDescriptors> descriptors;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<OrbDescriptors::Detector> detector;
    std::unique_ptr<Triangulator> triangulator;

    // Kept from one key frame to the next (mono mode).
    std::vector<MultiLevelKeyPoint> previousKeyPoints;
    // Per call.
    std::vector<MultiLevelKeyPoint> currentKeyPoints, nonOverlapKeyPoints;
    std::vector<tracker::Frame *> trackedFrames;
    // createdIds carries the stereo ids from triangulateStereo to attachKeyPointDescriptors;
    // observers is scratch for merging.
    std::vector<int> candidates, createdIds, taken, observers;
    std::vector<DescriptorObservationImpl<32>> searchDescriptors;
    std::vector<KeyPointWithDescriptorObservation> searchEntries;
    std::vector<cv::DMatch> matches;
};

} // namespace

std::unique_ptr<MapPointCreator> MapPointCreator::create(int &nextMapPointId, const tracker::FrameSet &firstFrameSet,
    const odometry::Parameters &parameters, DebugPublisher *debugPublisher) {
    return std::make_unique<MapPointCreatorImpl>(nextMapPointId, firstFrameSet, parameters, debugPublisher);
}

} // namespace slam
