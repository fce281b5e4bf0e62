/*
 * Tests map export: point-cloud text in PCD, CSV and PLY, the choice of output that saveMap makes
 * from the path ending, the error messages, and the JSON-lines trajectory with loop-closure
 * colours. textExport writes to a temporary file, reads the whole file back and deletes it, so
 * whole expected strings can be compared exactly. writePointCloudText takes format 0 for PCD, 1
 * for CSV and 2 for PLY. Its sparse flag writes map-point positions instead of the key frames'
 * dense clouds. The binary map is compared with map_file_fixtures::mapBytes, with or without
 * clouds.
 */
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_file_fixtures.hpp"

namespace {

// Two key frames: 1 at (1, 0, 0) with a cloud of two points with colours and normals, 2 turned
// half round z at (0, 1, 0) with one bare point; map points 10 and 11.
std::unique_ptr<slam::Map> exportFixtureMap() {
    auto map = slam::Map::create();
    slam::KeyFrame &first = map->addKeyFrame(1);
    // Key frame 1 keeps the identity orientation, so its points only shift by (1, 0, 0): (0, 0, 0)
    // becomes (1, 0, 0) and (1, 2, 3) becomes (2, 2, 3).
    first.pose.position = {1, 0, 0};
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->points = {{0, 0, 0}, {1, 2, 3}};
    cloud->normals = {{0, 0, 1}, {1, 0, 0}};
    const std::uint8_t red[] = {255, 0, 0}, azure[] = {0, 128, 255};
    cloud->colors.addRgb(red);
    cloud->colors.addRgb(azure);
    first.pointCloud = cloud;
    slam::KeyFrame &second = map->addKeyFrame(2);
    // Quaternion (w 0, x 0, y 0, z 1) is a half turn about z. Cloud point (1, 0, 0.5) turns to
    // (-1, 0, 0.5) and then moves by (0, 1, 0) to (-1, 1, 0.5), as the golden texts show.
    second.pose = slam::Pose({0, 1, 0}, Eigen::Quaterniond(0, 0, 0, 1));
    second.pointCloud = std::make_shared<util::PointCloud>();
    second.pointCloud->points = {{1, 0, 0.5f}};
    map->addMapPoint(10).position = {0.5, 1.25, -2};
    // The extreme values test number formatting: the sparse texts print 123456789 as 1.23457e+08
    // and 1e-7 as 1e-07, with six significant digits.
    map->addMapPoint(11).position = {1e-7, 123456789, 3};
    return map;
}

// Every name shares the test temp folder and a fixed prefix, so calls with the same name reuse the
// same file.
std::string exportTempPath(const std::string &name) { return testing::TempDir() + "map_export_test_" + name; }

std::string fileText(const std::string &path) {
    // Opened in binary mode so that the bytes of the binary map come back unaltered for
    // comparison.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string textExport(const slam::Map &map, int format, bool sparse) {
    const std::string path = exportTempPath("text");
    slam::writePointCloudText(map, path, format, sparse);
    const std::string text = fileText(path);
    // Deleted after reading, since every textExport call writes to the same path.
    std::remove(path.c_str());
    return text;
}

// Returns the message of any std::exception thrown, or a marker text when nothing is thrown, so
// expected messages compare as plain strings.
std::string errorText(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "no exception";
}

// Map points 10 and 11 appear in id order, with the header fields for x, y and z only.
const char *const kPcdSparse = "# .PCD v.7 - Point Cloud Data file format\n"
                               "VERSION .7\n"
                               "FIELDS x y z\n"
                               "SIZE 4 4 4\n"
                               "TYPE F F F\n"
                               "COUNT 1 1 1\n"
                               "WIDTH 2\n"
                               "HEIGHT 1\n"
                               "VIEWPOINT 0 0 0 1 0 0 0\n"
                               "POINTS 2\n"
                               "DATA ascii\n"
                               "0.5 1.25 -2\n"
                               "1e-07 1.23457e+08 3\n";
const char *const kPlySparse = "ply\n"
                               "format ascii 1.0\n"
                               "element vertex 2\n"
                               "property float x\n"
                               "property float y\n"
                               "property float z\n"
                               "end_header\n"
                               "0.5 1.25 -2\n"
                               "1e-07 1.23457e+08 3\n";
// The CSV uses the shortest number form, without the four-decimal padding of the dense PCD and
// PLY.
const char *const kCsvSparse = "x,y,z\n0.5,1.25,-2\n1e-07,1.23457e+08,3\n";

TEST(MapExportText, DenseGoldenTexts) {
    const auto map = exportFixtureMap();
    // Key frame 2's cloud has no colours or normals: zeros under the announced columns.
    EXPECT_EQ(textExport(*map, 1, false), "x,y,z,r,g,b,nx,ny,nz\n"
                                          "1,0,0,255,0,0,0,0,1\n"
                                          "2,2,3,0,128,255,1,0,0\n"
                                          "-1,1,0.5,0,0,0,0,0,0\n");
    // Dense PCD carries no normals and stores colour in one float rgb field; positions are printed
    // with four decimals.
    EXPECT_EQ(textExport(*map, 0, false), "# .PCD v.7 - Point Cloud Data file format\n"
                                          "VERSION .7\n"
                                          "FIELDS x y z rgb\n"
                                          "SIZE 4 4 4 4\n"
                                          "TYPE F F F F\n"
                                          "COUNT 1 1 1 1\n"
                                          "WIDTH 3\n"
                                          "HEIGHT 1\n"
                                          "VIEWPOINT 0 0 0 1 0 0 0\n"
                                          "POINTS 3\n"
                                          "DATA ascii\n"
                                          "1.0000 0.0000 0.0000 2.341805152028775895e-38\n"
                                          "2.0000 2.0000 3.0000 4.627507918739843413e-41\n"
                                          "-1.0000 1.0000 0.5000 0.000000000000000000e+00\n");
    // Each PLY data line ends with a space after its last value.
    EXPECT_EQ(textExport(*map, 2, false), "ply\n"
                                          "format ascii 1.0\n"
                                          "element vertex 3\n"
                                          "property float x\n"
                                          "property float y\n"
                                          "property float z\n"
                                          "property uint8 red\n"
                                          "property uint8 green\n"
                                          "property uint8 blue\n"
                                          "property float nx\n"
                                          "property float ny\n"
                                          "property float nz\n"
                                          "end_header\n"
                                          "1.0000 0.0000 0.0000 255 0 0 0.0000 0.0000 1.0000 \n"
                                          "2.0000 2.0000 3.0000 0 128 255 1.0000 0.0000 0.0000 \n"
                                          "-1.0000 1.0000 0.5000 0 0 0 0.0000 0.0000 0.0000 \n");
}

TEST(MapExportText, DenseColumnsOfCsvFollowTheFirstCloud) {
    auto map = exportFixtureMap();
    // After the swap, key frame 1 holds the bare cloud, so the CSV has only x, y and z. Key frame
    // 2's half turn then maps (1, 2, 3) to (-1, -2, 3), which moves by (0, 1, 0) to (-1, -1, 3).
    map->keyFrame(1).pointCloud.swap(map->keyFrame(2).pointCloud);
    EXPECT_EQ(textExport(*map, 1, false), "x,y,z\n2,0,0.5\n0,1,0\n-1,-1,3\n");
}

TEST(MapExportText, SparseGoldenTexts) {
    const auto map = exportFixtureMap();
    EXPECT_EQ(textExport(*map, 1, true), kCsvSparse);
    EXPECT_EQ(textExport(*map, 0, true), kPcdSparse);
    EXPECT_EQ(textExport(*map, 2, true), kPlySparse);
}

TEST(MapExportText, MapWithoutNonEmptyCloudsWritesItsMapPoints) {
    auto map = exportFixtureMap();
    // A null cloud and an empty cloud both count as absent, so a dense export falls back to the
    // sparse map-point output.
    map->keyFrame(1).pointCloud = nullptr;
    map->keyFrame(2).pointCloud->points.clear();
    EXPECT_EQ(textExport(*map, 1, false), kCsvSparse);
    EXPECT_EQ(textExport(*map, 0, false), kPcdSparse);
    EXPECT_EQ(textExport(*map, 2, false), kPlySparse);
}

// What each path ending writes: a text format (dense or sparse) or the binary map.
TEST(MapExportPaths, EndingChoosesTheOutput) {
    const auto map = exportFixtureMap();
    const std::string folder = exportTempPath("paths/");
    ::mkdir(folder.c_str(), 0755);
    ::mkdir((folder + "a.sparse.b").c_str(), 0755);
    // Binary output for ordinary paths includes the key frames' clouds, hence true.
    const std::string binaryWithClouds = map_file_fixtures::mapBytes(*map, true);
    const struct {
        const char *path;
        int format; // -1 binary
        bool sparse;
    } cases[] = {
        {"out.csv", 1, false},
        {"out.sparse.csv", 1, true},
        {"a.sparse.b/out.csv", 1, false}, // first ".sparse." not 11 characters before the end
        {"out.ply", 2, false},
        {"out.sparse.ply", 2, true},
        {"out.pcd", 0, false},
        {"out.sparse.pcd", 0, true},
        {"a.csv.ply", 2, false},
        {"a.csv.csv", -1, false}, // its first ".csv" is not at the end
        {"map.bin", -1, false},
        {"map", -1, false},
        {"x.sparse.csvx", -1, false},
    };
    for (const auto &c : cases) {
        const std::string path = folder + c.path;
        slam::saveMap(*map, path);
        // The expected text comes from the same writer, so this checks only which writer and flags
        // the ending selects.
        const std::string expected = c.format < 0 ? binaryWithClouds : textExport(*map, c.format, c.sparse);
        EXPECT_TRUE(fileText(path) == expected) << c.path;
        std::remove(path.c_str());
    }

    // The ending "._" writes two files named "map." plus their own extensions: a dense PCD and a
    // binary map without clouds. No file is written under the given name.
    slam::saveMap(*map, folder + "map._");
    EXPECT_EQ(fileText(folder + "map.pcd"), textExport(*map, 0, false));
    EXPECT_TRUE(fileText(folder + "map.bin") == map_file_fixtures::mapBytes(*map, false));
    EXPECT_FALSE(std::ifstream(folder + "map._").good());
    std::remove((folder + "map.pcd").c_str());
    std::remove((folder + "map.bin").c_str());
}

TEST(MapExportPaths, FailuresAreReportedWithTheirTexts) {
    const auto map = exportFixtureMap();
    // The folder is never created, so every open in it fails.
    const std::string missing = exportTempPath("no-such-folder/");
    for (const char *name : {"out.csv", "out.ply", "out.pcd", "map.bin"}) {
        EXPECT_EQ(errorText([&] { slam::saveMap(*map, missing + name); }),
            "failed to open " + missing + name + " for writing");
    }
    // For "._" the PCD is opened first, so its name appears in the message.
    EXPECT_EQ(errorText([&] { slam::saveMap(*map, missing + "map._"); }),
        "failed to open " + missing + "map.pcd for writing");
    EXPECT_EQ(errorText([&] {
        slam::writeTrajectoryJson(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), missing + "t.jsonl");
    }),
        "failed to open " + missing + "t.jsonl for writing");
    EXPECT_EQ(errorText([&] { slam::saveMap(*map, ""); }), "x:811");
    // Format 3 lies outside 0 to 2 and is refused.
    EXPECT_EQ(errorText([&] { slam::writePointCloudText(*map, exportTempPath("bad"), 3, false); }),
        "Unkown text format!");
    // A device that takes no bytes: the failure shows when the file is flushed.
    EXPECT_EQ(errorText([&] { slam::saveMap(*map, "/dev/full"); }), "failed to write map");
    // Text export reports the same message as the binary map when a write fails.
    EXPECT_EQ(errorText([&] { slam::writePointCloudText(*map, "/dev/full", 1, false); }), "failed to write map");
    EXPECT_EQ(errorText([&] {
        slam::writeTrajectoryJson(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), "/dev/full");
    }),
        "failed to write the trajectory to /dev/full");
}

