/*
 * Drives slam::Mapper step by step through an api::OutputProcessor and checks what each delivered
 * MapperOutput holds: which key frames it reports as updated, which pictures and poses it carries,
 * when it is final, which mesh it keeps and where depth frames sit. The MapperSteps fixture
 * registers a user callback that collects outputs under a mutex. Each step feeds the scene's map,
 * clears the mesh and triggers one non-final output. outputs() waits for the processor to deliver
 * everything before copying the list. One test instead passes an internal callback to
 * Mapper::create and sets no user callback.
 */
#include "slam/mapping/mapper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <murvex/mapping.hpp>

#include "api/output_processor.hpp"
#include "cameras/depth_frame.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/mapping/mapper_scene.hpp"

namespace {

using murvex::mapping::MapperOutput;
using Outputs = std::vector<std::shared_ptr<const MapperOutput>>;
using namespace std::chrono_literals;

// Collects the ids of an output's key frames in the container's iteration order.
std::vector<std::int64_t> mapperIds(const MapperOutput &output) {
    std::vector<std::int64_t> ids;
    for (const auto &item : output.map->keyFrames) ids.push_back(item.first);
    return ids;
}

// at() throws std::out_of_range when the output has no such key frame, so a missing id fails the
// test instead of reading a bad entry.
const murvex::mapping::FrameSet &mapperFrames(const MapperOutput &output, std::int64_t id) {
    return *output.map->keyFrames.at(id)->frameSet;
}

// Room for every output of a test, so that none is dropped.
api::OutputProcessor::Options roomyQueue() {
    api::OutputProcessor::Options options;
    // The largest test here pushes five outputs, well within 16.
    options.mapperQueueCapacity = 16;
    return options;
}

class MapperSteps : public testing::Test {
protected:
    void SetUp() override {
        // The list is appended under mutex because outputs() reads the same vector from the test
        // thread.
        processor->setMapperOutputCallback([this](std::shared_ptr<const MapperOutput> output) {
            std::this_thread::sleep_for(2ms); // delivery clearly after the push
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(std::move(output));
        });
        // The null second argument means no internal callback, unlike the reconstruction-only
        // test; the rig's frame set is passed at creation as well as with each key frame.
        mapper = slam::Mapper::create(processor.get(), nullptr, *scene.rig.frameSet);
    }

    // Produces one non-final output; a null mesh keeps the last mesh set, as
    // MeshIsKeptUntilAnotherOneIsSet shows.
    void step() {
        mapper->updateMap(*scene.map);
        mapper->setMesh(nullptr);
        mapper->triggerCallback(false);
    }

    Outputs outputs() {
        // Blocks until every pushed output has gone through the callback, then returns a copy so
        // later deliveries cannot change what the test inspects.
        processor->waitUntilDelivered();
        std::lock_guard<std::mutex> lock(mutex);
        return delivered;
    }

