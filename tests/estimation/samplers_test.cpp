/*
 * Checks the per-thread random number generator and the three samplers by replaying their draws on
 * a std::mt19937 reference. The generator tests show that a fresh thread starts from the default
 * seed 5489, that constructing a generator with a seed restarts the calling thread's engine, that
 * randInt takes one output modulo the range, and that randomVector4 uses two outputs per element.
 * The sampler tests cover the random partial shuffle, PROSAC's growing top set, exhaustive pairs
 * that wrap around, and data counts smaller than a sample.
 */
#include "estimation/random.hpp"
#include "estimation/samplers.hpp"

#include <climits>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using theia::RandomNumberGenerator;
using theia::RansacParameters;

// Runs `body` on a thread that has never touched its engine.
template <class Body>
void onFreshThread(Body body) {
    // The body runs on a new thread, so any engine it uses has never been seeded or drawn from.
    std::thread thread(body);
    thread.join();
}

// Reseeds the calling thread with 0 and reads its first `count` raw outputs back through
// randInt over the whole 32-bit range (lower + r in unsigned arithmetic).
std::vector<std::uint32_t> rawOutputs(int count) {
    // Constructing the generator reseeds the calling thread with 0.
    RandomNumberGenerator rng(0);
    std::vector<std::uint32_t> outputs;
    for (int i = 0; i < count; ++i) {
        // For the full range the span 2^32 wraps to 0, so randInt returns INT_MIN + r. Subtracting
        // 0x80000000 in unsigned arithmetic gives back the raw output r: for example r = 0 gives
        // INT_MIN, which maps back to 0.
        outputs.push_back(static_cast<std::uint32_t>(rng.randInt(INT_MIN, INT_MAX)) - 0x80000000u);
    }
    return outputs;
}

// The seed given to the handle only reaches the test thread. Each worker thread draws from its own
// default engine, so both sequences match std::mt19937's default stream.
TEST(RandomNumberGenerator, FreshThreadsStartFromSeed5489) {
    std::vector<std::uint32_t> first, second;
    // The handle is made (and seed 7 applied) on the test thread; the draws below use each
    // worker's own, untouched engine.
    const auto shared = std::make_shared<RandomNumberGenerator>(7);
    auto draw = [&shared](std::vector<std::uint32_t> *out) {
        for (int i = 0; i < 1000; ++i) {
            out->push_back(static_cast<std::uint32_t>(shared->randInt(INT_MIN, INT_MAX)) - 0x80000000u);
        }
    };
    onFreshThread([&] { draw(&first); });
    onFreshThread([&] { draw(&second); });
    ASSERT_EQ(first.size(), 1000u);
    EXPECT_EQ(first[0], 3499211612u);
    EXPECT_EQ(first, second);
    // A default-constructed std::mt19937 uses seed 5489, and its first output is the value checked
    // above.
    std::mt19937 reference;
    for (std::uint32_t value : first)
        EXPECT_EQ(value, reference());
}

TEST(RandomNumberGenerator, SeedRestartsTheCallingThreadsSequence) {
    std::vector<std::uint32_t> reseeded;
    onFreshThread([&] { reseeded = rawOutputs(3); });
    std::mt19937 reference(0);
    for (std::uint32_t value : reseeded)
        EXPECT_EQ(value, reference());
}

