#ifndef MURVEX_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP
#define MURVEX_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP

#include <memory>
#include <vector>

#include <murvex/mapping.hpp>

namespace odometry {
struct Parameters;
}

namespace reconstruction {

class Mesh;

// One key frame of a reconstruction job.
struct JobKeyFrame {
    murvex::mapping::KeyFrame keyFrame;
    // The frame set's colour frame as the job was handed over (a staged copy by then attached);
    // the job reads this pointer, never the frame set's field, which the SLAM thread may set.
    // May be empty.
    std::shared_ptr<const murvex::mapping::Frame> rgbFrame;
};

// Turns the key frames of one map into a mesh on the calling thread: fuses their point clouds
// into a signed-distance octree, extracts its zero level and smooths and colours the surface.
// Every call rebuilds everything from the key frames given. One thread at a time.
class SyncReconstruction {
public:
    // Reads the reconstruction settings of `parameters.slam`, which must outlive the object, at
    // every use.
    static std::unique_ptr<SyncReconstruction> create(const odometry::Parameters &parameters);
    virtual ~SyncReconstruction();

    // Refills `mesh`; it stays empty without key frames or points. Key frames without a point
    // cloud or without a primary frame add no points.
    virtual void reconstruct(const std::vector<JobKeyFrame> &keyFrames, Mesh &mesh) = 0;
};

} // namespace reconstruction

#endif
