/*
 * Tests reconstruction::Mesh: OBJ export with its MTL and PNG side files, PNG encoding of
 * textures, and per-face attribute lookup. Most tests start from fullTriangle, a one-face mesh
 * that carries every attribute, and then clear or replace parts of it to reach each case. The OBJ
 * tests run in the fixture's fresh working directory and read the written files back as text. The
 * failure tests capture stderr to compare the exact error line.
 */
#include "reconstruction/mesh.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "support/temporary_working_directory.hpp"
#include <lodepng.h>

namespace {

// One triangle with every attribute: vertex 0..2, texture coordinates 0..2, normal 0.
reconstruction::Mesh fullTriangle() {
    reconstruction::Mesh mesh;
    // The y value 1234567 checks number formatting: kTriangleHead expects it written with six
    // significant digits, as 1.23457e+06.
    mesh.vertices = {{0.0f, 0.0f, 0.0f}, {0.5f, 1234567.0f, 0.0f}, {1.0f, 0.0f, -2.25f}};
    mesh.normals = {{0.0f, 0.0f, 1.0f}};
    mesh.texCoords = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.25f, 1.0f}};
    // 51 of 255 is 0.2, the blue component that FaceResolvesAttributes reads back as
    // colors[0].z().
    const std::uint8_t rgb[3] = {255, 0, 51};
    for (int k = 0; k < 3; ++k) mesh.colors.addRgb(rgb);
    mesh.faces = {{0, 1, 2}};
    // All three corners share normal 0, so every face corner ends in "/1".
    mesh.faceNormals = {{0, 0, 0}};
    mesh.faceColors = {{0, 1, 2}};
    mesh.faceTexCoords = {{0, 1, 2}};
    mesh.faceConfidence = {0.75f};
    mesh.faceTextureIds = {1};
    return mesh;
}

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// F_OK tests existence only, so this is true for folders as well as files.
bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// Vertices come first, then normals, then texture coordinates; each test appends the face part to
// this head.
const char *const kTriangleHead = "v 0 0 0\n"
                                  "v 0.5 1.23457e+06 0\n"
                                  "v 1 0 -2.25\n"
                                  "vn 0 0 1\n"
                                  "vt 0 0\n"
                                  "vt 1 0\n"
                                  "vt 0.25 1\n";

// The map_Kd line names the PNG that is written next to the OBJ as <stem>_1.png.
const char *const kMaterial1 = "newmtl texture1\n"
                               "Ka 1.000 1.000 1.000\n"
                               "Kd 1.000000 1.000000 1.000000\n"
                               "Tr 1.000000\n"
                               "illum 1\n"
                               "Ns 0.000000\n"
                               "map_Kd mesh_1.png\n";

// Each test runs in a fresh working directory, so bare file names stay local.
using MeshObj = test_support::TemporaryWorkingDirectory;

TEST_F(MeshObj, WritesUntexturedMeshWithoutMaterials) {
    reconstruction::Mesh mesh = fullTriangle();
    ASSERT_TRUE(mesh.writeObj("out/mesh.obj"));
    // faceTextureIds is set but textures is empty, so no mtllib or usemtl line is written and no
    // side file is created.
    EXPECT_EQ(readText("out/mesh.obj"), std::string(kTriangleHead) + "f 1/1/1 2/2/1 3/3/1\n");
    EXPECT_FALSE(exists("out/mesh.mtl"));
    EXPECT_FALSE(exists("out/mesh_1.png"));
}

TEST_F(MeshObj, FaceCornerForms) {
    struct Case {
        bool texCoords;
        bool normals;
        const char *faceLine;
    };
    const Case cases[] = {
        {true, true, "f 1/1/1 2/2/1 3/3/1\n"},
        {false, true, "f 1//1 2//1 3//1\n"},
        {true, false, "f 1/1 2/2 3/3\n"},
        {false, false, "f 1 2 3\n"},
    };
    for (const Case &c : cases) {
        reconstruction::Mesh mesh = fullTriangle();
        if (!c.texCoords) mesh.faceTexCoords.clear();
        if (!c.normals) mesh.faceNormals.clear();
        ASSERT_TRUE(mesh.writeObj("mesh.obj"));
        const std::string text = readText("mesh.obj");
        // The head contains no letter f, so the last 'f' starts the face line, and that line must
        // end the file.
        EXPECT_EQ(text.substr(text.rfind('f')), c.faceLine) << c.faceLine;
    }
}

