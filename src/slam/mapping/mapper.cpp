/*
 * Keeps the mapping API's view of the SLAM map: one record per key frame with its frames posed in
 * public form, an optional point cloud and the latest mesh. addKeyFrame records key frames as they
 * are made, and updateMap follows pose changes and removals in the SLAM map. triggerCallback
 * publishes a snapshot listing the ids changed since the last output, first to the internal
 * callback and then to the output processor. waitUntilIdle blocks until a final output has been
 * delivered.
 */
#include "slam/mapping/mapper.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/LU>

#include "api/camera_impl.hpp"
#include "api/conversions.hpp"
#include "api/output_processor.hpp"
#include "cameras/depth_frame.hpp"
#include "cameras/frame_set.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/mapping_objects.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/checked_index.hpp"

namespace slam {

using murvex::mapping::Frame;
using murvex::mapping::MapperOutput;

Mapper::~Mapper() = default;

namespace {

// What the mapper reads of a tracker frame set: image slots where the input filled them, else
// the tracked frames.
struct MapperFrameSource {
    std::shared_ptr<const tracker::Camera> camera0, camera1;
    std::shared_ptr<util::Bitmap> image0, image1, color0;
    std::shared_ptr<tracker::DepthFrame> depth;
};

// Slot i prefers the tracked frame's camera and the legacy image's picture, falling back to the
// other source for each; a depth frame without a bitmap is dropped.
void readFrameSource(const tracker::FrameSet &frameSet, std::vector<tracker::Frame *> &scratch, MapperFrameSource &out) {
    frameSet.getTrackedFrames(scratch);
    auto slot = [&](std::size_t i, std::shared_ptr<const tracker::Camera> &camera, std::shared_ptr<util::Bitmap> &image) {
        const std::shared_ptr<tracker::Image> &legacy = frameSet.images[i];
        const tracker::Frame *frame = i < scratch.size() ? scratch[i] : nullptr;
        camera = frame && frame->camera ? frame->camera : legacy ? legacy->getCamera() : nullptr;
        image = legacy ? legacy->getSharedBitmap() : frame ? frame->bitmap : nullptr;
    };
    slot(0, out.camera0, out.image0);
    slot(1, out.camera1, out.image1);
    out.color0 = frameSet.images[0] ? frameSet.images[0]->getColorBitmap() : nullptr;
    out.depth = frameSet.images[0] ? frameSet.images[0]->getDepthFrame()
        : !scratch.empty()         ? scratch[0]->depthFrame
                                   : nullptr;
    if (out.depth && !out.depth->getSharedDepthBitmap()) out.depth.reset();
}

// The comparison is exact: any change in a component, however small, counts as a new pose.
bool samePose(const Pose &a, const Pose &b) {
    return a.position.x() == b.position.x() && a.position.y() == b.position.y() && a.position.z() == b.position.z() &&
        a.orientation.x() == b.orientation.x() && a.orientation.y() == b.orientation.y() &&
        a.orientation.z() == b.orientation.z() && a.orientation.w() == b.orientation.w();
}

murvex::Pose publicPose(double time, const Pose &pose) {
    return murvex::Pose::fromMatrix(time, api::toArray4x4(Pose::toMatrix(pose)));
}

std::shared_ptr<Frame> makeFrame(
    std::shared_ptr<const murvex::Camera> camera, std::shared_ptr<const murvex::Bitmap> image, double depthScale) {
    auto frame = std::make_shared<Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->image = std::move(image);
    // Non-depth frames get -1 as their depth scale.
    frame->depthScale = depthScale;
    return frame;
}

// A copy of the frame with another pose, and without its picture when `withImage` is false.
std::shared_ptr<const Frame> copyFrame(const std::shared_ptr<const Frame> &frame, const murvex::Pose &pose, bool withImage) {
    if (!frame) return nullptr;
    auto copy = std::make_shared<Frame>(*frame);
    copy->cameraPose.pose = pose;
    // The copy shares its picture with the original unless the picture is dropped here.
    if (!withImage) copy->image.reset();
    return copy;
}

// Set once the final output reached the user; shared with the completion so that a mapper
// destroyed early leaves it nothing dangling.
struct FinalDelivery {
    std::mutex mutex;
    std::condition_variable delivered;
    bool done = false;

    // done stays true, so every later waitUntilIdle returns at once.
    void markDone() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        delivered.notify_all();
    }
};

class MapperImpl : public Mapper {
public:
    MapperImpl(api::OutputProcessor *outputProcessor, InternalCallback internalCallback,
        const tracker::FrameSet &firstFrameSet)
        : outputProcessor(outputProcessor), internalCallback(std::move(internalCallback)),
          caches(std::make_shared<MappingCaches>()), finalDelivery(std::make_shared<FinalDelivery>()) {
        firstFrameSet.getTrackedFrames(scratchFrames);
        if (scratchFrames.empty()) {
            // Without tracked frames, only the identity offset for camera 0 exists.
            offsets.emplace_back();
            return;
        }
        // Each offset is primary * inverse(camera i pose); offset 0 is then set to an exact
        // identity rather than keeping any rounding.
        const Eigen::Matrix4d primary = scratchFrames[0]->getCameraPose();
        for (const tracker::Frame *frame : scratchFrames)
            offsets.push_back(Pose::fromMatrix(primary * frame->getCameraPose().inverse()));
        offsets[0] = Pose();
    }

