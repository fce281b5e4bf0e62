/*
 * Tests readAprilTagFile by writing JSON text into a fresh temporary folder and reading it back.
 * SetUp creates the folder with mkdtemp and TearDown removes it with all its contents, so each
 * test sees only the file it writes. The tests cover parsed fields, id conversion from booleans
 * and fractions, checks of the 4x4 tagToWorld matrix and of size, which check runs first, and the
 * exact messages of the std::invalid_argument and std::runtime_error exceptions.
 */
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/april_tag_file.hpp"

namespace {

// Row-major text of the 4x4 identity; tagElement uses it when no other rows are given.
const char *const kIdentityRows = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// The id is pasted in unquoted, so callers can pass raw JSON numbers, booleans or quoted strings.
std::string tagElement(const std::string &id, const std::string &rows = kIdentityRows) {
    return "{\"id\":" + id + ",\"family\":\"tag36h11\",\"size\":0.2,\"tagToWorld\":" + rows + "}";
}

class SlamAprilTagFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the array must be writable and the
        // folder name is read back from it.
        char pattern[] = "/tmp/murvex_april_tags_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder + "/tags.json";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::vector<slam::AprilTagDefinition> read(const std::string &text) const {
        // The temporary ofstream is flushed and closed at the end of this statement, before the
        // file is read.
        std::ofstream(path) << text;
        return slam::readAprilTagFile(path);
    }

    // The message of the std::invalid_argument that reading `text` throws.
    std::string refusal(const std::string &text) const {
        try {
            read(text);
        } catch (const std::invalid_argument &error) {
            return error.what();
        }
        // Returned when nothing is thrown, so a wrong acceptance shows up as a mismatched message.
        // Exceptions of any other type are not caught here and fail the test.
        return "(accepted)";
    }

    std::string folder, path;
};

TEST_F(SlamAprilTagFile, ReadsDefinitionsInFileOrder) {
    // A rotation of 90 degrees about z with a translation, then the identity.
    const auto tags = read("[" +
        tagElement("5", "[[0,-1,0,1.5],[1,0,0,-2],[0,0,1,3],[0,0,0,1]]") + "," +
        "{\"id\":3.7,\"family\":\"tag25h9\",\"size\":1,\"other\":[1,2],\"tagToWorld\":" + kIdentityRows + "}]");
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].id, 5);
    EXPECT_EQ(tags[0].family, "tag36h11");
    EXPECT_FLOAT_EQ(tags[0].size, 0.2f);
    EXPECT_TRUE(tags[0].tagToWorld.position.isApprox(Eigen::Vector3d(1.5, -2, 3)));
    // The rotation turns the x unit vector into (0, 1, 0), and the translation then moves it to
    // (1.5, -1, 3).
    EXPECT_TRUE(tags[0].tagToWorld.transformPoint(Eigen::Vector3d(1, 0, 0)).isApprox(Eigen::Vector3d(1.5, -1, 3)));
    EXPECT_EQ(tags[1].id, 3) << "a fractional id is truncated";
    EXPECT_EQ(tags[1].family, "tag25h9");
}

