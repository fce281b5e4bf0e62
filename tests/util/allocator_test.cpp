/*
 * Tests the object pool in util::Allocator: how it grows, which slot each allocate hands out, when
 * a handed-out object can be reused, what happens past 100 pooled objects, and how factory
 * failures reach the caller. Each test sees the pool only through the objects it returns and a
 * shared count of factory calls.
 */
#include "util/allocator.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each object holds its creation number, which is also its slot while it is pooled.
struct Counted {
    explicit Counted(int id) : id(id) {}
    int id;
    std::string contents;
};

// The counter sits behind a shared_ptr so the test still sees the count whether the pool keeps
// this factory or a copy of it. The const call operator advances it through the pointer.
struct CountingFactory {
    std::shared_ptr<int> made = std::make_shared<int>(0);
    std::unique_ptr<Counted> operator()() const { return std::make_unique<Counted>((*made)++); }
};

// Lists the ids in hand-out order, so one comparison checks which slot each allocate returned.
std::vector<int> ids(const std::vector<std::shared_ptr<Counted>> &held) {
    std::vector<int> result;
    for (const auto &item : held) result.push_back(item->id);
    return result;
}

TEST(Allocator, HandsOutRoundRobinAndGrowsInStepsOfFive) {
    CountingFactory factory;
    // An initial count of 0 makes nothing up front; the first allocate makes the first batch.
    util::Allocator<Counted> pool(factory, "test", 0);
    EXPECT_EQ(*factory.made, 0);

    std::vector<std::shared_ptr<Counted>> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.allocate());
    // One batch of five is made. Handing out starts at slot 1 and wraps to slot 0, so the search
    // begins just after the last slot used.
    EXPECT_EQ(ids(held), (std::vector<int>{1, 2, 3, 4, 0}));
    EXPECT_EQ(*factory.made, 5);

    // All five in use: the sixth grows the pool to 10 and takes slot 5.
    held.push_back(pool.allocate());
    EXPECT_EQ(held.back()->id, 5);
    // Growth is a fixed step of five, from 5 to 10.
    EXPECT_EQ(*factory.made, 10);
}

TEST(Allocator, ReusesAnObjectOnceEveryOutsideHolderDroppedIt) {
    CountingFactory factory;
    util::Allocator<Counted> pool(factory, "test", 0);
    std::vector<std::shared_ptr<Counted>> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.allocate());

    // held has ids 1, 2, 3, 4, 0, so index 1 is slot 2.
    held[1]->contents = "kept"; // slot 2
    std::shared_ptr<Counted> copy = held[1];
    Counted *object = held[1].get();
    held[1].reset();
    // The copy still holds slot 2: the pool grows rather than hand it out.
    std::shared_ptr<Counted> next = pool.allocate();
    EXPECT_EQ(next->id, 5);
    // Dropping the last outside holder is enough to free slot 2; no call to the pool is needed.
    copy.reset();

    // Slot 2 is free again; the search goes on after slot 5, round through the new slots
    // 6..9 first, then comes back to it.
    std::vector<std::shared_ptr<Counted>> fresh;
    for (int i = 0; i < 4; ++i) fresh.push_back(pool.allocate());
    EXPECT_EQ(ids(fresh), (std::vector<int>{6, 7, 8, 9}));
    std::shared_ptr<Counted> reused = pool.allocate();
    EXPECT_EQ(reused.get(), object);
    // The reused object is not reset, so its contents survive.
    EXPECT_EQ(reused->contents, "kept");
    EXPECT_EQ(*factory.made, 10);
}

TEST(Allocator, InitialCountAndDefaultFactory) {
    CountingFactory factory;
    util::Allocator<Counted> pool(factory, "test", 3);
    EXPECT_EQ(*factory.made, 3);
    std::vector<std::shared_ptr<Counted>> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool.allocate());
    // As with the first batch, handing out starts at slot 1 and wraps to 0.
    EXPECT_EQ(ids(held), (std::vector<int>{1, 2, 0}));
    held.push_back(pool.allocate());
    EXPECT_EQ(held.back()->id, 3);
    // Growth adds five to whatever exists: 3 + 5 = 8.
    EXPECT_EQ(*factory.made, 8);

    // With only a name, the pool makes objects itself, and each allocate still returns a distinct
    // one.
    util::Allocator<std::vector<int>> vectors("vectors");
    auto a = vectors.allocate();
    auto b = vectors.allocate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
}

