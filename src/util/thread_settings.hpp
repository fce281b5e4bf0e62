#ifndef MURVEX_UTIL_THREAD_SETTINGS_HPP
#define MURVEX_UTIL_THREAD_SETTINGS_HPP

#include <string>

// Settings of the calling thread, made at the start of a worker thread.
namespace util {

// Restricts the calling thread to the cores of a comma-separated list (numbered as the
// operating system numbers them); an empty list leaves the thread unchanged. A piece that is no
// number throws std::invalid_argument (std::out_of_range beyond int), as std::stoi does; so
// does a negative number or one beyond what the system can address. When none of the listed
// cores is available here, a warning is printed and the thread stays unchanged.
void setCpuAffinity(const std::string &cores);

// Names the calling thread for debuggers and process lists; the operating system keeps the
// first 15 bytes.
void setThreadName(std::string name);

} // namespace util

#endif