TEST_F(SlamAprilTagFile, EdgeCases) {
    EXPECT_TRUE(read("[]").empty());
    // A JSON true becomes id 1, and -2.9 truncates toward zero to -2 rather than down to -3.
    EXPECT_EQ(read("[" + tagElement("true") + "]").at(0).id, 1);
    EXPECT_EQ(read("[" + tagElement("-2.9") + "]").at(0).id, -2);
    // Within the 0.001 tolerances (determinant 1.0003).
    EXPECT_EQ(read("[" + tagElement("1", "[[1.0003,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]").size(), 1u);
}

TEST_F(SlamAprilTagFile, RefusesInvalidMatrices) {
    const std::string invalid = "AprilTag with id=4 has invalid invalid tagToWorld transformation matrix!";
    const std::vector<std::string> matrices = {
        "[[2,0,0,0],[0,2,0,0],[0,0,2,0],[0,0,0,1]]",       // rotation scaled by 2: determinant 8
        "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,0.999]]",   // bottom row not exactly 0 0 0 1
        "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0.001,0,0,1]]",
        "[[1,0.1,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]",     // determinant 1 but shear
        "[[-1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]",      // a reflection
    };
    for (const std::string &rows : matrices) EXPECT_EQ(refusal("[" + tagElement("4", rows) + "]"), invalid) << rows;
    // Any translation with an exact rotation is fine.
    EXPECT_EQ(read("[" + tagElement("4", "[[1,0,0,-1e6],[0,1,0,7],[0,0,1,0.5],[0,0,0,1]]") + "]").size(), 1u);
}

TEST_F(SlamAprilTagFile, DuplicateIdIsReportedBeforeTheMatrix) {
    const std::string scaled = "[[2,0,0,0],[0,2,0,0],[0,0,2,0],[0,0,0,1]]";
    // Id 7.5 truncates to 7, a duplicate. It is reported even though the second matrix is also
    // scaled, so the id check runs before the matrix check.
    EXPECT_EQ(refusal("[" + tagElement("7") + "," + tagElement("7.5", scaled) + "]"),
        "AprilTag with id=7 is defined multiple times in " + path);
}

TEST_F(SlamAprilTagFile, RefusesMalformedElements) {
    const std::string size = "\"size\":1,\"family\":\"tag36h11\"";
    // A non-object element such as 5 reports a missing id. Unterminated JSON and a number out of
    // double range both give the same malformed-file message, and a top-level object is refused as
    // not an array.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[{\"id\":1," + size + "}]", "Json has no key: tagToWorld"},
        {"[{" + size + ",\"tagToWorld\":" + kIdentityRows + "}]", "Json has no key: id"},
        {"[{\"id\":1,\"family\":\"f\",\"tagToWorld\":" + std::string(kIdentityRows) + "}]", "Json has no key: size"},
        {"[{\"id\":1,\"size\":1,\"tagToWorld\":" + std::string(kIdentityRows) + "}]", "Json has no key: family"},
        {"[5]", "Json has no key: id"},
        {"[" + tagElement("1", "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]") + "]", "x:792"},
        {"[" + tagElement("1", "{\"a\":1}") + "]", "x:792"},
        {"[" + tagElement("1", "[[1,0,0,0],[0,1,0,0],[0,0,1],[0,0,0,1]]") + "]", "x:797"},
        {"[" + tagElement("1", "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,\"1\"]]") + "]",
            "AprilTag with id=1 has a non-numeric tagToWorld element"},
        {"[" + tagElement("\"1\"") + "]", "AprilTag \"id\" must be a number"},
        {"[" + tagElement("1e12") + "]", "AprilTag \"id\" is out of range"},
        {"[{\"id\":1,\"size\":\"big\",\"family\":\"f\",\"tagToWorld\":" + std::string(kIdentityRows) + "}]",
            "AprilTag with id=1: \"size\" must be a number"},
        {"[{\"id\":1,\"size\":1,\"family\":2,\"tagToWorld\":" + std::string(kIdentityRows) + "}]",
            "AprilTag with id=1: \"family\" must be a string"},
        {"{\"id\":1}", "The AprilTag file must hold a JSON array: " + path},
        {"[" + tagElement("1"), "Malformed AprilTag file: " + path},
        {"[" + tagElement("1", "[[1e400,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
            "Malformed AprilTag file: " + path}, // out of range for a double
    };
    // Structured bindings unpack each pair into the input text and the exact message expected.
    for (const auto &[text, message] : cases) EXPECT_EQ(refusal(text), message) << text;
}

// The tag pose estimate stops the process on a size of 0 or beyond float range.
TEST_F(SlamAprilTagFile, RefusesSizesThatAreNotPositiveFloats) {
    // Zero and negatives fail the positivity check. 1e300 and 1e39 exceed float range, and 1e-50
    // becomes zero as a float.
    for (const char *size : {"0", "-0.2", "1e300", "1e39", "1e-50"}) {
        const std::string element = "{\"id\":6,\"family\":\"tag36h11\",\"size\":" + std::string(size) +
            ",\"tagToWorld\":" + kIdentityRows + "}";
        EXPECT_EQ(refusal("[" + element + "]"), "AprilTag with id=6: \"size\" must be a positive finite number")
            << size;
    }
    const std::string largest = "{\"id\":6,\"family\":\"tag36h11\",\"size\":3e38,\"tagToWorld\":" +
        std::string(kIdentityRows) + "}";
    // 3e38 lies just below the largest float, about 3.4e38, and is kept.
    EXPECT_FLOAT_EQ(read("[" + largest + "]").at(0).size, 3e38f);
}

TEST_F(SlamAprilTagFile, MissingFileThrows) {
    try {
        slam::readAprilTagFile(folder + "/absent.json");
        FAIL() << "accepted a missing file";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "Cannot open file: " + folder + "/absent.json");
    }
    // Opening a directory fails with the same exception type.
    EXPECT_THROW(slam::readAprilTagFile(folder), std::runtime_error) << "a directory is not a file";
}

} // namespace
