#ifndef MURVEX_UTIL_RATE_LIMIT_HPP
#define MURVEX_UTIL_RATE_LIMIT_HPP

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

} // namespace util

#endif
