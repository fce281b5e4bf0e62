/*
 * Tests for the map file writer and reader, run on in-memory streams and on temporary files for
 * loadMap. Most tests build a map with everyRecordMap or take the hand-encoded smallMapFile, write
 * or read it, and compare either the map contents or the bytes of a second write. Other cases
 * check that camera ids are shifted on reading and that observations which cannot be placed are
 * dropped. The rest cover the version check, loadMap's error texts, and the writer's refusal of
 * 64-byte descriptors and of previous-key-frame cycles.
 */
#include <cmath>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_file_fixtures.hpp"
#include "slam/optimization/camera_model.hpp"

namespace {

using map_file_fixtures::addModelCamera;
using map_file_fixtures::descriptorFrom;
using map_file_fixtures::everyRecordMap;
using map_file_fixtures::mapBytes;
using map_file_fixtures::MapFileBytes;
using map_file_fixtures::smallMapFile;
using map_file_fixtures::uncertaintyFrom;

// A failed read is recorded as a non-fatal test failure, but the map is still returned, so callers
// go on checking whatever readMap left in it.
std::unique_ptr<slam::Map> readBytes(const std::string &bytes) {
    auto map = slam::Map::create();
    std::istringstream in(bytes, std::ios::binary);
    EXPECT_TRUE(slam::readMap(*map, in));
    return map;
}

// The tests compare the captured text exactly, so any other output to standard error during the
// action makes them fail.
std::string runWithStderr(const std::function<void()> &action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

// Exact poses (entries 0, 1 or 1/2) read back into the same matrices, so the second write must
// match the first byte for byte. The sizes are compared on their own so that a mismatch reports
// two numbers rather than binary strings.
TEST(MapFileRoundTrip, WriteReadWriteGivesTheSameBytes) {
    const std::string first = mapBytes(*everyRecordMap(true));
    ASSERT_FALSE(first.empty());
    const std::string second = mapBytes(*readBytes(first));
    EXPECT_EQ(first.size(), second.size());
    EXPECT_TRUE(first == second);
}

// General rotations are used here, so poses are compared within 1e-14 instead of for equality.
TEST(MapFileRoundTrip, ReadMapHoldsWhatWasSaved) {
    const auto saved = everyRecordMap(false);
    const auto map = readBytes(mapBytes(*saved));
    // General rotations come back within rounding (the quaternion is renormalised on reading).
    auto near = [](const slam::Pose &a, const slam::Pose &b) {
        // The dot product is taken in absolute value because q and -q give the same rotation;
        // |dot| within 1e-14 of 1 means the two rotations agree.
        return (a.position - b.position).norm() < 1e-14 && std::abs(std::abs(a.orientation.dot(b.orientation)) - 1) < 1e-14;
    };
    for (int id : {1, 2, 3, 5}) {
        EXPECT_TRUE(near(map->keyFrame(id).pose, saved->keyFrame(id).pose)) << id;
        EXPECT_TRUE(near(map->keyFrame(id).vioPose, saved->keyFrame(id).vioPose)) << id;
    }
    EXPECT_TRUE(near(map->odometryLink(1, 2).relativePose(), saved->odometryLink(1, 2).relativePose()));
    EXPECT_TRUE(near(map->loopClosure(5, 2).relativePose, saved->loopClosure(5, 2).relativePose));
    EXPECT_TRUE(near(map->camera(1000001).pose, saved->camera(1000001).pose));
    // Times are stored as doubles, so they are compared exactly.
    EXPECT_EQ(map->keyFrame(2).time, saved->keyFrame(2).time);

    EXPECT_EQ(map->cameraCount(), 3u);
    EXPECT_EQ(map->camera(1000001).model->type(), 2);
    EXPECT_DOUBLE_EQ(map->camera(1000000).model->parameters()[2], 320);

    EXPECT_EQ(map->mapPointCount(), 4u);
    EXPECT_EQ(map->mapPoint(11).position, saved->mapPoint(11).position);
    // Map point 10 got descriptorFrom(1) and then descriptorFrom(2). Entry 1 must be the second of
    // these, which shows that the order of the list is kept.
    ASSERT_EQ(map->descriptors(10).size(), 2u);
    EXPECT_FALSE(map->hasDescriptors(11));
    const auto &d = static_cast<const slam::DescriptorObservationImpl<32> &>(map->descriptors(10)[1]);
    const auto expected = descriptorFrom(2);
    EXPECT_EQ(d.descriptor, expected.descriptor);
    EXPECT_EQ(d.viewDirection, expected.viewDirection);
    EXPECT_EQ(d.logScaledDistance, expected.logScaledDistance);
    EXPECT_EQ(map->descriptorSize(), 32);

    ASSERT_EQ(map->keyFrameCount(), 4u);
    EXPECT_EQ(map->keyFrame(1).previous, nullptr);
    EXPECT_EQ(map->keyFrame(5).previous, &map->keyFrame(3));
    // vioPriorEnabled was set for odd k: key frames 2 and 5 are true, 1 and 3 false.
    EXPECT_TRUE(map->keyFrame(3).vioPriorEnabled == false && map->keyFrame(2).vioPriorEnabled);
    EXPECT_TRUE(map->hasOdometryLink(1, 2));
    EXPECT_FALSE(map->hasOdometryLink(2, 3)); // previous without a link stays without one
    EXPECT_EQ(map->odometryLink(3, 5).kind, 1);
    EXPECT_EQ(map->odometryLink(3, 5).uncertainty(), uncertaintyFrom(0.02f));

    // The order is that of the observe calls for key frame 2 (12, then 10), not ascending id
    // order.
    EXPECT_EQ(map->keyFrameMapPointIds(2), (std::vector<int>{12, 10}));
    const slam::KeyPointObservation &o = map->observation(1, 10);
    EXPECT_EQ(o.depth, 2.5f);
    EXPECT_TRUE(o.stereo);
    ASSERT_EQ(o.keyPoints.size(), 2u);
    EXPECT_EQ(o.keyPoints[1].cameraId, 1000001);
    EXPECT_EQ(o.keyPoints[1].y, 0.75f);

    // everyRecordMap gave these closures the weights 0.5 and 0.0.
    int closures = 0;
    for (const slam::LoopClosure &closure : map->loopClosures(5)) {
        EXPECT_EQ(closure.weight, 1.0); // weights are not saved
        ++closures;
    }
    EXPECT_EQ(closures, 2);
    EXPECT_EQ(map->loopClosure(5, 1).uncertainty, uncertaintyFrom(0.5f));

    const auto &cloud = *map->keyFrame(1).pointCloud;
    EXPECT_EQ(cloud.points, saved->keyFrame(1).pointCloud->points);
    EXPECT_EQ(cloud.normals, saved->keyFrame(1).pointCloud->normals);
    std::uint8_t rgb[3];
    cloud.colors.getRgb(rgb, 1);
    EXPECT_EQ(std::vector<int>(rgb, rgb + 3), (std::vector<int>{1, 128, 254}));
    // Key frame 2 held a cloud of points only. Key frame 3 had no cloud, and key frame 5 an empty
    // one, written as 0 points; both read back as no cloud.
    EXPECT_TRUE(map->keyFrame(2).pointCloud->normals.empty());
    EXPECT_TRUE(map->keyFrame(2).pointCloud->colors.empty());
    EXPECT_EQ(map->keyFrame(3).pointCloud, nullptr);
    EXPECT_EQ(map->keyFrame(5).pointCloud, nullptr);

    ASSERT_EQ(map->priors(2).size(), 1u); // only the first prior of kind 1
    const slam::Prior::Payload &p = map->priors(2).front().payload();
    EXPECT_EQ(p.time, 10.25);
    // The saved map's entry 1 is compared because its entry 0 is the kind-0 prior, which is not
    // written.
    EXPECT_EQ(p.positionCovariance, saved->priors(2)[1].payload().positionCovariance);
    EXPECT_EQ(p.orientation, saved->priors(2)[1].payload().orientation);
    EXPECT_EQ(p.matrix, saved->priors(2)[1].payload().matrix);
    EXPECT_TRUE(p.flag);
    // The landmark added by everyRecordMap is not part of the file.
    EXPECT_EQ(map->landmarkCount(), 0u);
}

// The hand-encoded file follows the format's tables value by value; the writer must give it
// back unchanged.
TEST(MapFileRoundTrip, HandEncodedFileIsWrittenBackByteForByte) {
    // The file holds only translation poses, which read back into the same matrices, so the writer
    // can reproduce it exactly.
    const std::string bytes = smallMapFile().bytes;
    EXPECT_TRUE(mapBytes(*readBytes(bytes)) == bytes);
}

// The version is written as its length followed by one int32 per character: 4 + 6 * 4 = 28 bytes.
// The four zero counts then follow in the order descriptors, map points, cameras, key frames, for
// 44 bytes in all.
TEST(MapFileRoundTrip, EmptyMapIsVersionAndFourZeroCounts) {
    MapFileBytes expected;
    expected.version("1.24.1").i32(0).i32(0).i32(0).i32(0);
    EXPECT_TRUE(mapBytes(*slam::Map::create()) == expected.bytes);
}

// The count fields stay in the file as zeros, so only the payload shrinks. Points and normals take
// 3 floats (12 bytes) each and a colour takes 3 bytes, so the difference is 24 + 24 + 6 + 12 = 66.
TEST(MapFileRoundTrip, WithoutPointCloudsEveryCountIsZero) {
    const auto saved = everyRecordMap(true);
    const std::string without = mapBytes(*saved, false);
    const auto map = readBytes(without);
    for (const slam::KeyFrame &keyFrame : map->keyFrames()) EXPECT_EQ(keyFrame.pointCloud, nullptr);
    // Key frame 1 loses 2 points, normals and colours, key frame 2 one point.
    EXPECT_EQ(mapBytes(*saved).size() - without.size(), 2u * 12 + 2 * 12 + 2 * 3 + 12);
}

// Cameras 0, 1 and 2 come back as 1000000 to 1000002, and the key points that name them are moved
// with them. Writing the map again therefore matches a map built with 1000000 from the start.
TEST(MapFileRoundTrip, CameraIdsBelowOneMillionAreMovedUp) {
    const auto map = readBytes(mapBytes(*everyRecordMap(true, 0)));
    EXPECT_TRUE(map->hasCamera(1000000) && map->hasCamera(1000001) && map->hasCamera(1000002));
    EXPECT_FALSE(map->hasCamera(0));
    EXPECT_EQ(map->observation(1, 10).keyPoints[0].cameraId, 1000000);
    EXPECT_EQ(map->observation(1, 10).keyPoints[1].cameraId, 1000001);
    // Saved again, the moved ids stay.
    const std::string again = mapBytes(*map);
    EXPECT_TRUE(again == mapBytes(*everyRecordMap(true, 1000000)));
    EXPECT_TRUE(readBytes(again)->hasCamera(1000000));
}

// Only ids from 0 to 999 999 are moved: loading and saving again keeps every other id.
TEST(MapFileRoundTrip, CameraIdsBelowZeroStayAsTheyAre) {
    // Both -5 and -2000000 lie outside 0 to 999 999. Both are kept, and the rewritten file matches
    // the original.
    for (int firstId : {-5, -2000000}) {
        const std::string bytes = mapBytes(*everyRecordMap(true, firstId));
        const auto map = readBytes(bytes);
        EXPECT_TRUE(map->hasCamera(firstId) && map->hasCamera(firstId + 2)) << firstId;
        EXPECT_EQ(map->observation(1, 10).keyPoints[1].cameraId, firstId + 1) << firstId;
        EXPECT_TRUE(mapBytes(*map) == bytes) << firstId;
    }
}

// The map already holds 4 key frames, 3 cameras, a landmark and extra entries. After reading, only
// the file's 2 key frames and 1 camera remain.
TEST(MapFileRoundTrip, ReadingClearsTheMapFirst) {
    auto map = everyRecordMap(false);
    map->addKeyFrame(77);
    map->addMapPoint(99);
    std::istringstream in(smallMapFile().bytes, std::ios::binary);
    ASSERT_TRUE(slam::readMap(*map, in));
    EXPECT_EQ(map->keyFrameCount(), 2u);
    EXPECT_FALSE(map->hasMapPoint(99));
    EXPECT_EQ(map->landmarkCount(), 0u);
    EXPECT_EQ(map->cameraCount(), 1u);
}

// A map that held 64-byte descriptors: map points read before the file's first descriptor
// still get a (32-byte) descriptor list.
TEST(MapFileRoundTrip, ReadingAfterLongDescriptorsKeepsEveryListReachable) {
    // Map point 5 has no descriptors and map point 10 has one, so point 5 is read before the
    // file's first descriptor.
    auto saved = slam::Map::create();
    saved->addMapPoint(5);
    saved->addMapPoint(10);
    saved->addDescriptor(10, descriptorFrom(1), 32);
    const std::string bytes = mapBytes(*saved);

    auto map = slam::Map::create();
    map->addMapPoint(1);
    map->addDescriptor(1, slam::DescriptorObservationImpl<64>(), 64);
    std::istringstream in(bytes, std::ios::binary);
    ASSERT_TRUE(slam::readMap(*map, in));
    EXPECT_EQ(map->descriptorSize(), 32);
    EXPECT_FALSE(map->hasDescriptors(5));
    EXPECT_TRUE(mapBytes(*map) == bytes);
}

// Observations of map point 0 or of one the file does not hold are read and dropped; the map
// can be saved again.
TEST(MapFileRoundTrip, ObservationsOfMissingMapPointsAreDropped) {
    // Neither 0 nor 99 is among the file's map points (10 and 11), so key frame 1 loses its only
    // observation.
    for (std::int32_t id : {0, 99}) {
        const MapFileBytes file = smallMapFile();
        std::string bytes = file.bytes;
        map_file_fixtures::putInt32(bytes, file.marks.at("observed map point"), id);
        const auto map = readBytes(bytes);
        EXPECT_TRUE(map->keyFrameMapPointIds(1).empty()) << id;
        EXPECT_FALSE(map->hasObservation(1, id)) << id;
        EXPECT_TRUE(map->hasObservation(2, 11)) << id; // reading went on
        EXPECT_FALSE(mapBytes(*map).empty()) << id;
    }
}

// Map point ids far apart, negative or out of order are read like close ascending ones.
TEST(MapFileRoundTrip, AnyMapPointIdsAreFoundByTheirObservations) {
    // The map point id and its one reference are rewritten together. 2000000000 and -2147483647
    // are far from 11, 12 lies above it, and 9 lies below the other point. The descriptor
    // references are untouched, so the point keeps both descriptors.
    for (std::int32_t id : {2000000000, -2147483647, 12, 9}) {
        const MapFileBytes file = smallMapFile();
        std::string bytes = file.bytes;
        map_file_fixtures::putInt32(bytes, file.marks.at("map point 10"), id);
        map_file_fixtures::putInt32(bytes, file.marks.at("observed map point"), id);
        const auto map = readBytes(bytes);
        EXPECT_EQ(map->mapPointCount(), 2u) << id;
        EXPECT_EQ(map->keyFrameMapPointIds(1), std::vector<int>{id}) << id;
        EXPECT_EQ(map->observingKeyFrames(id), std::vector<int>{1}) << id;
        EXPECT_EQ(map->descriptors(id).size(), 2u) << id;
        EXPECT_EQ(map->observingKeyFrames(11), std::vector<int>{2}) << id;
    }
}

// Descriptor indices are numbered 1, 2, ... by the writer, but any distinct ones are found.
TEST(MapFileRoundTrip, DescriptorIndicesInAnyOrderAreFound) {
    // Indices 1 and 2 become 70 and -3, and the two references are set to -3 then 70. The first
    // descriptor of map point 10 must therefore be the file's second table entry, whose first byte
    // is 2 * 40 = 80.
    const MapFileBytes file = smallMapFile();
    std::string bytes = file.bytes;
    map_file_fixtures::putInt32(bytes, file.marks.at("descriptor index 1"), 70);
    map_file_fixtures::putInt32(bytes, file.marks.at("descriptor index 2"), -3);
    map_file_fixtures::putInt32(bytes, file.marks.at("descriptor reference"), -3);
    // The second reference is the next int32, 4 bytes after the first.
    map_file_fixtures::putInt32(bytes, file.marks.at("descriptor reference") + 4, 70);
    const auto map = readBytes(bytes);
    // The cast to a const map selects the descriptors overload that returns ConstDescriptors.
    const slam::ConstDescriptors descriptors = static_cast<const slam::Map &>(*map).descriptors(10);
    ASSERT_EQ(descriptors.size(), 2u);
    EXPECT_EQ(descriptors[0].data()[0], 2 * 40); // the second entry of the file
    EXPECT_EQ(descriptors[1].data()[0], 1 * 40);
}

// A depth is turned into a position through the observation's first key point and its camera:
// an observation with a depth but no key point, or with a key point of a camera the file does
// not hold, is dropped with a warning and the rest of the map is read.
TEST(MapFileRoundTrip, ObservationsThatCannotBeProjectedAreDroppedWithAWarning) {
    // A depth of 0 still counts as a depth: with no key point it is dropped like depth 2. Depth -1
    // with a key point of camera 1000042 is dropped because everyRecordMap holds only cameras
    // 1000000 to 1000002.
    const struct {
        float depth;
        std::vector<slam::KeyPoint> keyPoints;
        const char *warning;
    } cases[] = {
        {2, {}, "Murvex WARN: Map file: dropped 1 observations with a depth but no key point\n"},
        {0, {}, "Murvex WARN: Map file: dropped 1 observations with a depth but no key point\n"},
        {-1, {{1000000, 0.5f, 0.5f}, {1000042, 0.5f, 0.5f}},
            "Murvex WARN: Map file: dropped 1 observations with a key point of a camera the file does not hold\n"},
    };
    for (const auto &c : cases) {
        auto saved = everyRecordMap(true);
        slam::KeyPointObservation &observation = saved->addObservation(3, 12);
        observation.depth = c.depth;
        observation.keyPoints = c.keyPoints;
        const std::string bytes = mapBytes(*saved);
        auto map = slam::Map::create();
        bool read = false;
        const std::string printed = runWithStderr([&] {
            std::istringstream in(bytes, std::ios::binary);
            read = slam::readMap(*map, in);
        });
        ASSERT_TRUE(read) << c.depth;
        EXPECT_EQ(printed, c.warning);
        EXPECT_FALSE(map->hasObservation(3, 12));
        EXPECT_TRUE(map->hasObservation(3, 13));
        EXPECT_EQ(map->keyFrameCount(), 4u);
        // The writer keeps the bad observation, so it is removed from the saved map before the
        // bytes are compared with the reread map.
        saved->removeObservation(3, 12);
        EXPECT_TRUE(mapBytes(*map) == mapBytes(*saved));
    }
}

// The file names each key frame's previous one before it, also when the previous has a higher id.
TEST(MapFileRoundTrip, PreviousKeyFrameOfAHigherIdIsWrittenFirst) {
    // Key frame 9 becomes the previous of key frame 2, with a link from 9 to 2. The writer must
    // emit 9 before 2 even though its id is higher.
    auto saved = everyRecordMap(true);
    saved->addKeyFrame(9).time = 11;
    saved->setPreviousKeyFrame(2, 9);
    saved->addOdometryLink(9, 2) = slam::OdometryLink(slam::Pose(), uncertaintyFrom(0.03f));
    const std::string bytes = mapBytes(*saved);
    ASSERT_FALSE(bytes.empty());
    const auto map = readBytes(bytes);
    ASSERT_EQ(map->keyFrameCount(), 5u);
    EXPECT_EQ(map->keyFrame(2).previous, &map->keyFrame(9));
    EXPECT_EQ(map->keyFrame(5).previous, &map->keyFrame(3));
    EXPECT_EQ(map->odometryLink(9, 2).uncertainty(), uncertaintyFrom(0.03f));
    EXPECT_TRUE(mapBytes(*map) == bytes);

    // Previous links in a cycle cannot be written in any order the reader accepts.
    saved->setPreviousKeyFrame(9, 5);
    std::ostringstream out;
    // With 9's previous set to 5, the chain 2 → 9 → 5 → 3 → 2 is closed. writeMap throws before
    // writing a single byte.
    EXPECT_THROW(slam::writeMap(*saved, out, true), std::invalid_argument);
    EXPECT_TRUE(out.str().empty());
}

// readMap stops right after the last key frame, leaving the extra bytes in the stream for the
// caller.
TEST(MapFileRoundTrip, BytesAfterTheMapStayUnread) {
    std::istringstream in(smallMapFile().bytes + "tail", std::ios::binary);
    auto map = slam::Map::create();
    ASSERT_TRUE(slam::readMap(*map, in));
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "tail");
}

// A stream that cannot seek (a pipe) has no size to check counts against: it is read whole.
class ForwardOnlyBuffer : public std::streambuf {
public:
    // The member is named through this-> because the parameter has the same name and has been
    // moved from. No seek override is given, so std::streambuf's defaults report failure, as a
    // pipe would.
    explicit ForwardOnlyBuffer(std::string bytes) : bytes(std::move(bytes)) {
        setg(this->bytes.data(), this->bytes.data(), this->bytes.data() + this->bytes.size());
    }

private:
    std::string bytes;
};

TEST(MapFileRoundTrip, StreamWithoutSizeIsReadToo) {
    const std::string bytes = smallMapFile().bytes;
    ForwardOnlyBuffer whole(bytes);
    std::istream in(&whole);
    auto map = slam::Map::create();
    ASSERT_TRUE(slam::readMap(*map, in));
    EXPECT_TRUE(mapBytes(*map) == bytes);

    // Even without a known size, a file one byte short must be refused.
    ForwardOnlyBuffer cut(bytes.substr(0, bytes.size() - 1));
    std::istream shortIn(&cut);
    EXPECT_FALSE(slam::readMap(*map, shortIn));
}

// A different version ends in a runtime_error naming both texts rather than in a false return.
TEST(MapFileVersion, AnotherVersionIsRefusedWithBothTexts) {
    MapFileBytes old;
    old.version("1.24.0").i32(0).i32(0).i32(0).i32(0);
    auto map = slam::Map::create();
    std::istringstream in(old.bytes, std::ios::binary);
    try {
        slam::readMap(*map, in);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Binary map version (1.24.0) must be the same as the SDK version (1.24.1)");
    }
}

// The nested folder does not exist, so opening fails before any byte is read.
TEST(MapFileVersion, LoadMapReportsOpenAndReadFailuresWithThePath) {
    auto map = slam::Map::create();
    const std::string missing = testing::TempDir() + "no-such-folder/map.bin";
    try {
        slam::loadMap(*map, missing);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "failed to open " + missing + " for reading");
    }
    const std::string path = testing::TempDir() + "map_file_test_short.bin";
    const std::string bytes = smallMapFile().bytes;
    // The temporary ofstream is closed at the end of this statement, so the bytes are on disk
    // before loadMap opens the file.
    std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    try {
        slam::loadMap(*map, path);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "failed to read map from " + path);
    }
    // The default open mode truncates, replacing the half file with the whole one.
    std::ofstream(path, std::ios::binary) << bytes;
    slam::loadMap(*map, path);
    EXPECT_EQ(map->keyFrameCount(), 2u);
    std::remove(path.c_str());
}

