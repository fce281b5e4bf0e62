#ifndef MURVEX_ODOMETRY_UPDATES_TRACK_TRIANGULATION_HPP
#define MURVEX_ODOMETRY_UPDATES_TRACK_TRIANGULATION_HPP

// The world point of a feature track and its derivative by the observing trail poses and the
// time shift, for the visual update. Conventions of track_observations.hpp. Every failure is a
// result code; nothing throws, prints or aborts, and a failed call never leaves a non-finite
// point. Used only on the filter back end's thread.

#include <cstdint>
#include <memory>

#include "odometry/updates/track_observations.hpp"

namespace odometry {

class DebugAPI;
struct Parameters;

enum TriangulationCode : std::uint8_t {
    TRIANGULATION_OK = 0,
    TRIANGULATION_BEHIND = 2,        // behind some observation camera; `point` is written
    TRIANGULATION_DEGENERATE = 3,    // no usable stereo point, or a singular / ill-conditioned system
    TRIANGULATION_NOT_CONVERGED = 4, // Gauss-Newton ran out of iterations
    TRIANGULATION_AT_CAMERA = 6,     // the point is exactly the first camera's centre
};

// One per visual update: keeps the scratch storage of the variants so that steady-state calls
// allocate nothing. Not reentrant. The parameters must outlive it.
class TrackTriangulator {
public:
    struct Scratch;

    explicit TrackTriangulator(const Parameters &parameters);
    ~TrackTriangulator();

    // Stereo-point fusion when the request has stereo points and useStereoTriangulation is
    // set; otherwise Gauss-Newton, or the linear intersection with linearTrackTriangulation.
    // `debug` may be null. The caller empties the result's blocks when the code is not 0.
    std::uint8_t triangulate(const TriangulationRequest &request, TriangulationResult &result, DebugAPI *debug);

    const Parameters &parameters() const { return parameters_; }
    Scratch &scratch() { return *scratch_; }

private:
    const Parameters &parameters_;
    std::unique_ptr<Scratch> scratch_;
};

// Fuses the stereo points of the frames seen twice (the first two observations of a frame
// form its pair) by their covariances, in inverse depth of the first pair's first camera.
// Fills one block per observation (a pair's second observation gets zero blocks) and the
// time-shift column (only with estimateTimeShift), whatever the request's flags. A camera
// centre moves with its trail position and, through the camera's offset, its orientation.
// Codes 0, 2, 3.
std::uint8_t triangulateTrackFromStereoPoints(TrackTriangulator &triangulator,
    const TriangulationRequest &request, TriangulationResult &result, DebugAPI *debug);

// Two-view start (observation 0 and the last first-camera observation) refined by
// Gauss-Newton over every observation in inverse depth of observation 0's camera. With
// withDerivatives, the exact derivative of the returned point is carried through the
// iterations. Codes 0, 2, 3 (singular or ill-conditioned normal matrix, no start), 4, 6. On 3
// and 4 `point` holds the start point in the first camera's frame (zero when there is none).
std::uint8_t triangulateTrackFromTwoViews(TrackTriangulator &triangulator,
    const TriangulationRequest &request, TriangulationResult &result, DebugAPI *debug);

// Least-squares intersection of the observation rays in closed form; with withDerivatives
// also the closed-form blocks (the centre moving with its trail pose as in the fusion). Codes
// 0, 2, 3 (rays too close to parallel for a point).
std::uint8_t triangulateTrackLinear(const TriangulationRequest &request, TriangulationResult &result);

} // namespace odometry

#endif
