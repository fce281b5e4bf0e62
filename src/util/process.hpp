#ifndef MURVEX_UTIL_PROCESS_HPP
#define MURVEX_UTIL_PROCESS_HPP

#include <string>

namespace util {

// Runs `command` (searched in PATH, no shell involved) with the single argument "-version",
// its output discarded, and waits for it. True exactly when it exited with status 0.
bool isFfmpegAvailable(const std::string &command);

} // namespace util

#endif
