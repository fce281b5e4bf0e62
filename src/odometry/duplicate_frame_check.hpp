#ifndef MURVEX_ODOMETRY_DUPLICATE_FRAME_CHECK_HPP
#define MURVEX_ODOMETRY_DUPLICATE_FRAME_CHECK_HPP

#include <memory>

namespace tracker {
class FrameSet;
}

namespace odometry {

struct Parameters;

// Finds frame sets whose pictures repeat the previous frame set's (some cameras deliver an
// image twice under a new time stamp). A repeat is still accepted once more than 0.1 s of
// frame time have passed since the last accepted frame set, so a static scene cannot stall
// the odometry. Runs on the processing thread only.
class DuplicateFrameCheck {
public:
    virtual ~DuplicateFrameCheck() = default;
    // True when the frame set is to be processed, false for a duplicate. Builds the pyramids
    // of multi-camera frames it compares when they have none yet.
    virtual bool isNew(std::shared_ptr<tracker::FrameSet> frameSet) = 0;

    // `parameters` must outlive the check.
    static std::unique_ptr<DuplicateFrameCheck> build(const Parameters &parameters);
};

} // namespace odometry

#endif
