#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/node_pool.hpp"

namespace {

struct PoolNode {
    void *at;
    std::size_t bytes;
    std::uint8_t fill;
};

// Every live node still holds its own fill byte: no two nodes overlap.
void expectIntact(const std::vector<PoolNode> &nodes) {
    for (const PoolNode &node : nodes) {
        const auto *bytes = static_cast<const std::uint8_t *>(node.at);
        for (std::size_t i = 0; i < node.bytes; ++i) ASSERT_EQ(bytes[i], node.fill) << node.bytes;
    }
}

TEST(NodePool, NodesOfMixedSizesNeverOverlapAndFreedOnesAreReused) {
    slam::NodePool pool;
    std::vector<PoolNode> nodes;
    const std::size_t sizes[] = {1, 8, 16, 17, 40, 64, 100, 200, 256};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3000; ++i) {
            const std::size_t bytes = sizes[i % 9];
            void *at = pool.allocate(bytes);
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(at) % slam::NodePool::kAlignment, 0u);
            const auto fill = static_cast<std::uint8_t>(nodes.size());
            std::memset(at, fill, bytes);
            nodes.push_back({at, bytes, fill});
        }
        expectIntact(nodes);
        // Free every other node: the next one of the same size takes the last freed place.
        std::vector<PoolNode> kept;
        void *lastFreed40 = nullptr;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (i % 2 == 0) {
                kept.push_back(nodes[i]);
                continue;
            }
            pool.deallocate(nodes[i].at, nodes[i].bytes);
            if (nodes[i].bytes == 40) lastFreed40 = nodes[i].at;
        }
        nodes = kept;
        ASSERT_NE(lastFreed40, nullptr);
        void *again = pool.allocate(33); // same 48-byte class as 40
        EXPECT_EQ(again, lastFreed40);
        std::memset(again, 0xab, 33);
        nodes.push_back({again, 33, 0xab});
        EXPECT_EQ(pool.nodesInUse(), nodes.size());
        expectIntact(nodes);
    }
}

TEST(NodePool, ChunksAreHandedOutFromTheStartOnlyWhenNothingIsInUse) {
    slam::NodePool pool;
    void *first = pool.allocate(64);
    std::vector<void *> more;
    for (int i = 0; i < 5000; ++i) more.push_back(pool.allocate(64));
    for (void *node : more) pool.deallocate(node, 64);
    pool.reuseAll(); // `first` is still in use: nothing may be handed out twice
    void *next = pool.allocate(64);
    EXPECT_NE(next, first);
    pool.deallocate(next, 64);
    pool.deallocate(first, 64);
    pool.reuseAll();
    EXPECT_EQ(pool.allocate(64), first);
    EXPECT_EQ(pool.allocate(64), more.front()); // in the order of the first filling
}

// A map cleared and filled again (as reading a map file does) holds exactly the new records.
TEST(NodePool, MapFilledAgainAfterClearHoldsOnlyTheNewRecords) {
    auto map = slam::Map::create();
    for (int round = 0; round < 2; ++round) {
        map->clear();
        const int offset = 1000 * round;
        for (int k = 1; k <= 20; ++k) map->addKeyFrame(offset + k);
        for (int m = 1; m <= 300; ++m) {
            map->addMapPoint(offset + m).position = {double(m), double(round), 0};
            for (int k = 1 + m % 3; k <= 20; k += 7) {
                map->addObservation(offset + k, offset + m).keyPoints.push_back({1, float(m), float(k)});
            }
        }
        EXPECT_EQ(map->mapPointCount(), 300u);
        for (int m = 1; m <= 300; ++m) {
            ASSERT_EQ(map->mapPoint(offset + m).position.y(), round);
            for (int k : map->observingKeyFrames(offset + m)) {
                const slam::KeyPointObservation &o = map->observation(k, offset + m);
                ASSERT_EQ(o.keyPoints.size(), 1u);
                EXPECT_EQ(o.keyPoints[0].x, float(m));
                EXPECT_EQ(o.keyPoints[0].y, float(k - offset));
            }
        }
        EXPECT_FALSE(map->hasMapPoint(round == 0 ? 1001 : 1));
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Free nodes stay poisoned, so AddressSanitizer reports a record used after its removal.
TEST(NodePoolDeathTest, RecordUsedAfterRemovalIsReported) {
    EXPECT_DEATH(
        {
            auto map = slam::Map::create();
            slam::KeyPointObservation &observation = map->addObservation(1, 10);
            map->removeObservation(1, 10);
            observation.depth = 1;
        },
        "use-after-poison");
}
#endif

} // namespace
