/*
 * Decides whether a frame set shows a new picture by comparing it with the frame set seen just
 * before it, duplicate or not. Sets with a first image compare their images slot by slot;
 * multi-camera sets without one compare image pyramids against duplicateFrameThreshold. A run of
 * duplicates is cut after kMaxDuplicateRun of frame time, so a frozen stream still yields a frame
 * now and then.
 */
#include "odometry/duplicate_frame_check.hpp"

#include <vector>

#include "cameras/frame_set.hpp"
#include "cameras/image_pyramid.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image.hpp"

namespace odometry {
namespace {

// Frame time after which a repeated picture counts as new again.
constexpr double kMaxDuplicateRun = 0.1;

class DuplicateFrameCheckImplementation : public DuplicateFrameCheck {
public:
    explicit DuplicateFrameCheckImplementation(const Parameters &parameters)
        : parameters(parameters), pyramidFactory(tracker::ImagePyramid::Factory::build(parameters.tracker)) {}

    bool isNew(std::shared_ptr<tracker::FrameSet> frameSet) override {
        bool result = true;
        // The first frame set is always new. `previous` is replaced on every call, and frameSet
        // must not be null.
        if (previous) result = differsFromPrevious(*frameSet);
        previous = frameSet;
        const double t = frameSet->time;
        if (result) {
            lastAcceptedTime = t;
        } else if (t - lastAcceptedTime > kMaxDuplicateRun) {
            lastAcceptedTime = t;
            result = true;
        }
        return result;
    }

private:
    bool differsFromPrevious(tracker::FrameSet &current) {
        // A single unchanged slot makes the whole set a duplicate; slots empty in either set are
        // skipped.
        if (current.images[0]) {
            for (std::size_t slot = 0; slot < current.images.size(); ++slot) {
                if (!previous->images[slot] || !current.images[slot]) continue;
                if (!current.images[slot]->differsFrom(*previous->images[slot])) return false;
            }
            return true;
        }
        if (!current.isMultiCamera()) return true;
        previous->getMultiCameraFrames(previousFrames);
        current.getMultiCameraFrames(currentFrames);
        // A changed camera layout is a new picture: there is nothing to compare it with.
        if (currentFrames.size() != previousFrames.size()) return true;
        for (std::size_t i = 0; i < previousFrames.size(); ++i) {
            // Pyramids are built on demand for frames that lack one.
            tracker::ensurePyramid(*previousFrames[i], *pyramidFactory);
            tracker::ensurePyramid(*currentFrames[i], *pyramidFactory);
            if (!tracker::pyramidsDiffer(previousFrames[i]->pyramid->getLevels(),
                    currentFrames[i]->pyramid->getLevels(), parameters.tracker.duplicateFrameThreshold)) {
                return false;
            }
        }
        return true;
    }

    const Parameters &parameters;
    std::shared_ptr<tracker::FrameSet> previous;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    double lastAcceptedTime = 0.0;
    std::vector<tracker::Frame *> previousFrames;
    std::vector<tracker::Frame *> currentFrames;
};

} // namespace

std::unique_ptr<DuplicateFrameCheck> DuplicateFrameCheck::build(const Parameters &parameters) {
    return std::make_unique<DuplicateFrameCheckImplementation>(parameters);
}

} // namespace odometry