    test_support::MapperScene scene;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(roomyQueue());
    std::unique_ptr<slam::Mapper> mapper;
    std::mutex mutex;
    Outputs delivered;
};

// Five outputs: key frame 1; key frames 2 and 3; a moved 2 and a removed 3, both listed as updated
// while the map keeps only 1 and 2; an unchanged map with nothing updated; and the final one
// triggered with true.
TEST_F(MapperSteps, UpdatesImagesPosesRemovalsAndTheFinalOutput) {
    mapper->addKeyFrame(scene.addKeyFrame(1), *scene.rig.frameSet);
    step();
    mapper->addKeyFrame(scene.addKeyFrame(2, 1.0), *scene.rig.frameSet);
    mapper->addKeyFrame(scene.addKeyFrame(3, 2.0), *scene.rig.frameSet);
    step();
    scene.map->keyFrame(2).pose.position.x() = 1.5; // optimisation moved it
    scene.map->removeKeyFrame(3);
    step();
    step(); // nothing changed
    mapper->updateMap(*scene.map);
    mapper->triggerCallback(true);
    mapper->waitUntilIdle();

    const Outputs out = outputs();
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0]->updatedKeyFrames, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(out[1]->updatedKeyFrames, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(out[2]->updatedKeyFrames, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(mapperIds(*out[2]), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(out[3]->updatedKeyFrames.empty());
    // Only the fifth output, from triggerCallback(true), is final; i is streamed so a failure
    // names the output.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i]->finalMap, i == 4) << i;

    // Pictures only in the first output that lists the key frame; earlier outputs keep theirs.
    EXPECT_TRUE(mapperFrames(*out[0], 1).primaryFrame->image);
    EXPECT_TRUE(mapperFrames(*out[0], 1).secondaryFrame->image);
    EXPECT_FALSE(mapperFrames(*out[1], 1).primaryFrame->image);
    EXPECT_TRUE(mapperFrames(*out[1], 2).primaryFrame->image);
    EXPECT_FALSE(mapperFrames(*out[2], 2).primaryFrame->image);
    EXPECT_FALSE(mapperFrames(*out[2], 2).secondaryFrame->image);

    // The move reaches the new output only; the secondary camera sits 0.1 m to the right.
    EXPECT_EQ(mapperFrames(*out[1], 2).primaryFrame->cameraPose.pose.position.x, 1.0);
    EXPECT_EQ(mapperFrames(*out[2], 2).primaryFrame->cameraPose.pose.position.x, 1.5);
    // The moved primary at 1.5 plus the 0.1 m offset gives 1.6, compared with a tolerance because
    // the offset is composed in floating point.
    EXPECT_NEAR(mapperFrames(*out[2], 2).secondaryFrame->cameraPose.pose.position.x, 1.6, 1e-12);
    EXPECT_EQ(mapperFrames(*out[2], 2).primaryFrame->cameraPose.pose.time, 2.0);
    // The same camera object is shared across outputs and key frames rather than rebuilt per
    // output.
    EXPECT_EQ(mapperFrames(*out[2], 2).primaryFrame->cameraPose.camera,
        mapperFrames(*out[0], 1).primaryFrame->cameraPose.camera);
}

// The user callback blocks until another thread opens the gate 50 ms later, so waitUntilIdle must
// block that long for returned to be true when it comes back.
TEST_F(MapperSteps, WaitUntilIdleReturnsAfterTheFinalCallbackReturned) {
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false, returned = false;
    processor->setMapperOutputCallback([&](std::shared_ptr<const MapperOutput>) {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return open; });
        returned = true;
    });
    mapper->addKeyFrame(scene.addKeyFrame(1), *scene.rig.frameSet);
    mapper->updateMap(*scene.map);
    mapper->triggerCallback(true);
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
        gateChanged.notify_all();
    });
    mapper->waitUntilIdle();
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        EXPECT_TRUE(returned);
    }
    opener.join();
}

// With an internal callback and no user callback, the internal callback runs before
// triggerCallback(false) returns and still sees key frame 1's picture, and the mapper lets go of
// the picture right after it.
TEST(MapperReconstructionOnly, PicturesAreFreedOnceTheInternalCallbackReturned) {
    test_support::MapperScene scene;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create({});
    bool hadPicture = false;
    auto mapper = slam::Mapper::create(processor.get(),
        [&](std::shared_ptr<const MapperOutput> output) {
            hadPicture = static_cast<bool>(output->map->keyFrames.at(1)->frameSet->primaryFrame->image);
        },
        *scene.rig.frameSet);
    mapper->addKeyFrame(scene.addKeyFrame(1), *scene.rig.frameSet);
    // The weak pointer observes the bitmap without keeping it alive; dropPictures releases the
    // scene's references so only the mapper's could keep it.
    const std::weak_ptr<util::Bitmap> picture = scene.rig.frameSet->frames[0]->bitmap;
    scene.dropPictures();
    mapper->updateMap(*scene.map);
    mapper->triggerCallback(false);
    EXPECT_TRUE(hadPicture);
    EXPECT_TRUE(picture.expired());
    mapper->triggerCallback(true);
    mapper->waitUntilIdle(); // no user callback: at once
}