// Each randInt call must equal the lower bound plus one reference output modulo the range, so
// exactly one output is consumed per call.
TEST(RandomNumberGenerator, RandIntReducesByRemainderAndUsesOneOutputEach) {
    struct Case {
        int lower, upper;
    };
    const Case cases[] = {{10, 19}, {0, 2}, {-5, 5}, {5, 5}, {0, 999}, {-100, -1}, {INT_MIN, INT_MAX}};
    RandomNumberGenerator rng(12345);
    std::mt19937 reference(12345);
    for (int round = 0; round < 50; ++round) {
        for (const Case &c : cases) {
            const std::uint32_t r = reference();
            // The range is computed in unsigned arithmetic so that the span from INT_MIN to
            // INT_MAX wraps to 0 instead of overflowing. A range of 0 then means the raw output is
            // used unreduced.
            const std::uint32_t range = static_cast<std::uint32_t>(c.upper) - static_cast<std::uint32_t>(c.lower) + 1u;
            const std::uint32_t offset = range == 0 ? r : r % range;
            const int expected = static_cast<int>(static_cast<std::uint32_t>(c.lower) + offset);
            const int value = rng.randInt(c.lower, c.upper);
            EXPECT_EQ(value, expected);
            EXPECT_GE(value, c.lower);
            EXPECT_LE(value, c.upper);
        }
    }
    // Reversed bounds stay in a defined place and still consume one output.
    EXPECT_EQ(rng.randInt(3, 2), 3);
    // This discards the output that the reversed call consumed, keeping the reference aligned with
    // the generator.
    reference();
    EXPECT_EQ(rng.randInt(0, 999), static_cast<int>(reference() % 1000));
}

// Elements are filled from index 3 down to 0. Each one takes a low output and then a high output,
// and the resulting 64-bit value is mapped to [-1, 1].
TEST(RandomNumberGenerator, RandomVector4UsesEightOutputsLastElementFirst) {
    RandomNumberGenerator rng(99);
    std::mt19937 reference(99);
    const Eigen::Vector4d v = rng.randomVector4();
    for (int i = 3; i >= 0; --i) {
        const double a = reference();
        const double b = reference();
        // a + b * 2^32 over 2^64 gives u in [0, 1), and 2u - 1 maps it into [-1, 1).
        const double u = (a + b * 4294967296.0) / 18446744073709551616.0;
        EXPECT_EQ(v(i), 2 * u - 1);
        EXPECT_GE(v(i), -1.0);
        EXPECT_LE(v(i), 1.0);
    }
    // The next randInt matching the ninth reference output confirms that exactly eight outputs
    // were used.
    EXPECT_EQ(rng.randInt(0, 999), static_cast<int>(reference() % 1000));
}

RansacParameters seeded(std::uint32_t seed) {
    RansacParameters parameters;
    parameters.rng = std::make_shared<RandomNumberGenerator>(seed);
    return parameters;
}

// The permutation carries over from one sample to the next. For each i below 3, position i is
// swapped with i + r % (10 - i), and the first three entries become the sample.
TEST(RandomSampler, PartialShuffleOfAKeptPermutation) {
    const RansacParameters parameters = seeded(42);
    theia::RandomSampler sampler(parameters, 3);
    ASSERT_TRUE(sampler.initialize(10));
    std::mt19937 reference(42);
    std::vector<int> permutation = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int s = 0; s < 20; ++s) {
        std::vector<int> expected;
        for (int i = 0; i < 3; ++i) {
            const int j = i + static_cast<int>(reference() % static_cast<std::uint32_t>(10 - i));
            std::swap(permutation[i], permutation[j]);
            expected.push_back(permutation[i]);
        }
        std::vector<int> subset;
        ASSERT_TRUE(sampler.sample(&subset));
        EXPECT_EQ(subset, expected);
    }
}

// When the sample size equals the data count, every sample is a permutation of all five indices.
TEST(RandomSampler, SampleOfAllDataHoldsEveryIndexOnce) {
    const RansacParameters parameters = seeded(1);
    theia::RandomSampler sampler(parameters, 5);
    ASSERT_TRUE(sampler.initialize(5));
    for (int s = 0; s < 20; ++s) {
        std::vector<int> subset;
        ASSERT_TRUE(sampler.sample(&subset));
        EXPECT_EQ(std::set<int>(subset.begin(), subset.end()), (std::set<int>{0, 1, 2, 3, 4}));
    }
}