TEST(Allocator, PastTheMaximumWarnsOnceAndHandsOutUnpooledObjects) {
    CountingFactory factory;
    util::Allocator<Counted> pool(factory, "Frames", 0);
    std::vector<std::shared_ptr<Counted>> held;
    testing::internal::CaptureStderr();
    // All 100 pooled objects, 20 growth steps of five, are made without a warning.
    for (int i = 0; i < 100; ++i) held.push_back(pool.allocate());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(*factory.made, 100);

    testing::internal::CaptureStderr();
    std::shared_ptr<Counted> extra = pool.allocate();
    std::shared_ptr<Counted> another = pool.allocate();
    // The warning is written only once, on the first allocate past 100.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: Allocator `Frames` reached max capacity: 100.\n");
    ASSERT_TRUE(extra && another);
    EXPECT_EQ(extra->id, 100);
    // Past the maximum, each allocate calls the factory again, so the ids keep counting: 100, then
    // 101.
    EXPECT_EQ(another->id, 101);
    // Unpooled: the caller holds the only reference.
    EXPECT_EQ(extra.use_count(), 1);

    // A pooled object dropped by its holder is preferred again over making a new one.
    Counted *dropped = held[40].get();
    held[40].reset();
    testing::internal::CaptureStderr();
    // A free pooled object is found before an unpooled one is made, so there is no warning and the
    // factory count stays at 102.
    EXPECT_EQ(pool.allocate().get(), dropped);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(*factory.made, 102);
}

TEST(Allocator, WithinCapacityAFullPoolHandsOutNothing) {
    CountingFactory factory;
    util::Allocator<Counted> pool(factory, "Inputs", 0);
    std::vector<std::shared_ptr<Counted>> held;
    for (int i = 0; i < 100; ++i) held.push_back(pool.allocateWithinCapacity());
    EXPECT_EQ(ids(held).back(), 99);

    testing::internal::CaptureStderr();
    // Past 100 this call returns null instead of making an unpooled object.
    EXPECT_EQ(pool.allocateWithinCapacity(), nullptr);
    EXPECT_EQ(pool.allocateWithinCapacity(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: Allocator `Inputs` reached max capacity: 100.\n");
    EXPECT_EQ(*factory.made, 100);

    Counted *dropped = held[7].get();
    held[7].reset();
    EXPECT_EQ(pool.allocateWithinCapacity().get(), dropped);
}

TEST(Allocator, FactoryWithoutObjectsThrows) {
    int calls = 0;
    util::Allocator<int> pool(
        [&calls]() -> std::unique_ptr<int> {
            ++calls;
            return nullptr;
        },
        "empty", 0);
    // A factory that returns null makes allocate throw after one call, instead of going on with
    // the batch of five.
    EXPECT_THROW(pool.allocate(), std::runtime_error);
    EXPECT_EQ(calls, 1);
    // An initial count above zero meets the same check in the constructor.
    EXPECT_THROW(util::Allocator<int>([] { return std::unique_ptr<int>(); }, "empty", 2),
        std::runtime_error);
}

TEST(Allocator, FactoryExceptionsReachTheCaller) {
    int calls = 0;
    util::Allocator<int> pool(
        [&calls] {
            if (++calls == 3) throw std::logic_error("factory failed");
            return std::make_unique<int>(calls);
        },
        "failing", 0);
    // The factory's own exception type passes through. Objects 1 and 2 were made first, and the
    // next allocate returns slot 1, which holds 2, so they were not remade.
    EXPECT_THROW(pool.allocate(), std::logic_error);
    // The two objects made before the failure stay in the pool.
    EXPECT_EQ(*pool.allocate(), 2);
}

} // namespace
