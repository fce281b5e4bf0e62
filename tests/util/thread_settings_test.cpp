/*
 * Tests util::setCpuAffinity, which reads a comma-separated core list with std::stoi and restricts
 * the calling thread to those cores, and util::setThreadName. Parse errors and out-of-range cores
 * throw without touching the thread, a core the system refuses prints a warning to standard error,
 * and names are cut to 15 bytes. Each test body runs on a fresh thread so the test thread keeps
 * its own affinity and name.
 */
#include "util/thread_settings.hpp"

#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

cpu_set_t currentAffinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof(set), &set), 0);
    return set;
}

// Runs `body` on a new thread, so the test thread keeps its settings.
template <class F> void onNewThread(F body) { std::thread(body).join(); }

TEST(SetCpuAffinity, RestrictsTheCallingThreadToTheListedCores) {
    onNewThread([] {
        const cpu_set_t before = currentAffinity();
        int first = -1;
        // Picks the lowest core the thread may already use, so restricting the thread to it must
        // succeed.
        for (int core = 0; core < CPU_SETSIZE && first < 0; ++core) {
            if (CPU_ISSET(core, &before)) first = core;
        }
        // An ASSERT inside the lambda returns only from the lambda.
        ASSERT_GE(first, 0);
        // Leading white space and text after the number are ignored, as std::stoi does.
        util::setCpuAffinity(" " + std::to_string(first) + "x");
        cpu_set_t after = currentAffinity();
        EXPECT_EQ(CPU_COUNT(&after), 1);
        EXPECT_TRUE(CPU_ISSET(first, &after));
    });
}

TEST(SetCpuAffinity, EmptyOrUnusableListsLeaveTheThreadUnchanged) {
    onNewThread([] {
        const cpu_set_t before = currentAffinity();
        util::setCpuAffinity("");
        cpu_set_t after = currentAffinity();
        EXPECT_TRUE(CPU_EQUAL(&before, &after));

        // The valid 1 before x is not applied; the affinity check below shows the whole list is
        // parsed before anything changes.
        EXPECT_THROW(util::setCpuAffinity("1,x"), std::invalid_argument);
        EXPECT_THROW(util::setCpuAffinity("99999999999"), std::out_of_range);
        EXPECT_THROW(util::setCpuAffinity("0,-1"), std::invalid_argument);
        // CPU_SETSIZE is one past the highest index a cpu_set_t holds.
        EXPECT_THROW(util::setCpuAffinity(std::to_string(CPU_SETSIZE)), std::invalid_argument);
        after = currentAffinity();
        EXPECT_TRUE(CPU_EQUAL(&before, &after));

        // A core this machine lacks: a warning, and the thread keeps running where it did.
        const int lastCore = CPU_SETSIZE - 1;
        // Runs only where that core number is above the reported core count.
        if (std::thread::hardware_concurrency() < static_cast<unsigned>(lastCore)) {
            testing::internal::CaptureStderr();
            util::setCpuAffinity(std::to_string(lastCore));
            const std::string expected = "Murvex WARN: Could not restrict the thread to CPU cores `"
                + std::to_string(lastCore) + "`: ";
            // The warning must start with this text; the reason after it varies.
            EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(expected, 0), 0u);
            after = currentAffinity();
            EXPECT_TRUE(CPU_EQUAL(&before, &after));
        }
    });
}

TEST(SetThreadName, TruncatesToFifteenBytes) {
    onNewThread([] {
        char name[64] = {};
        util::setThreadName("dense reconstruction");
        ASSERT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof(name)), 0);
        // Thread names hold 16 bytes including the terminating NUL, so 15 characters remain.
        EXPECT_STREQ(name, "dense reconstru");
        util::setThreadName("vio");
        ASSERT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof(name)), 0);
        EXPECT_STREQ(name, "vio");
    });
}

} // namespace
