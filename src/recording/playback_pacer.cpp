/*
 * Paces replay against a swappable clock: wallClock binds the monotonic clock and a sleep loop,
 * and wait compares scaled data time since the start with wall time elapsed since construction.
 */
#include "recording/playback_pacer.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace recording {

double wallClockSeconds() {
    const auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count()) * 1e-9;
}

PlaybackPacer::Clock PlaybackPacer::wallClock() {
    return Clock{wallClockSeconds, [](double until) {
                     // sleep_for may wake early, so it sleeps again until the clock reaches the
                     // target.
                     for (double now = wallClockSeconds(); now < until; now = wallClockSeconds()) {
                         std::this_thread::sleep_for(std::chrono::duration<double>(until - now));
                     }
                 }};
}

// this->clock, not the moved-from parameter, reads the start time; clock is declared before
// startWallTime, so it is already set.
PlaybackPacer::PlaybackPacer(double startDataTime, double speed, Clock clock)
    : clock(std::move(clock)), startDataTime(startDataTime), startWallTime(this->clock.now()), speed(speed) {}

double PlaybackPacer::wait(double t) {
    if (!(speed > 0)) return 0.0;
    const double now = clock.now();
    // e.g. start 10, speed 2, t 14 and 1 s elapsed give lead 1, so it sleeps 1 s.
    const double lead = (t - startDataTime) / speed - (now - startWallTime);
    if (lead > 1.0) {
        // Skip the gap: `lead` is wall time, so the data time it stands for is lead * speed.
        startDataTime += lead * speed;
    } else if (lead > 0.0) {
        clock.sleepUntil(now + lead);
    }
    return std::max(lead, 0.0);
}

} // namespace recording