// The warning is printed only for ids from 500000 to 999999. Any id below 1000000 is read back
// shifted up; for example, 499999 comes back as 1499999.
TEST(MapFileCameraIds, LargeIdWarnsAndIsStillWritten) {
    for (int id : {499999, 500000, 700000, 999999, 1000000}) {
        auto map = slam::Map::create();
        addModelCamera(*map, id, 0, {}, slam::Pose());
        std::string bytes;
        const std::string printed = runWithStderr([&] { bytes = mapBytes(*map); });
        const bool large = id >= 500000 && id <= 999999;
        EXPECT_EQ(printed, large ? "Murvex WARN: Large camera ID detected. This is likely break in map load\n" : "")
            << id;
        EXPECT_FALSE(bytes.empty());
        EXPECT_TRUE(readBytes(bytes)->hasCamera(id < 1000000 ? id + 1000000 : id)) << id;
    }
}

// A 64-byte descriptor ends in invalid_argument, and the stream stays empty.
TEST(MapFileDescriptors, LongDescriptorsAreRefusedBeforeWriting) {
    auto map = slam::Map::create();
    map->addMapPoint(1);
    map->addDescriptor(1, slam::DescriptorObservationImpl<64>(), 64);
    std::ostringstream out;
    EXPECT_THROW(slam::writeMap(*map, out, true), std::invalid_argument);
    EXPECT_TRUE(out.str().empty());
}

// A stream already in a failed state makes writeMap return false instead of throwing.
TEST(MapFileDescriptors, FailedStreamGivesFalse) {
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(slam::writeMap(*everyRecordMap(false), out, true));
}

} // namespace