TEST(MapExportTrajectory, ColorToHexExamples) {
    // Each channel becomes two lower-case hex digits with zero padding; for example, 10 gives 0a
    // and 171 gives ab.
    EXPECT_EQ(slam::colorToHex(0, 255, 0), "#00ff00");
    EXPECT_EQ(slam::colorToHex(255, 0, 0), "#ff0000");
    EXPECT_EQ(slam::colorToHex(127, 127, 0), "#7f7f00");
    EXPECT_EQ(slam::colorToHex(10, 11, 171), "#0a0bab");
}

TEST(MapExportTrajectory, LinesWithLoopClosureIdsAndColours) {
    auto map = slam::Map::create();
    for (int id : {1, 2, 3}) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = 0.5 * id;
        keyFrame.pose.position = {double(id), 2, 3};
    }
    // Weights 0, 0.5 and 1 give the three colours seen below. Each link is listed only on its
    // higher key-frame id, with ids in ascending order.
    map->addLoopClosure(3, 2).weight = 0.0;
    map->addLoopClosure(3, 1).weight = 1.0;
    map->addLoopClosure(2, 1).weight = 0.5;
    // pose * second * inverse(first): first moves by (1, 0, 0), second turns half round z.
    Eigen::Matrix4d first = Eigen::Matrix4d::Identity(), second = Eigen::Matrix4d::Identity();
    first(0, 3) = 1;
    second.topLeftCorner<2, 2>() << -1, 0, 0, -1;
    const std::string path = exportTempPath("trajectory.jsonl");
    slam::writeTrajectoryJson(*map, first, second, path);
    // inverse(first) moves by (-1, 0, 0), turned by second into (+1, 0, 0).
    EXPECT_EQ(fileText(path),
        "{\"id\":1,\"orientation\":{\"w\":0.0,\"x\":0.0,\"y\":0.0,\"z\":1.0},"
        "\"position\":{\"x\":2.0,\"y\":2.0,\"z\":3.0},\"time\":0.5}\n"
        "{\"id\":2,\"loopClosureIds\":[1],\"loopClosureLinkColors\":[\"#7f7f00\"],"
        "\"orientation\":{\"w\":0.0,\"x\":0.0,\"y\":0.0,\"z\":1.0},\"position\":{\"x\":3.0,\"y\":2.0,\"z\":3.0},"
        "\"time\":1.0}\n"
        "{\"id\":3,\"loopClosureIds\":[1,2],\"loopClosureLinkColors\":[\"#00ff00\",\"#ff0000\"],"
        "\"orientation\":{\"w\":0.0,\"x\":0.0,\"y\":0.0,\"z\":1.0},\"position\":{\"x\":4.0,\"y\":2.0,\"z\":3.0},"
        "\"time\":1.5}\n");
    std::remove(path.c_str());
}

} // namespace