    void addKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) override {
        const std::int64_t id = keyFrame.id;
        // A repeated id keeps its stored pose, which updateMap compares against; its time, frames
        // and point cloud are replaced.
        auto inserted = keyFrames.try_emplace(id);
        Entry &entry = inserted.first->second;
        if (inserted.second) entry.pose = keyFrame.pose;
        entry.time = keyFrame.time;
        entry.frameSet = buildFrameSet(frameSet, keyFrame.time, keyFrame.pose);
        entry.pointCloud = keyFrame.pointCloud ? std::make_shared<PointCloudWrapper>(keyFrame.pointCloud) : nullptr;
        // Marked new so that triggerCallback drops its pictures after the next output, and updated
        // so that the output lists it.
        newIds.insert(id);
        updatedIds.insert(id);
    }

    void updateMap(const Map &map) override {
        for (auto it = keyFrames.begin(); it != keyFrames.end();) {
            const KeyFrame *mapKeyFrame = map.findKeyFrame(static_cast<int>(it->first));
            // A key frame gone from the map is erased here, but its id still appears in the next
            // output's updated list.
            if (!mapKeyFrame) {
                updatedIds.insert(it->first);
                newIds.erase(it->first);
                it = keyFrames.erase(it);
                continue;
            }
            Entry &entry = it->second;
            // Only a changed pose reposes the frames; pictures already dropped stay dropped,
            // because reposed keeps whatever pictures the frames have.
            if (!samePose(entry.pose, mapKeyFrame->pose)) {
                updatedIds.insert(it->first);
                entry.pose = mapKeyFrame->pose;
                entry.time = mapKeyFrame->time;
                entry.frameSet = reposed(*entry.frameSet, entry.time, entry.pose, true);
            }
            ++it;
        }
    }

    void setMesh(std::shared_ptr<const reconstruction::Mesh> newMesh) override {
        // A null mesh, or the one already wrapped, leaves the current wrapper in place.
        if (!newMesh || (mesh && mesh->wrapped() == newMesh)) return;
        mesh = std::make_shared<MeshWrapper>(std::move(newMesh));
    }

    void triggerCallback(bool finalMap) override {
        auto output = std::make_shared<MapperOutput>();
        output->finalMap = finalMap;
        auto map = std::make_shared<murvex::mapping::Map>();
        // The records are copied before the pictures are dropped below, so this output still holds
        // the new key frames' pictures.
        for (const auto &item : keyFrames)
            map->keyFrames.emplace_hint(map->keyFrames.end(), item.first, publishedRecord(item.first, item.second));
        output->map = std::move(map);
        output->updatedKeyFrames.assign(updatedIds.begin(), updatedIds.end());
        output->mesh = mesh;

        // The pictures of new key frames go only into this output: the mapper's own records
        // (and so later outputs) drop them now, and they are freed once this output is.
        for (std::int64_t id : newIds) {
            Entry &entry = keyFrames.at(id); // removals erase the id from newIds
            entry.frameSet = reposed(*entry.frameSet, entry.time, entry.pose, false);
        }
        newIds.clear();
        updatedIds.clear();

        // The internal callback sees the output before the output processor gets it.
        if (internalCallback) internalCallback(output);
        std::function<void()> completion;
        // Only a final output signals waitUntilIdle, and only once it is delivered; the completion
        // holds its own reference, so it stays valid after the mapper is gone.
        if (finalMap) completion = [delivery = finalDelivery] { delivery->markDone(); };
        if (outputProcessor && outputProcessor->hasMapperOutputCallback()) {
            auto task = std::make_shared<api::MapperOutputTask>();
            task->output = std::move(output);
            task->onDelivered = std::move(completion);
            outputProcessor->addMapperOutput(std::move(task));
        } else if (completion) {
            completion();
        }
    }

    void waitUntilIdle() override {
        std::unique_lock<std::mutex> lock(finalDelivery->mutex);
        // Returns only after a final output has been delivered or completed at once.
        finalDelivery->delivered.wait(lock, [this] { return finalDelivery->done; });
    }

private:
    struct Entry {
        Pose pose; // the map pose the frame poses were made from
        double time = 0;
        std::shared_ptr<const FrameSetWrapper> frameSet;
        std::shared_ptr<const PointCloudWrapper> pointCloud;
    };