// Size of the sampled top set: step 4 always ends with n - 1, drawn from below it.
TEST(ProsacSampler, GrowthScheduleForTenDataAndThreePerSample) {
    const RansacParameters parameters = seeded(3);
    theia::ProsacSampler sampler(parameters, 3);
    ASSERT_TRUE(sampler.initialize(10));
    struct Range {
        int firstSample, lastSample, n;
    };
    // Sample 1 uses the top 3 data, giving indices 0 and 1 with 2 last. Samples 2 to 501 use the
    // top 4, and each later range adds one datum, until sample 19836 uses all 10.
    const Range schedule[] = {{1, 1, 3}, {2, 501, 4}, {502, 1501, 5}, {1502, 3168, 6}, {3169, 5669, 7}, {5670, 9169, 8},
        {9170, 13836, 9}, {13837, 19836, 10}};
    std::vector<int> subset;
    for (const Range &range : schedule) {
        for (int k = range.firstSample; k <= range.lastSample; ++k) {
            subset.clear();
            ASSERT_TRUE(sampler.sample(&subset));
            ASSERT_EQ(subset.size(), 3u);
            // The newest datum of the current set is always placed last.
            ASSERT_EQ(subset[2], range.n - 1) << "sample " << k;
            ASSERT_LT(subset[0], range.n - 1);
            ASSERT_LT(subset[1], range.n - 1);
            ASSERT_NE(subset[0], subset[1]);
        }
    }
    // From sample 19837 on: three distinct indices from all ten, the last one anywhere.
    int lastIsNine = 0;
    std::set<int> seenLast;
    for (int k = 0; k < 2000; ++k) {
        subset.clear();
        ASSERT_TRUE(sampler.sample(&subset));
        ASSERT_EQ(std::set<int>(subset.begin(), subset.end()).size(), 3u);
        for (int index : subset)
            ASSERT_TRUE(index >= 0 && index < 10);
        lastIsNine += subset[2] == 9;
        seenLast.insert(subset[2]);
    }
    EXPECT_EQ(seenLast.size(), 10u);
    // A uniform draw would put index 9 last about 2000 / 10 = 200 times, so fewer than 400 shows
    // that it is no longer forced there.
    EXPECT_LT(lastIsNine, 400);
}

TEST(ProsacSampler, FirstSampleIsTheTopDataAndSingleSamplesTakeTheNewest) {
    const RansacParameters parameters = seeded(5);
    theia::ProsacSampler sampler(parameters, 3);
    ASSERT_TRUE(sampler.initialize(50));
    std::vector<int> subset;
    // With 50 data and 3 per sample, the first sample is still the top three, with the newest
    // datum, 2, last.
    ASSERT_TRUE(sampler.sample(&subset));
    EXPECT_EQ(subset[2], 2);
    EXPECT_EQ(std::set<int>(subset.begin(), subset.end()), (std::set<int>{0, 1, 2}));

    // m = 1, N = 4: T'_n = 1, 5001, 10001, 15001 for n = 1 .. 4, and every sample up to
    // T'_n is the newest datum n - 1.
    theia::ProsacSampler single(parameters, 1);
    ASSERT_TRUE(single.initialize(4));
    for (int k = 1; k <= 15001; ++k) {
        // n is the size of the top set for sample k, following the thresholds listed above.
        const int n = k == 1 ? 1 : k <= 5001 ? 2 : k <= 10001 ? 3 : 4;
        subset.clear();
        ASSERT_TRUE(single.sample(&subset));
        ASSERT_EQ(subset, std::vector<int>{n - 1}) << "sample " << k;
    }
}

TEST(ProsacSampler, NonEmptyListFailsAndKeepsTheCounter) {
    const RansacParameters parameters = seeded(6);
    theia::ProsacSampler sampler(parameters, 3);
    ASSERT_TRUE(sampler.initialize(10));
    // A list that is not empty on entry is refused.
    std::vector<int> subset = {7};
    EXPECT_FALSE(sampler.sample(&subset));
    subset.clear();
    ASSERT_TRUE(sampler.sample(&subset));
    // The refused call did not advance the counter, so this is still the first sample.
    EXPECT_EQ(subset[2], 2); // still sample 1
}