TEST_F(MeshObj, ReconstructionTexturesGiveOneMaterialAndPng) {
    reconstruction::Mesh mesh = fullTriangle();
    // Texture 0 is an empty Mat. It still gets a usemtl line with no face under it, but no MTL
    // entry and no PNG.
    mesh.textures = {cv::Mat(), cv::Mat(2, 3, CV_8UC3, cv::Scalar(10, 20, 30))};
    ASSERT_TRUE(mesh.writeObj("out/mesh.obj"));
    EXPECT_EQ(readText("out/mesh.obj"), std::string("mtllib mesh.mtl\n") + kTriangleHead +
                                             "usemtl texture0\n"
                                             "usemtl texture1\n"
                                             "f 1/1/1 2/2/1 3/3/1\n");
    EXPECT_EQ(readText("out/mesh.mtl"), kMaterial1);
    EXPECT_TRUE(exists("out/mesh_1.png"));
    EXPECT_FALSE(exists("out/mesh_0.png"));
}

TEST_F(MeshObj, FacesAreGroupedByTextureInFaceOrder) {
    reconstruction::Mesh mesh;
    mesh.vertices.assign(3, Eigen::Vector3f::Zero());
    mesh.faces = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
    // Faces are grouped by ascending texture id and keep their order within a group. Face 1
    // ({1,2,0}, written as "f 2 3 1") comes first, then faces 0 and 2.
    mesh.faceTextureIds = {1, 0, 1};
    mesh.textures = {cv::Mat(1, 1, CV_8UC1, cv::Scalar(7)), cv::Mat(1, 1, CV_8UC1, cv::Scalar(9))};
    // The path has no extension, and the missing folders a and b.c have to be created.
    ASSERT_TRUE(mesh.writeObj("a/b.c/mesh"));
    const std::string text = readText("a/b.c/mesh");
    // With neither texture coordinates nor normals, each corner is a bare one-based vertex index.
    EXPECT_NE(text.find("usemtl texture0\nf 2 3 1\nusemtl texture1\nf 1 2 3\nf 3 1 2\n"), std::string::npos) << text;
    // The stem of a name without extension is the whole name; '.' in a folder does not count.
    EXPECT_TRUE(exists("a/b.c/mesh.mtl"));
    EXPECT_TRUE(exists("a/b.c/mesh_0.png"));
    EXPECT_TRUE(exists("a/b.c/mesh_1.png"));
}

TEST_F(MeshObj, BareFileNameWritesIntoWorkingDirectory) {
    reconstruction::Mesh mesh = fullTriangle();
    mesh.textures = {cv::Mat(), cv::Mat(1, 1, CV_8UC4, cv::Scalar(1, 2, 3, 4))};
    ASSERT_TRUE(mesh.writeObj("mesh.obj"));
    EXPECT_EQ(readText("mesh.mtl"), kMaterial1);
    EXPECT_TRUE(exists("mesh_1.png"));
    EXPECT_NE(readText("mesh.obj").find("f 1/1/1"), std::string::npos);
}

