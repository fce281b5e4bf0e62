#ifndef MURVEX_UTIL_RATE_LIMIT_HPP
#define MURVEX_UTIL_RATE_LIMIT_HPP

#include <mutex>

#include "util/logging.hpp"

namespace util {

// Counts events and says when to print: the 1st, 10th, 100th ... time, so a bad stream
// cannot flood standard error.
class RateLimit {
public:
    bool next() {
        if (++count < reportAt) return false;
        reportAt *= 10;
        return true;
    }
    long total() const { return count; }

private:
    long count = 0;
    long reportAt = 1;
};

// Input samples dropped for non-finite values: "dropped WHAT with non-finite values (N so
// far)", rate-limited as above. Callable from any thread.
class NonFiniteInputLog {
public:
    void drop(const char *what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (limit.next()) warn("dropped %s with non-finite values (%ld so far)", what, limit.total());
    }

private:
    std::mutex mutex;
    RateLimit limit;
};

} // namespace util

#endif
