#ifndef MURVEX_ESTIMATION_RANDOM_HPP
#define MURVEX_ESTIMATION_RANDOM_HPP

#include <cstdint>

#include <Eigen/Core>

namespace theia {

// Handle on the calling thread's MT19937 engine. The engine is thread_local and starts in
// its default state (seed 5489) on every thread; it is never locked. A handle has no state
// of its own: constructing one reseeds the engine of the constructing thread, and every
// draw uses the engine of the thread that makes it.
class RandomNumberGenerator {
  public:
    // Reseeds with the low 32 bits of the system clock counted in 100-nanosecond ticks.
    RandomNumberGenerator();
    // Reseeds with `seed`.
    explicit RandomNumberGenerator(std::uint32_t seed);

    // lower + (r mod (upper - lower + 1)) for one engine output r, in unsigned 32-bit
    // arithmetic: reduction by remainder, not by rejection. Both bounds are included.
    // A range covering all 32-bit values gives lower + r; upper < lower gives lower.
    // Always consumes exactly one output.
    int randInt(int lower, int upper) const;

    // Four elements in [-1, 1] from eight outputs; the first draw fills the last element.
    Eigen::Vector4d randomVector4() const;
};

} // namespace theia

#endif
