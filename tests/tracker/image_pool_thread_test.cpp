// Pooled images go to another thread, which builds their pyramids and drops them, and the input
// thread reuses them: run under ThreadSanitizer. An image handed on must still show its own
// picture when the other thread reads it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/cpu_image.hpp"
#include "support/test_cameras.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Image;

constexpr int kPoolWidth = 160;
constexpr int kPoolHeight = 120;
constexpr int kShifts = 4;
constexpr int kShiftStep = 4;

std::unique_ptr<util::Bitmap> cropGray(const cv::Mat &scene, int x) {
    // Copies the 160 by 120 window whose left edge is at column x of the scene into a new
    // one-channel 8-bit bitmap. x must leave the window inside the scene, so x ≤ kShifts *
    // kShiftStep.
    auto bitmap = util::Bitmap::create(kPoolWidth, kPoolHeight, 1, util::Bitmap::DataType::UINT8);
    scene(cv::Rect(x, 0, kPoolWidth, kPoolHeight)).copyTo(bitmap->getMat());
    return bitmap;
}

using test_support::matOf;

TEST(ImagePoolThreads, ImagesDroppedOnAnotherThreadAreReusedSafely) {
    // With no OpenCV worker threads, only the input thread and the odometry thread below touch the
    // images.
    cv::setNumThreads(0);
    odometry::Parameters parameters;
    auto factory = Image::Factory::build(parameters);
    const auto camera = test_support::pinholeCamera(kPoolWidth, kPoolHeight, 150, kPoolWidth / 2.0, kPoolHeight / 2.0);
    const std::vector<Eigen::Matrix4d> poses{Eigen::Matrix4d::Identity()};
    // The scene is 16 columns wider than a crop, so the four crops at x = 0, 4, 8 and 12 are four
    // different pictures of one blurred texture.
    cv::Mat scene(kPoolHeight, kPoolWidth + kShifts * kShiftStep, CV_8UC1);
    cv::RNG(3).fill(scene, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), 1.5);
    std::vector<std::unique_ptr<util::Bitmap>> crops;
    for (int i = 0; i < kShifts; ++i) crops.push_back(cropGray(scene, i * kShiftStep));

    // Keeps the index of the crop an image was made from, so the reader can check the image's
    // pixels against its source.
    struct Item {
        std::shared_ptr<Image> image;
        int cropGray;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> queue;
    bool done = false;
    // Only the odometry thread writes these counters. They are read after join, which orders those
    // writes before the checks.
    int wrongPixels = 0, sameAsPrevious = 0, compared = 0;
    std::thread odometry([&] {
        std::shared_ptr<Image> previous;
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return !queue.empty() || done; });
                // Breaks only when the queue is empty, so items queued before done are still
                // drained.
                if (queue.empty()) break;
                item = std::move(queue.front());
                queue.pop_front();
            }
            // Wakes the input thread, which may be waiting for room in the queue.
            changed.notify_all();
            // Any pixel that differs from the source crop counts, such as a pooled buffer refilled
            // with another frame while this one was in flight.
            if (cv::norm(matOf(*item.image), crops[item.cropGray]->getMat(), cv::NORM_INF) != 0) ++wrongPixels;
            if (previous) {
                // Builds both pyramids on this thread.
                if (!item.image->differsFrom(*previous)) ++sameAsPrevious;
                ++compared;
            }
            // Holds exactly one older image. Replacing it drops the image before it on this
            // thread, which hands its buffer back for reuse.
            previous = std::move(item.image);
        }
    });

    const int frames = 200;
    for (int k = 0; k < frames; ++k) {
        std::shared_ptr<Image> image = factory->createPooledMono(*crops[k % kShifts], camera, 0, poses);
        std::unique_lock<std::mutex> lock(mutex);
        // Back-pressure: at most three items wait, so the pool keeps recycling images that the
        // other thread has only just dropped.
        changed.wait(lock, [&] { return queue.size() < 3; });
        queue.push_back({std::move(image), k % kShifts});
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    odometry.join();
    EXPECT_EQ(wrongPixels, 0);
    EXPECT_EQ(sameAsPrevious, 0);
    // Every frame after the first is compared with its predecessor: 200 - 1 = 199.
    EXPECT_EQ(compared, frames - 1);
}

} // namespace