TEST(ProsacSampler, InitializeStartsAgain) {
    const RansacParameters parameters = seeded(8);
    theia::ProsacSampler sampler(parameters, 2);
    ASSERT_TRUE(sampler.initialize(10));
    std::vector<int> subset;
    for (int k = 0; k < 5000; ++k) {
        subset.clear();
        sampler.sample(&subset);
    }
    // initialize resets the counter, so the next sample is again the top two data with the newer
    // one, 1, last.
    ASSERT_TRUE(sampler.initialize(10));
    subset.clear();
    ASSERT_TRUE(sampler.sample(&subset));
    EXPECT_EQ(subset, (std::vector<int>{0, 1}));
}

TEST(ExhaustiveSampler, PairsInLexicographicOrderThenWrap) {
    const RansacParameters parameters = seeded(9);
    theia::ExhaustiveSampler sampler(parameters, 2);
    ASSERT_TRUE(sampler.initialize(4));
    // Four data give the six pairs in lexicographic order, after which the sequence wraps back to
    // (0, 1).
    const std::vector<std::vector<int>> expected = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}, {0, 1}, {0, 2}};
    for (const auto &pair : expected) {
        std::vector<int> subset;
        ASSERT_TRUE(sampler.sample(&subset));
        EXPECT_EQ(subset, pair);
    }
    // A second initialize with the same count continues where it stopped.
    ASSERT_TRUE(sampler.initialize(4));
    std::vector<int> subset;
    ASSERT_TRUE(sampler.sample(&subset));
    EXPECT_EQ(subset, (std::vector<int>{0, 3}));

    // With two data the only pair repeats on every call.
    theia::ExhaustiveSampler two(parameters, 2);
    ASSERT_TRUE(two.initialize(2));
    for (int k = 0; k < 3; ++k) {
        subset.clear();
        ASSERT_TRUE(two.sample(&subset));
        EXPECT_EQ(subset, (std::vector<int>{0, 1}));
    }
}

// Out of contract: fewer data than a sample must never index outside 0..n-1 or loop.
TEST(Samplers, NeverIndexOutsideTheDataWhateverTheSize) {
    const RansacParameters parameters = seeded(10);
    // Sample sizes 1 to 4 are tried against data counts -1 to 8, including values that are out of
    // contract.
    for (int m = 1; m <= 4; ++m) {
        for (int n = -1; n <= 8; ++n) {
            theia::RandomSampler random(parameters, m);
            theia::ProsacSampler prosac(parameters, m);
            theia::ExhaustiveSampler exhaustive(parameters, m);
            for (theia::Sampler *sampler :
                {static_cast<theia::Sampler *>(&random), static_cast<theia::Sampler *>(&prosac)}) {
                // Random and PROSAC samplers are ready only when there are at least as many data
                // as the sample size.
                const bool ready = sampler->initialize(n);
                EXPECT_EQ(ready, n >= m) << "m " << m << " n " << n;
                std::vector<int> subset;
                for (int k = 0; k < 200; ++k) {
                    subset.clear();
                    // A refused sample is skipped. Any sample that is produced must come from a
                    // ready sampler and use only indices 0 to n - 1.
                    if (!sampler->sample(&subset)) continue;
                    ASSERT_TRUE(ready);
                    for (int index : subset)
                        ASSERT_TRUE(index >= 0 && index < n);
                }
            }
            // Here exhaustive initialize depends only on having at least two data, for every
            // sample size tried. Its samples are not drawn in this loop.
            EXPECT_EQ(exhaustive.initialize(n), n >= 2);
        }
    }
    // An exhaustive pair that no longer fits a smaller data count restarts at (0, 1).
    theia::ExhaustiveSampler exhaustive(parameters, 2);
    // After nine samples from six data the next pair is (2, 3). Index 3 does not fit three data,
    // so the sampler must restart at (0, 1).
    ASSERT_TRUE(exhaustive.initialize(6));
    std::vector<int> subset;
    for (int k = 0; k < 9; ++k)
        exhaustive.sample(&subset); // next pair (2, 3)
    ASSERT_TRUE(exhaustive.initialize(3));
    for (int k = 0; k < 10; ++k) {
        subset.clear();
        ASSERT_TRUE(exhaustive.sample(&subset));
        for (int index : subset)
            ASSERT_TRUE(index >= 0 && index < 3);
    }
}

} // namespace