    // Records of the output's own: the reconstruction sets the rgbFrame of an output's frame set
    // before the output is delivered, which must not reach outputs handed out earlier. The frames
    // and the point cloud are shared.
    static std::shared_ptr<const murvex::mapping::KeyFrame> publishedRecord(std::int64_t id, const Entry &entry) {
        auto record = std::make_shared<murvex::mapping::KeyFrame>();
        record->id = id;
        // Copying the wrapper gives this output a frame set of its own to fill in.
        record->frameSet = std::make_shared<FrameSetWrapper>(*entry.frameSet);
        record->pointCloud = entry.pointCloud;
        return record;
    }

    // One public camera per tracker camera, so that the per-camera caches are hit across key
    // frames.
    std::shared_ptr<const murvex::Camera> publicCamera(const std::shared_ptr<const tracker::Camera> &camera) {
        if (!camera) return nullptr;
        // Entries are never removed, so each tracker camera maps to the same public camera for the
        // mapper's lifetime, and the caches key on that object.
        auto found = cameras.find(camera);
        if (found != cameras.end()) return found->second;
        auto made = std::make_shared<api::InternalAPI::CameraImpl>(camera);
        cameras.emplace(camera, made);
        return made;
    }

    murvex::Pose offsetPose(double time, const Pose &pose, std::size_t offset) const {
        return publicPose(time, Pose::compose(pose, util::checkedAt(offsets, offset)));
    }

    std::shared_ptr<const FrameSetWrapper> reposed(
        const FrameSetWrapper &from, double time, const Pose &pose, bool withImages) const {
        auto to = std::make_shared<FrameSetWrapper>(from);
        const murvex::Pose primary = publicPose(time, pose);
        to->primaryFrame = copyFrame(from.primaryFrame, primary, withImages);
        to->rgbFrame = copyFrame(from.rgbFrame, primary, withImages);
        // The depth frame takes the primary pose when it shares the primary camera and camera 1's
        // offset otherwise; the secondary frame always takes camera 1's offset.
        if (from.depthFrame)
            to->depthFrame = copyFrame(
                from.depthFrame, offsetPose(time, pose, from.depthSharesPrimaryCamera() ? 0 : 1), withImages);
        if (from.secondaryFrame) to->secondaryFrame = copyFrame(from.secondaryFrame, offsetPose(time, pose, 1), withImages);
        return to;
    }

    std::shared_ptr<const FrameSetWrapper> buildFrameSet(const tracker::FrameSet &frameSet, double time, const Pose &pose) {
        MapperFrameSource source;
        readFrameSource(frameSet, scratchFrames, source);
        const std::shared_ptr<const murvex::Camera> primary = publicCamera(source.camera0);
        std::shared_ptr<const murvex::Camera> depthCamera;
        if (source.depth) {
            const std::shared_ptr<const tracker::Camera> own = source.depth->getDepthCamera();
            // A depth frame with its own camera gets a public camera of its own; otherwise it uses
            // the primary one.
            if (own && own != source.camera0) {
                depthCamera = publicCamera(own);
            } else {
                depthCamera = primary;
                // This flag is set once and never cleared, so it applies to every later frame set
                // of this mapper.
                depthSharesPrimaryCamera = true;
            }
        }

        FrameSetWrapper built(depthSharesPrimaryCamera, caches);
        built.primaryFrame = makeFrame(primary, source.image0, -1);
        if (source.color0) built.rgbFrame = makeFrame(primary, source.color0, -1);
        if (source.depth)
            built.depthFrame =
                makeFrame(depthCamera, source.depth->getSharedDepthBitmap(), source.depth->getDepthScale());
        // A second image identical to the first adds no secondary frame.
        if (source.image1 && source.image1 != source.image0)
            built.secondaryFrame = makeFrame(publicCamera(source.camera1), source.image1, -1);
        // The frames are made without poses and get them in reposed, which also returns the copy
        // stored in the entry.
        return reposed(built, time, pose, true);
    }

    api::OutputProcessor *outputProcessor;
    InternalCallback internalCallback;
    std::map<std::int64_t, Entry> keyFrames;
    std::shared_ptr<MeshWrapper> mesh;
    std::set<std::int64_t> updatedIds;
    std::set<std::int64_t> newIds;
    std::map<std::shared_ptr<const tracker::Camera>, std::shared_ptr<const murvex::Camera>> cameras;
    std::shared_ptr<MappingCaches> caches;
    std::vector<Pose> offsets; // camera i in the primary camera's frame
    bool depthSharesPrimaryCamera = false;
    std::shared_ptr<FinalDelivery> finalDelivery;
    std::vector<tracker::Frame *> scratchFrames;
};

} // namespace

std::unique_ptr<Mapper> Mapper::create(
    api::OutputProcessor *outputProcessor, InternalCallback internalCallback, const tracker::FrameSet &firstFrameSet) {
    return std::make_unique<MapperImpl>(outputProcessor, std::move(internalCallback), firstFrameSet);
}

} // namespace slam
