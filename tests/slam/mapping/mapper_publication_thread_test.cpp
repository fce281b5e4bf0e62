#include "slam/mapping/mapper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <murvex/mapping.hpp>
#include <opencv2/core.hpp>

#include "api/output_processor.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/reconstruction.hpp"
#include "slam/mapping/mapper_scene.hpp"
#include "tracker/image.hpp"

namespace {

using murvex::mapping::MapperOutput;

// Reads everything a user would read of an output.
double readAll(const MapperOutput &output) {
    double sum = 0;
    for (const auto &item : output.map->keyFrames) {
        const murvex::mapping::FrameSet &frames = *item.second->frameSet;
        for (const auto &frame : {frames.primaryFrame, frames.secondaryFrame}) {
            sum += frame->cameraPose.pose.position.x + frame->cameraPose.pose.orientation.w;
            if (frame->image) sum += frame->image->getConstData()[0];
        }
        if (frames.primaryFrame->image) sum += frames.getUndistortedFrame(frames.primaryFrame)->depthScale;
    }
    return sum;
}

// Outputs a caller keeps, read again and again on a thread of its own until stopped.
class KeptOutputs {
public:
    template <class Read> void startRereading(Read read) {
        reader = std::thread([this, read] {
            while (!stop) {
                for (const auto &output : snapshot()) read(*output);
            }
        });
    }
    void stopRereading() {
        stop = true;
        reader.join();
    }
    std::vector<std::shared_ptr<const MapperOutput>> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return outputs;
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<const MapperOutput>> outputs; // under mutex

private:
    std::atomic<bool> stop{false};
    std::thread reader;
};

TEST(MapperPublication, ReadersOfOldOutputsRaceWithNoPoseRewrite) {
    test_support::MapperScene scene;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create({});
    KeptOutputs kept;
    processor->setMapperOutputCallback([&](std::shared_ptr<const MapperOutput> output) {
        readAll(*output);
        std::lock_guard<std::mutex> lock(kept.mutex);
        kept.outputs.push_back(std::move(output));
    });
    auto mapper = slam::Mapper::create(processor.get(), nullptr, *scene.rig.frameSet);
    kept.startRereading(readAll);
    for (int step = 1; step <= 30; ++step) {
        if (step <= 10) mapper->addKeyFrame(scene.addKeyFrame(step), *scene.rig.frameSet);
        for (slam::KeyFrame &keyFrame : scene.map->keyFrames()) keyFrame.pose.position.x() += 0.01;
        mapper->updateMap(*scene.map);
        mapper->triggerCallback(false);
    }
    mapper->updateMap(*scene.map);
    mapper->triggerCallback(true);
    mapper->waitUntilIdle();
    kept.stopRereading();

    // Every output carries the poses of its own step.
    const auto outputs = kept.snapshot();
    ASSERT_FALSE(outputs.empty());
    EXPECT_TRUE(outputs.back()->finalMap);
    const auto &last = outputs.back()->map->keyFrames.at(1)->frameSet->primaryFrame->cameraPose.pose;
    EXPECT_NEAR(last.position.x, 0.30, 1e-9);
}

// What a caller can see of each key frame's colour frame in an output.
using ColourFrames = std::vector<std::tuple<std::int64_t, const murvex::mapping::Frame *, const murvex::Bitmap *>>;

ColourFrames colourFrames(const MapperOutput &output) {
    ColourFrames frames;
    for (const auto &item : output.map->keyFrames) {
        const auto &rgb = item.second->frameSet->rgbFrame;
        frames.emplace_back(item.first, rgb.get(), rgb ? rgb->image.get() : nullptr);
    }
    return frames;
}

// With texturing the reconstruction makes its staged copy of a key frame's colour picture the
// rgbFrame of the output that hands the key frame to a mesh job. Outputs delivered before, which
// hold the same key frame, must not change, neither while nor after that happens.
TEST(MapperPublication, KeptOutputsStayAsDeliveredWhenALaterOutputTakesAStagedColourFrame) {
    // OpenCV's own worker pool is not instrumented for ThreadSanitizer.
    cv::setNumThreads(0);
    odometry::Parameters parameters;
    parameters.slam.reconstructionEnabled = true;
    parameters.slam.reconstructionTexturing = true;
    parameters.slam.reconstructionTextureSize = 1024; // room for one picture, quick to fill
    std::unique_ptr<reconstruction::Reconstruction> worker = reconstruction::createAsyncReconstruction(parameters);
    test_support::MapperScene scene;
    std::unique_ptr<tracker::Image::Factory> images = tracker::Image::Factory::build(parameters);
    const auto giveColourPicture = [&] {
        const tracker::Frame &frame = *scene.rig.frameSet->frames[0];
        std::shared_ptr<tracker::Image> image = images->createMono(*frame.bitmap, frame.camera, 0, {Eigen::Matrix4d::Identity()});
        image->setColorBitmap(util::Bitmap::createFilled(
            test_support::StereoFrameSet::kWidth, test_support::StereoFrameSet::kHeight, murvex::ColorFormat::RGB));
        scene.rig.frameSet->images[0] = std::move(image);
    };

    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create({});
    KeptOutputs kept;
    std::vector<ColourFrames> asDelivered; // under kept.mutex
    processor->setMapperOutputCallback([&](std::shared_ptr<const MapperOutput> output) {
        std::lock_guard<std::mutex> lock(kept.mutex);
        asDelivered.push_back(colourFrames(*output));
        kept.outputs.push_back(std::move(output));
    });
    // The SLAM side's hand-over, with the worker's business chosen by the test: a busy worker
    // only stages the newest key frame's colour frame.
    bool workerIdle = true;
    auto mapper = slam::Mapper::create(
        processor.get(),
        [&](std::shared_ptr<const MapperOutput> output) {
            worker->addKeyFrame(*output->map->keyFrames.rbegin()->second);
            if (!workerIdle) return;
            worker->waitUntilDone();
            worker->updateKeyFrames(std::move(output));
        },
        *scene.rig.frameSet);

    kept.startRereading(colourFrames);
    // Key frame 2 is staged while the worker is busy, stays in the next output without its
    // pictures and goes to the job of the output that brings key frame 3.
    const struct {
        int newKeyFrame; // 0: none
        bool idle;
    } steps[] = {{1, true}, {2, false}, {0, false}, {3, true}};
    for (const auto &step : steps) {
        if (step.newKeyFrame) {
            slam::KeyFrame &keyFrame = scene.addKeyFrame(step.newKeyFrame);
            giveColourPicture();
            mapper->addKeyFrame(keyFrame, *scene.rig.frameSet);
        }
        workerIdle = step.idle;
        mapper->updateMap(*scene.map);
        mapper->triggerCallback(false);
        processor->waitUntilDelivered();
    }
    worker->waitUntilDone();
    kept.stopRereading();

    std::lock_guard<std::mutex> lock(kept.mutex);
    const auto &outputs = kept.outputs;
    ASSERT_EQ(outputs.size(), 4u);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(colourFrames(*outputs[i]), asDelivered[i]) << "output " << i + 1;
    }
    // The staged copy did reach the output that handed key frame 2 over, and only that one.
    const auto &handedOver = outputs[3]->map->keyFrames.at(2)->frameSet->rgbFrame;
    ASSERT_TRUE(handedOver && handedOver->image);
    EXPECT_NE(handedOver->image, outputs[1]->map->keyFrames.at(2)->frameSet->rgbFrame->image);
    EXPECT_FALSE(outputs[2]->map->keyFrames.at(2)->frameSet->rgbFrame->image);
}

} // namespace
