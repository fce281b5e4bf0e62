// Map files are outside input: every broken file must end in a refusal, never an abort, and no
// count read from a file may make the reader allocate more than the file could hold. This
// program replaces operator new to see the largest single request (its own program, so that
// the replacement touches no other test).
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_file_fixtures.hpp"

namespace {

std::atomic<bool> trackingAllocations{false};
std::atomic<std::size_t> largestAllocation{0};

void *allocate(std::size_t size) {
    if (trackingAllocations && size > largestAllocation) largestAllocation = size;
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace map_file_fixtures;

struct ReadResult {
    bool read = false;
    std::size_t largestAllocation = 0;
};

// readMap on the bytes, with the largest allocation it made; an exception fails the test.
ReadResult readTracked(const std::string &bytes) {
    auto map = slam::Map::create();
    std::istringstream in(bytes, std::ios::binary);
    ReadResult result;
    largestAllocation = 0;
    trackingAllocations = true;
    try {
        result.read = slam::readMap(*map, in);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "exception " << e.what();
    }
    trackingAllocations = false;
    result.largestAllocation = largestAllocation;
    return result;
}

// A reader may grow a buffer to twice what it holds, plus small fixed tables.
std::size_t allocationLimit(std::size_t fileSize) { return 2 * fileSize + 1024; }

std::string loadMessage(const std::string &bytes, const std::string &name) {
    const std::string path = testing::TempDir() + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto map = slam::Map::create();
    std::string message = "loaded";
    try {
        slam::loadMap(*map, path);
    } catch (const std::runtime_error &e) {
        message = e.what();
    }
    std::remove(path.c_str());
    return message == "failed to read map from " + path ? "failed to read map from <path>" : message;
}

TEST(MapFileTruncation, EveryShorterPrefixIsRefused) {
    for (const std::string &bytes : {smallMapFile().bytes, mapBytes(*everyRecordMap(true))}) {
        ASSERT_TRUE(readTracked(bytes).read);
        for (std::size_t size = 0; size < bytes.size(); ++size) {
            const ReadResult result = readTracked(bytes.substr(0, size));
            EXPECT_FALSE(result.read) << size;
            EXPECT_LE(result.largestAllocation, allocationLimit(size)) << size;
        }
    }
}

TEST(MapFileTruncation, LoadMapThrowsForEveryShorterFile) {
    const std::string bytes = smallMapFile().bytes;
    for (std::size_t size = 0; size < bytes.size(); size += 7) {
        EXPECT_EQ(loadMessage(bytes.substr(0, size), "map_file_truncated.bin"), "failed to read map from <path>")
            << size;
    }
}

TEST(MapFileCounts, HugeOrNegativeCountsAreRefused) {
    const MapFileBytes file = smallMapFile();
    int counts = 0;
    for (const auto &[name, at] : file.marks) {
        if (name.rfind("count:", 0) != 0) continue;
        ++counts;
        for (std::int32_t value : {std::int32_t(0x7fffffff), std::int32_t(-1), std::int32_t(0x10000000)}) {
            std::string bytes = file.bytes;
            putInt32(bytes, at, value);
            const ReadResult result = readTracked(bytes);
            EXPECT_FALSE(result.read) << name << " = " << value;
            EXPECT_LE(result.largestAllocation, allocationLimit(bytes.size())) << name << " = " << value;
        }
        std::string bytes = file.bytes;
        putInt32(bytes, at, 0x7fffffff);
        EXPECT_EQ(loadMessage(bytes, "map_file_count.bin"), "failed to read map from <path>") << name;
    }
    EXPECT_EQ(counts, 13); // every count field of the format
}

// Files no writer makes; each would otherwise stop the process or corrupt the map.
TEST(MapFileCounts, InconsistentFilesAreRefused) {
    const struct {
        const char *field;
        std::int32_t value;
    } cases[] = {
        {"descriptor index 2", 1},       // index given twice
        {"descriptor reference", 0},     // index 0
        {"descriptor reference", 3},     // index not in the table
        {"map point 11", 10},            // map point given twice
        {"camera type", 3},              // no such model
        {"camera type", -1},
        {"count:parameters", 3},         // not the pinhole model's 4
        {"count:parameters", 100},
        {"key frame 1", 0},              // 0 means "no key frame"
        {"key frame 2", 1},              // key frame given twice
        {"previous of 2", 9},            // previous key frame not in the file
        {"previous of 2", 2},            // its own previous: a cycle
        {"count:normals", 1},            // not the point count
        {"count:colours", 1},
        // Ids the engine cannot number new key frames or map points after.
        {"key frame 2", -5},
        {"key frame 2", 0x7fffffff},
        {"map point 11", 0x7fffffff},
    };
    const MapFileBytes file = smallMapFile();
    for (const auto &c : cases) {
        std::string bytes = file.bytes;
        putInt32(bytes, file.marks.at(c.field), c.value);
        EXPECT_FALSE(readTracked(bytes).read) << c.field << " = " << c.value;
    }
}

TEST(MapFileIds, KeyFrameIdsAllNegativeAreRefused) {
    const MapFileBytes file = smallMapFile();
    std::string bytes = file.bytes;
    putInt32(bytes, file.marks.at("key frame 1"), -1);
    putInt32(bytes, file.marks.at("key frame 2"), -2);
    putInt32(bytes, file.marks.at("previous of 2"), -1);
    EXPECT_FALSE(readTracked(bytes).read);
    EXPECT_EQ(loadMessage(bytes, "map_file_negative.bin"), "failed to read map from <path>");
}

// Values that reach the optimiser, at an offset into a named field; a double or a float.
TEST(MapFileValues, NonFiniteValuesAreRefused) {
    constexpr std::size_t kTranslationX = 12 * 8; // element (0, 3) of a column-major pose
    const struct {
        const char *field;
        std::size_t offset;
        bool isDouble;
    } cases[] = {
        {"map point 10", 4, true},                          // position
        {"camera 1000000", 4, true},                         // pose rotation
        {"camera 1000000", 4 + kTranslationX, true},         // pose position
        {"count:parameters", 4, true},                       // model parameter
        {"key frame 1", 12 + kTranslationX, true},           // pose
        {"key frame 1", 12 + 128, true},                     // vioPose
        {"previous of 2", 8 + kTranslationX, true},          // link pose
        {"previous of 2", 8 + 128, false},                   // link uncertainty
        {"count:loop closures", 12 + kTranslationX, true},   // closure pose
        {"count:loop closures", 12 + 128 + 4 * 17, false},   // closure uncertainty
        {"count:observations", 4, false},                    // depth
        {"count:key points", 8, false},                      // key point x
        {"count:key points", 12, false},                     // key point y
        {"prior of 1", 9, true},                             // prior position
        {"prior of 1", 9 + 24 + 72 + 1 + 32, true},          // prior orientation covariance
    };
    const MapFileBytes file = smallMapFile();
    for (const auto &c : cases) {
        for (double value : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
            std::string bytes = file.bytes;
            const std::size_t at = file.marks.at(c.field) + c.offset;
            if (c.isDouble) {
                putDouble(bytes, at, value);
            } else {
                putFloat(bytes, at, float(value));
            }
            EXPECT_FALSE(readTracked(bytes).read) << c.field << " + " << c.offset << " = " << value;
        }
    }
}

TEST(MapFileLoad, BytesAfterTheMapAreRefusedNamingTheFile) {
    const MapFileBytes file = smallMapFile();
    std::string oneKeyFrameShort = file.bytes;
    putInt32(oneKeyFrameShort, file.marks.at("count:key frames"), 1);
    const std::string path = testing::TempDir() + "map_file_left_over.bin";
    for (const std::string &bytes : {oneKeyFrameShort, file.bytes + "x"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        auto map = slam::Map::create();
        try {
            slam::loadMap(*map, path);
            ADD_FAILURE() << "loaded " << map->keyFrameCount() << " key frames";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "failed to read map from " + path + ": bytes left after the map");
        }
    }
    std::remove(path.c_str());
}

} // namespace
