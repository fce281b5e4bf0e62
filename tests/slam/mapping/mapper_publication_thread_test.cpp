#include "slam/mapping/mapper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <murvex/mapping.hpp>

#include "api/output_processor.hpp"
#include "slam/mapping/mapper_scene.hpp"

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

TEST(MapperPublication, ReadersOfOldOutputsRaceWithNoPoseRewrite) {
    test_support::MapperScene scene;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create({});
    std::mutex mutex;
    std::vector<std::shared_ptr<const MapperOutput>> kept;
    processor->setMapperOutputCallback([&](std::shared_ptr<const MapperOutput> output) {
        readAll(*output);
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back(std::move(output));
    });
    auto mapper = slam::Mapper::create(processor.get(), nullptr, *scene.rig.frameSet);

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            std::vector<std::shared_ptr<const MapperOutput>> snapshot;
            {
                std::lock_guard<std::mutex> lock(mutex);
                snapshot = kept;
            }
            for (const auto &output : snapshot) readAll(*output);
        }
    });
    for (int step = 1; step <= 30; ++step) {
        if (step <= 10) mapper->addKeyFrame(scene.addKeyFrame(step), *scene.rig.frameSet);
        for (slam::KeyFrame &keyFrame : scene.map->keyFrames()) keyFrame.pose.position.x() += 0.01;
        mapper->updateMap(*scene.map);
        mapper->triggerCallback(false);
    }
    mapper->updateMap(*scene.map);
    mapper->triggerCallback(true);
    mapper->waitUntilIdle();
    stop = true;
    reader.join();

    // Every output carries the poses of its own step.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(kept.back()->finalMap);
    const auto &last = kept.back()->map->keyFrames.at(1)->frameSet->primaryFrame->cameraPose.pose;
    EXPECT_NEAR(last.position.x, 0.30, 1e-9);
}

} // namespace
