/*
 * Applies settings to the calling thread through pthread calls: a core mask built from a
 * comma-separated list, and a name cut to the length the system keeps. Both act only on
 * pthread_self, so each worker has to call them itself once it has started.
 */
#include "util/thread_settings.hpp"

#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "util/logging.hpp"
#include "util/strings.hpp"

namespace util {
namespace {

constexpr std::size_t kMaxThreadNameLength = 15;

// Each piece of the list goes through std::stoi, so its exceptions reach the caller unchanged.
int toInt(const std::string &text) { return std::stoi(text); }

} // namespace

void setCpuAffinity(const std::string &cores) {
    const std::vector<int> list = splitAndConvert<int>(cores, ',', toInt);
    if (list.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : list) {
        // Checked before CPU_SET, which takes no index outside 0 to CPU_SETSIZE - 1.
        if (core < 0 || core >= CPU_SETSIZE) {
            throw std::invalid_argument("Invalid CPU core number: " + std::to_string(core));
        }
        CPU_SET(core, &set);
    }
    const int error = ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set);
    // A failed call is only a warning: the thread keeps the mask it had.
    if (error != 0) {
        warn("Could not restrict the thread to CPU cores `%s`: %s", cores.c_str(),
            std::error_code(error, std::generic_category()).message().c_str());
    }
}

void setThreadName(std::string name) {
    if (name.size() > kMaxThreadNameLength) name.resize(kMaxThreadNameLength);
    ::pthread_setname_np(::pthread_self(), name.c_str());
}

} // namespace util