TEST_F(MeshObj, UnwritablePathsReportFailure) {
    // The temporary stream writes and closes within this statement, so plain_file exists as a file
    // before the writes below.
    std::ofstream("plain_file") << "x";
    ASSERT_EQ(::mkdir("folder.obj", 0777), 0);
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        // A folder part that names a file cannot be created.
        {"plain_file/mesh.obj", "Murvex ERROR: Could not create directory: plain_file/\n"},
        // The OBJ path itself names a folder.
        {"folder.obj", "Murvex ERROR: Could not open folder.obj for writing.\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        // The expected message names only the folder part, with its trailing slash.
        const bool written = fullTriangle().writeObj(c.path);
        EXPECT_FALSE(written) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST_F(MeshObj, TextureFailuresReportFailure) {
    // A folder with the name of the PNG for texture 1 of blocked.obj makes saving that texture
    // fail.
    ASSERT_EQ(::mkdir("blocked_1.png", 0777), 0);
    struct Case {
        std::string path;
        cv::Mat texture;
        std::string message;
    };
    const Case cases[] = {
        {"float.obj", cv::Mat(2, 2, CV_32FC1, cv::Scalar(0.5f)), "Murvex ERROR: unsupported image type\n"},
        // The PNG path names a folder.
        {"blocked.obj", cv::Mat(2, 2, CV_8UC3), "Murvex ERROR: Failed to save image blocked_1.png.\n"},
    };
    for (const Case &c : cases) {
        reconstruction::Mesh mesh = fullTriangle();
        mesh.textures = {cv::Mat(), c.texture};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(mesh.writeObj(c.path)) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // The geometry is still written.
        EXPECT_NE(readText(c.path).find("f 1/1/1"), std::string::npos);
    }
}

TEST_F(MeshObj, PngRoundTrip) {
    cv::Mat grey16(3, 5, CV_16UC1);
    cv::Mat bgr(4, 3, CV_8UC3);
    cv::Mat bgra(2, 3, CV_8UC4);
    cv::Mat wide(4, 6, CV_8UC1);
    cv::randu(grey16, 0, 65535);
    cv::randu(bgr, 0, 255);
    cv::randu(bgra, 0, 255);
    cv::randu(wide, 0, 255);
    struct Case {
        cv::Mat image;
        LodePNGColorType type;
        unsigned depth;
    };
    // The grey image is a column window: rows are not contiguous.
    const Case cases[] = {
        {wide(cv::Rect(1, 0, 4, 4)), LCT_GREY, 8},
        {grey16, LCT_GREY, 16},
        {bgr, LCT_RGB, 8},
        {bgra, LCT_RGBA, 8},
    };
    for (const Case &c : cases) {
        // The column window has a row step of 6 bytes but a width of 4, so rows must be copied one
        // at a time.
        ASSERT_TRUE(reconstruction::saveTextureImage(c.image, "t.png"));
        std::vector<unsigned char> pixels;
        unsigned width = 0;
        unsigned height = 0;
        // lodepng converts to the requested colour type and depth, so the bytes can be compared
        // with the Mat directly.
        ASSERT_EQ(lodepng::decode(pixels, width, height, "t.png", c.type, c.depth), 0u);
        ASSERT_EQ(width, static_cast<unsigned>(c.image.cols));
        ASSERT_EQ(height, static_cast<unsigned>(c.image.rows));
        const int channels = c.image.channels();
        std::size_t at = 0;
        for (int r = 0; r < c.image.rows; ++r) {
            for (int col = 0; col < c.image.cols; ++col) {
                if (c.depth == 16) {
                    const unsigned value = c.image.at<std::uint16_t>(r, col);
                    // 16-bit PNG samples are big-endian: the high byte comes first.
                    EXPECT_EQ(pixels[at] << 8 | pixels[at + 1], value);
                    at += 2;
                    continue;
                }
                const unsigned char *px = c.image.ptr<unsigned char>(r) + col * channels;
                // The Mat holds BGR(A) and the PNG holds RGB(A), so PNG channel k matches Mat
                // channel order[k]. Red and blue swap, and alpha stays in place.
                const int order[4] = {2, 1, 0, 3};
                for (int k = 0; k < channels; ++k) {
                    EXPECT_EQ(pixels[at++], channels == 1 ? px[0] : px[order[k]]) << r << "," << col << "," << k;
                }
            }
        }
    }
}

TEST(MeshRecord, FaceResolvesAttributes) {
    const reconstruction::Mesh mesh = fullTriangle();
    // With false, normals come from faceNormals. With true (as at 271), all three corners instead
    // get the unit normal (v1-v0)×(v2-v0).
    const auto face = mesh.face(0, false);
    EXPECT_EQ(face.positions[1], Eigen::Vector3f(0.5f, 1234567.0f, 0.0f));
    EXPECT_EQ(face.normals[2], Eigen::Vector3f(0.0f, 0.0f, 1.0f));
    // Colours come back scaled to 0..1: 255 gives 1 and 51 gives 0.2.
    EXPECT_NEAR(face.colors[0].x(), 1.0f, 1e-6f);
    EXPECT_NEAR(face.colors[0].z(), 0.2f, 1e-6f);
    EXPECT_EQ(face.texCoords[2], Eigen::Vector2f(0.25f, 1.0f));
    EXPECT_EQ(face.confidence, 0.75f);
    EXPECT_EQ(face.textureId, 1);

    const auto computed = mesh.face(0, true);
    const Eigen::Vector3f expected =
        (mesh.vertices[1] - mesh.vertices[0]).cross(mesh.vertices[2] - mesh.vertices[0]).normalized();
    for (const auto &n : computed.normals) EXPECT_TRUE(n.isApprox(expected)) << n.transpose();
}

TEST(MeshRecord, AbsentAttributesReadAsDefaults) {
    reconstruction::Mesh mesh = fullTriangle();
    mesh.faceNormals.clear();
    mesh.faceColors.clear();
    mesh.faceTexCoords.clear();
    mesh.faceConfidence.clear();
    mesh.faceTextureIds.clear();
    const auto face = mesh.face(0, true);
    for (int k = 0; k < 3; ++k) {
        // Even with normal computation requested, the normals read as zero once faceNormals is
        // empty.
        EXPECT_EQ(face.normals[k], Eigen::Vector3f::Zero());
        EXPECT_EQ(face.colors[k], Eigen::Vector3f::Zero());
        EXPECT_EQ(face.texCoords[k], Eigen::Vector2f::Zero());
    }
    // A missing confidence reads as 1 and a missing texture id as -1.
    EXPECT_EQ(face.confidence, 1.0f);
    EXPECT_EQ(face.textureId, -1);
}

TEST(MeshRecord, BadIndicesThrow) {
    reconstruction::Mesh mesh = fullTriangle();
    // Index 1 is past the single face.
    EXPECT_THROW(mesh.face(1, false), std::out_of_range);
    mesh.faces.push_back({0, 1, 2});
    // The per-face arrays are now one short.
    EXPECT_THROW(mesh.face(1, false), std::out_of_range);
    mesh = fullTriangle();
    // Vertex index 3 is one past the three vertices.
    mesh.faces[0][2] = 3;
    EXPECT_THROW(mesh.face(0, false), std::out_of_range);
}

TEST(MeshRecord, ClearKeepsCapacityAndRefillsExactly) {
    reconstruction::Mesh mesh = fullTriangle();
    mesh.textures = {cv::Mat(2, 2, CV_8UC3)};
    const auto capacity = mesh.vertices.capacity();
    mesh.clear();
    EXPECT_TRUE(mesh.empty());
    // clear empties the vectors but keeps their allocated storage.
    EXPECT_EQ(mesh.vertices.capacity(), capacity);
    EXPECT_TRUE(mesh.textures.empty());
    // The colour store reports zero channels after clear.
    EXPECT_EQ(mesh.colors.channels(), 0);
    EXPECT_TRUE(mesh.faceTextureIds.empty() && mesh.faceConfidence.empty() && mesh.faceNormals.empty());

    mesh.vertices = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    mesh.faces = {{2, 1, 0}};
    // After clear, setting only vertices and faces is enough. The emptied per-face arrays read as
    // defaults instead of throwing.
    const auto face = mesh.face(0, false);
    EXPECT_EQ(face.positions[0], Eigen::Vector3f(3, 3, 3));
    EXPECT_EQ(face.textureId, -1);
    EXPECT_EQ(face.colors[0], Eigen::Vector3f::Zero());
}

} // namespace
