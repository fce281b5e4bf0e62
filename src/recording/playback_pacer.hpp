#ifndef MURVEX_RECORDING_PLAYBACK_PACER_HPP
#define MURVEX_RECORDING_PLAYBACK_PACER_HPP

#include <functional>

namespace recording {

// Seconds of the monotonic clock.
double wallClockSeconds();

// Paces replayed data like the recorded session: a line of data time t is due when the wall clock
// has advanced by (t - first data time) / speed since the first paced line.
class PlaybackPacer {
public:
    struct Clock {
        std::function<double()> now;                // seconds
        std::function<void(double)> sleepUntil;     // a time of `now`
    };
    // The monotonic clock and a real sleep.
    static Clock wallClock();

    PlaybackPacer(double startDataTime, double speed, Clock clock);

    // Sleeps until data time t is due when that is at most a second away; a gap longer than that
    // is not waited for but skipped (later lines are due relative to the skip). Returns how far
    // ahead the line was, in seconds (0 when late). A speed <= 0 never waits.
    double wait(double t);

private:
    Clock clock;
    double startDataTime;
    double startWallTime;
    double speed;
};

} // namespace recording

#endif