// A null mesh does not clear the output's mesh: outputs 3 and 4 carry the mesh from output 2, and
// output 1 has none because nothing was set before it.
TEST_F(MapperSteps, MeshIsKeptUntilAnotherOneIsSet) {
    mapper->setMesh(nullptr);
    mapper->triggerCallback(false);
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mapper->setMesh(mesh);
    mapper->triggerCallback(false);
    mapper->setMesh(nullptr);
    mapper->triggerCallback(false);
    mapper->setMesh(mesh);
    mapper->triggerCallback(false);
    const Outputs out = outputs();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_FALSE(out[0]->mesh);
    ASSERT_TRUE(out[1]->mesh);
    EXPECT_EQ(out[2]->mesh, out[1]->mesh);
    EXPECT_EQ(out[3]->mesh, out[1]->mesh);
}

// Depth of its own camera sits where that camera is; one public camera per tracker camera, so
// the per-camera caches do not grow with the key frames.
TEST_F(MapperSteps, DepthFramesTakeTheirCamerasPose) {
    odometry::Parameters parameters;
    std::vector<std::shared_ptr<tracker::DepthFrame>> depthFrames;
    auto addWithDepth = [&](int id, bool ownCamera) {
        slam::KeyFrame &keyFrame = scene.addKeyFrame(id);
        auto depth = std::shared_ptr<tracker::DepthFrame>(tracker::DepthFrame::create(parameters));
        const auto &frames = scene.rig.frameSet->frames;
        const Eigen::Matrix4d imuToDepth = frames[1]->getCameraPose();
        // With ownCamera the depth frame uses the secondary camera and the transform of frames[1];
        // otherwise it reuses the primary camera with no transform, and the fourth argument flags
        // it as aligned.
        depth->initialize(64, 48, 0.001, !ownCamera, frames[0]->camera, ownCamera ? frames[1]->camera : frames[0]->camera,
            frames[0]->getCameraPose(), ownCamera ? &imuToDepth : nullptr);
        depth->setDepthBitmap(util::Bitmap::createFilled(64, 48, murvex::ColorFormat::GRAY16), nullptr);
        // Attached to the primary frame before addKeyFrame, which reads the rig's frame set.
        frames[0]->depthFrame = depth;
        mapper->addKeyFrame(keyFrame, *scene.rig.frameSet);
    };
    addWithDepth(1, true);
    addWithDepth(2, true);
    step();
    addWithDepth(3, false);
    step();
    const Outputs out = outputs();
    ASSERT_EQ(out.size(), 2u);
    const auto &first = mapperFrames(*out[0], 1);
    const auto &second = mapperFrames(*out[0], 2);
    ASSERT_TRUE(first.depthFrame && first.depthFrame->image);
    EXPECT_EQ(first.depthFrame->depthScale, 0.001);
    // Own-camera depth sits at the secondary camera's position, 0.1 m right of the primary.
    EXPECT_NEAR(first.depthFrame->cameraPose.pose.position.x, 0.1, 1e-12);
    // Key frames 1 and 2 get one public camera object, the same as the secondary frame's, so the
    // cache holds one entry per tracker camera.
    EXPECT_EQ(first.depthFrame->cameraPose.camera, second.depthFrame->cameraPose.camera);
    EXPECT_EQ(first.depthFrame->cameraPose.camera, first.secondaryFrame->cameraPose.camera);

    const auto &aligned = mapperFrames(*out[1], 3);
    EXPECT_EQ(aligned.depthFrame->cameraPose.pose.position.x, 0.0);
    EXPECT_EQ(aligned.depthFrame->cameraPose.camera, aligned.primaryFrame->cameraPose.camera);
    // For aligned depth, aligning to the primary returns the stored depth frame object itself
    // rather than a reprojected copy.
    EXPECT_EQ(aligned.getAlignedDepthFrame(aligned.primaryFrame), aligned.depthFrame);
}

} // namespace
