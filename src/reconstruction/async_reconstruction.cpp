#include "reconstruction/reconstruction.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/thread_settings.hpp"

namespace reconstruction {
namespace {

constexpr auto kWorkerPollInterval = std::chrono::milliseconds(20);

// Our bitmaps do not store a blue-first order (such a bitmap reports RGB), so blue-first pictures
// are copied into red-first order to keep their colours.
std::shared_ptr<const murvex::Bitmap> copyImage(const murvex::Bitmap &image) {
    const murvex::ColorFormat format = image.getColorFormat();
    std::shared_ptr<murvex::Bitmap> copy = murvex::Bitmap::create(image.getWidth(), image.getHeight(), format);
    cv::Mat &target = dynamic_cast<util::Bitmap &>(*copy).getMat();
    if (const auto *source = dynamic_cast<const util::Bitmap *>(&image)) {
        // Keeps working for reference bitmaps with padded rows.
        source->getMat().copyTo(target);
        return copy;
    }
    // Only read: a header over the caller's packed pixels.
    const cv::Mat source(target.size(), target.type(), const_cast<std::uint8_t *>(image.getConstData()));
    if (format == murvex::ColorFormat::BGR) {
        cv::cvtColor(source, target, cv::COLOR_BGR2RGB);
    } else if (format == murvex::ColorFormat::BGRA) {
        cv::cvtColor(source, target, cv::COLOR_BGRA2RGBA);
    } else {
        source.copyTo(target);
    }
    return copy;
}

class AsyncReconstruction final : public Reconstruction {
public:
    explicit AsyncReconstruction(const odometry::Parameters &parameters)
        : parameters(parameters), syncReconstruction(SyncReconstruction::create(parameters)),
          meshPool(std::make_unique<util::Allocator<Mesh>>(
              [] { return std::make_unique<Mesh>(); }, "Mesh allocator", 0)),
          worker([this] { run(); }) {}

    ~AsyncReconstruction() override {
        try {
            finish();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "Murvex ERROR: %s\n", e.what());
        }
    }

    void finish() override {
        if (!worker.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        worker.join();
        const std::string &path = parameters.slam.reconstructionMeshOutputPath;
        if (path.empty()) return;
        if (!latest) {
            util::warn("reconstruction made no mesh, nothing written to %s", path.c_str());
            return;
        }
        // Still written, without lines: the output asked for exists and says nothing was seen.
        if (latest->empty()) util::warn("reconstruction made an empty mesh, %s has no lines", path.c_str());
        std::vector<std::string> errors;
        if (latest->writeObj(path, errors)) return;
        std::string message = "reconstructionMeshOutputPath " + path + ": the mesh could not be written:";
        for (const std::string &error : errors) message += " " + error;
        throw std::runtime_error(message);
    }

    void updateKeyFrames(std::shared_ptr<const murvex::mapping::MapperOutput> output) override {
        if (!output || !output->map) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (stop) return;
        pendingJob.clear();
        std::int64_t highestId = 0;
        for (const auto &entry : output->map->keyFrames) {
            if (!entry.second) continue;
            const murvex::mapping::KeyFrame &keyFrame = *entry.second;
            const auto staged = stagedColorFrames.find(keyFrame.id);
            if (staged != stagedColorFrames.end()) {
                // The mapper gives every output mutable frame sets of its own and hands it to the
                // user only after this call, so the user's callback sees the copy the mesh is
                // textured from and outputs delivered earlier stay as they were.
                if (keyFrame.frameSet) {
                    const_cast<murvex::mapping::FrameSet &>(*keyFrame.frameSet).rgbFrame = staged->second;
                }
                stagedColorFrames.erase(staged);
            }
            JobKeyFrame job{keyFrame, keyFrame.frameSet ? keyFrame.frameSet->rgbFrame : nullptr};
            highestId = std::max(highestId, keyFrame.id);
            pendingJob.push_back(std::move(job));
        }
        stagedColorFrames.erase(stagedColorFrames.begin(), stagedColorFrames.upper_bound(highestId));
    }

    void addKeyFrame(const murvex::mapping::KeyFrame &keyFrame) override {
        // Grey rigs have no colour frame: nothing to stage.
        if (!keyFrame.frameSet || !keyFrame.frameSet->rgbFrame) return;
        const murvex::mapping::Frame &rgbFrame = *keyFrame.frameSet->rgbFrame;
        if (!rgbFrame.image) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (stop || stagedColorFrames.count(keyFrame.id)) return;
        auto staged = std::make_shared<murvex::mapping::Frame>();
        staged->cameraPose = rgbFrame.cameraPose;
        staged->depthScale = rgbFrame.depthScale;
        staged->image = copyImage(*rgbFrame.image);
        stagedColorFrames.emplace(keyFrame.id, std::move(staged));
    }

    std::shared_ptr<const Mesh> latestMesh() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return latest;
    }

    bool isBusy() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return running || !pendingJob.empty();
    }

    void waitUntilDone() const override {
        while (isBusy()) std::this_thread::sleep_for(kWorkerPollInterval);
    }

private:
    void run() {
        util::setThreadName("dense reconstruction");
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // With a mesh to write, the job handed over last (the final map) still runs.
                const bool finishPending = !parameters.slam.reconstructionMeshOutputPath.empty();
                if (stop && (pendingJob.empty() || !finishPending)) return;
                if (!pendingJob.empty()) {
                    runningJob.swap(pendingJob);
                    pendingJob.clear();
                    running = true;
                }
            }
            if (!running) {
                std::this_thread::sleep_for(kWorkerPollInterval);
                continue;
            }
            std::shared_ptr<Mesh> mesh = meshPool->allocate();
            mesh->clear();
            bool finished = false;
            try {
                syncReconstruction->reconstruct(runningJob, *mesh);
                finished = true;
            } catch (const std::exception &e) {
                std::fprintf(stderr, "Murvex ERROR: reconstruction failed: %s\n", e.what());
            }
            runningJob.clear();
            std::lock_guard<std::mutex> lock(mutex);
            if (finished) latest = std::move(mesh);
            running = false;
        }
    }

    const odometry::Parameters &parameters;
    std::unique_ptr<SyncReconstruction> syncReconstruction;
    std::unique_ptr<util::Allocator<Mesh>> meshPool;
    mutable std::mutex mutex;
    bool stop = false;
    // Guarded by the mutex: the next job, whether the worker runs one, the staged colour frames
    // by key-frame id and the newest finished mesh.
    std::vector<JobKeyFrame> pendingJob;
    bool running = false;
    std::map<std::int64_t, std::shared_ptr<const murvex::mapping::Frame>> stagedColorFrames;
    std::shared_ptr<const Mesh> latest;
    // The worker's own.
    std::vector<JobKeyFrame> runningJob;
    std::thread worker;
};

} // namespace

Reconstruction::~Reconstruction() = default;

std::unique_ptr<Reconstruction> createAsyncReconstruction(const odometry::Parameters &parameters) {
    if (!parameters.slam.reconstructionEnabled) return nullptr;
    return std::make_unique<AsyncReconstruction>(parameters);
}

} // namespace reconstruction
