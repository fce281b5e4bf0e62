#ifndef MURVEX_ODOMETRY_FRONT_END_HPP
#define MURVEX_ODOMETRY_FRONT_END_HPP

#include <cstdint>
#include <memory>

#include "odometry/imu_sample.hpp"

namespace odometry {

struct Output;
struct Parameters;

// IMU-rate pose predictor: turns the filter's late, per-frame outputs into outputs at any
// requested time, by integrating the IMU samples received since the newest applied filter
// output (the anchor). Each trigger yields at most one prediction once IMU data reaches its
// time; predictions are queued while the anchor's emit flag is set, plus one more when it
// turns false.
//
// Threads: addImu, addTrigger, addTriggerShifted and nextOutput on the caller's thread;
// addFilterOutput and setTimeOffset on the processing side. An input lock guards the
// integrator and the queues, an output lock the finished predictions (nextOutput takes only
// that one, so draining never waits for integration). Inputs with non-finite values are
// dropped with a rate-limited warning.
class FrontEnd {
public:
    // Throws std::invalid_argument for a smoothing divisor that is not positive.
    static std::unique_ptr<FrontEnd> build(const Parameters &parameters);
    virtual ~FrontEnd() = default;

    virtual void addImu(const ImuSample &sample) = 0;
    // A filter output with the controller's decision whether outputs are to be published.
    virtual void addFilterOutput(const Output &output, bool emit) = 0;
    // Camera-IMU time offset (s), subtracted from the times given to addTriggerShifted.
    virtual void setTimeOffset(double offset) = 0;
    virtual void addTriggerShifted(double time, std::int32_t tag) = 0;
    virtual void addTrigger(double time, std::int32_t tag) = 0;
    // Moves the oldest finished prediction into `out`; false when there is none.
    virtual bool nextOutput(Output &out) = 0;
};

} // namespace odometry

#endif
