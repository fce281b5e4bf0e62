#ifndef MURVEX_RECONSTRUCTION_RECONSTRUCTION_HPP
#define MURVEX_RECONSTRUCTION_RECONSTRUCTION_HPP

#include <memory>

#include <murvex/mapping.hpp>

namespace odometry {
struct Parameters;
}

namespace reconstruction {

class Mesh;

// Dense reconstruction on a thread of its own ("dense reconstruction"). The SLAM side stages
// colour frames with addKeyFrame, hands a map over with updateKeyFrames whenever isBusy() is
// false, and reads latestMesh() after each key frame. Every job rebuilds the whole mesh from all
// key frames of the map it was given. All operations may be called from any thread.
class Reconstruction {
public:
    // Runs finish unless it ran before; a mesh that cannot be written is reported as a
    // "Murvex ERROR: " line.
    virtual ~Reconstruction();
    // Stops the worker. With a mesh output path configured, a job still pending is finished
    // first and the latest mesh is written there; without a mesh, or with an empty one, nothing
    // is written and a warning says so. Throws std::runtime_error naming the path when the mesh
    // cannot be written. Later calls do nothing.
    virtual void finish() = 0;
    // Makes all key frames of the output's map the next job; a staged colour frame becomes its
    // key frame's rgbFrame in the output's frame set, staged frames of ids up to the map's highest
    // are dropped.
    virtual void updateKeyFrames(std::shared_ptr<const murvex::mapping::MapperOutput> output) = 0;
    // Stages a deep copy of the key frame's colour frame (the first copy of an id stays); key
    // frames without a colour picture are skipped.
    virtual void addKeyFrame(const murvex::mapping::KeyFrame &keyFrame) = 0;
    // The newest finished mesh; empty before the first job has ended.
    virtual std::shared_ptr<const Mesh> latestMesh() const = 0;
    // True from updateKeyFrames until the worker has finished that job.
    virtual bool isBusy() const = 0;
    // Returns once no job is pending or running.
    virtual void waitUntilDone() const = 0;
};

// A running worker when `parameters.slam.reconstructionEnabled` is set, else empty. The
// parameters must outlive the worker.
std::unique_ptr<Reconstruction> createAsyncReconstruction(const odometry::Parameters &parameters);

// How the SLAM side feeds the worker with one mapping output, on the SLAM thread: with texturing
// the newest key frame's colour frame is staged; the output becomes the next job when the worker
// is idle and is skipped when it is busy, except the final output while a mesh output path is
// set, which waits for the running job and is then handed over.
void handOverMapperOutput(Reconstruction &reconstruction, const odometry::Parameters &parameters,
    std::shared_ptr<const murvex::mapping::MapperOutput> output);

} // namespace reconstruction

#endif
