#ifndef MURVEX_TRACKER_RANSAC_PIPELINE_HPP
#define MURVEX_TRACKER_RANSAC_PIPELINE_HPP

#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/feature.hpp"
#include "tracker/ransac_result.hpp"

namespace tracker {

class Frame;
struct OverlapRect;

// Marks the tracks that do not move consistently with one rigid camera motion as
// Feature::RANSAC_OUTLIER. A joint pass tests the tracks seen in both cameras of each listed
// pair (a < b) by absolute pose on stereo-triangulated points (useStereoRansac) or by the
// upright two-point model (useStereoUpright2p, with upright poses); a per-camera pass tests
// the remaining tracks of each camera by a rotation or a relative pose, whichever explains
// them better (useMonoRansac). Candidates that no enabled test examines keep their status.
// Random draws come from generators seeded with ransacSeed; building a pipeline also reseeds
// the calling thread's theia generator, so a call sequence is reproducible. Used by one
// thread (the tracker's); work lists are members, so steady-state calls do not allocate
// (except on the image library's essential-matrix path, useRelativePoseEstimator false).
class RansacPipeline {
public:
    virtual ~RansacPipeline();

    // previous[i] and current[i] are the same track before and after the motion step. The
    // frame lists are the previous and current tracked frames, indexed by frame index (an
    // index beyond them throws std::out_of_range). Of each pair only its two frame indices
    // are read. upright: null, or two column-major 4x4 matrices (previous, current) whose
    // rotations take camera axes into vertical world axes.
    virtual void process(const std::vector<Feature> &previous, std::vector<Feature> &current,
        const std::vector<Frame *> &previousFrames, const std::vector<Frame *> &currentFrames,
        const std::vector<OverlapRect> &pairs, const double *upright) = 0;

    // The result of the last test that ran.
    virtual const RansacResult &lastResult() const = 0;

    // Keeps a reference to `parameters`, which must outlive the pipeline.
    static std::unique_ptr<RansacPipeline> build(const odometry::Parameters::TrackerGroup &parameters);
};

} // namespace tracker

#endif
