#ifndef MURVEX_TESTS_SUPPORT_HANG_GUARD_HPP
#define MURVEX_TESTS_SUPPORT_HANG_GUARD_HPP

#include <chrono>
#include <thread>

namespace test_support {

// How long a test waits for what normally takes milliseconds before it calls it a hang: far above
// the normal time on a heavily loaded machine or under a sanitizer, so that no verdict depends on
// the machine's speed. Waits end as soon as what they wait for has happened.
constexpr std::chrono::seconds kHangGuard{120};

// Polls `done` until it holds or the guard has passed; returns its last answer.
template <class Done>
bool waitUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace test_support

#endif
