/*
 * Checks util::TimingStatistics, where add records a value under a series name, nextFrame closes
 * the open frame, and series returns an optional snapshot with totals. When the second constructor
 * argument is true, the snapshot also has per-sample and per-frame detail. The last test covers
 * the global instances per GlobalTimingStatistics value: these are absent until
 * resetGlobalTimingStatistics, and an earlier handle stays usable while other threads keep adding
 * during repeated resets.
 */
#include "util/timing_statistics.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Samples = std::vector<double>;

TEST(TimingStatistics, TotalsAndLastValue) {
    util::TimingStatistics statistics("test", false);
    // A name never added has no series, so the optional is empty rather than a zeroed record.
    EXPECT_FALSE(statistics.series("a").has_value());
    statistics.add("a", 2.0);
    statistics.add("a", 4.0);
    statistics.nextFrame();
    const auto a = statistics.series("a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->lastValue, 4.0);
    // Totals cover every add since construction: sum 2 + 4 = 6 and count 2, with lastValue the
    // newest sample.
    EXPECT_EQ(a->sum, 6.0);
    EXPECT_EQ(a->count, 2.0);
    // Not detailed: frames are only counted.
    EXPECT_TRUE(a->samples.empty());
    EXPECT_TRUE(a->frameSums.empty());
    EXPECT_EQ(statistics.frames(), 1.0);
}

TEST(TimingStatistics, DetailedSeriesAlignWithTheLastFrames) {
    util::TimingStatistics statistics("test", true);
    statistics.add("a", 1.0);
    statistics.nextFrame();
    statistics.add("a", 2.0);
    statistics.add("a", 3.0);
    // frameSums ends with the open frame: frame 0 summed to 1, and the current frame already holds
    // 2 + 3 = 5 before any nextFrame.
    EXPECT_EQ(statistics.series("a")->frameSums, (Samples{1.0, 5.0}));
    EXPECT_EQ(statistics.series("a")->samples, (Samples{1.0, 2.0, 3.0}));

    statistics.nextFrame();
    statistics.add("b", 1.0);
    EXPECT_EQ(statistics.series("b")->frameSums, (Samples{1.0}));
    statistics.nextFrame();
    // A series first seen in frame 2 gets no padding for earlier frames, and nextFrame appends a 0
    // for the new open frame, so every series ends aligned with the last frames.
    EXPECT_EQ(statistics.series("b")->frameSums, (Samples{1.0, 0.0}));
    EXPECT_EQ(statistics.series("a")->frameSums, (Samples{1.0, 5.0, 0.0, 0.0}));
    EXPECT_EQ(statistics.frames(), 3.0);
}

TEST(TimingStatistics, GlobalsStayValidWhileReplaced) {
    using util::GlobalTimingStatistics;
    EXPECT_EQ(util::globalTimingStatistics(GlobalTimingStatistics::Slam), nullptr); // off until reset
    util::resetGlobalTimingStatistics(false);
    const auto first = util::globalTimingStatistics(GlobalTimingStatistics::AutoExposure);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), "Auto exposure");
    EXPECT_EQ(util::globalTimingStatistics(GlobalTimingStatistics::VioFunctions)->name(), "VIO functions");
    EXPECT_EQ(util::globalTimingStatistics(GlobalTimingStatistics::VioTotal)->name(), "VIO total");
    EXPECT_EQ(util::globalTimingStatistics(GlobalTimingStatistics::Slam)->name(), "SLAM");
    EXPECT_EQ(util::globalTimingStatistics(GlobalTimingStatistics::Reconstruction)->name(), "Reconstruction");

    // Users on other threads keep counting while the statistics are replaced.
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
        users.emplace_back([&stop] {
            while (!stop) {
                if (auto slam = util::globalTimingStatistics(GlobalTimingStatistics::Slam)) {
                    slam->add("step", 1.0);
                    slam->nextFrame();
                }
            }
        });
    }
    // The final reset has i = 199, which is odd, so the surviving instances are not detailed, as
    // the last check expects.
    for (int i = 0; i < 200; ++i) util::resetGlobalTimingStatistics(i % 2 == 0);
    stop = true;
    for (auto &user : users) user.join();

    // The replaced object is still the caller's and unchanged by the replacement.
    first->nextFrame();
    // Only this nextFrame touched the auto exposure instance, because the worker threads added
    // only to the Slam instances.
    EXPECT_EQ(first->frames(), 1.0);
    EXPECT_NE(util::globalTimingStatistics(GlobalTimingStatistics::AutoExposure), first);
    EXPECT_FALSE(util::globalTimingStatistics(GlobalTimingStatistics::Slam)->detailed());
}

} // namespace
