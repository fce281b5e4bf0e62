#include "util/files.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temporary_working_directory.hpp"

namespace {

// Runs each test inside a fresh temporary working directory, so relative paths stay local.
class Files : public test_support::TemporaryWorkingDirectory {
protected:
    static void write(const std::string &path, const std::string &content) {
        std::ofstream(path, std::ios::binary) << content;
    }
};

TEST_F(Files, CreateDirectories) {
    EXPECT_TRUE(util::createDirectories("a/b/c"));
    EXPECT_TRUE(util::isDirectory("a/b/c"));
    EXPECT_TRUE(util::createDirectories("a/b"));
    write("file", "x");
    EXPECT_FALSE(util::createDirectories("file"));
    EXPECT_FALSE(util::createDirectories("file/sub"));
    EXPECT_FALSE(util::createDirectories(""));

    // A '/' anywhere wins over a later backslash, which is part of the name here.
    EXPECT_TRUE(util::createDirectories("m\\n/o"));
    EXPECT_TRUE(util::isDirectory("m\\n"));
    EXPECT_TRUE(util::isDirectory("m\\n/o"));
    EXPECT_TRUE(util::createDirectories("s/t\\u"));
    EXPECT_TRUE(util::isDirectory("s"));
    EXPECT_TRUE(util::isDirectory("s/t\\u"));

    // A trailing separator with missing parents still reports the directory as there.
    EXPECT_TRUE(util::createDirectories("x/y/"));
    EXPECT_TRUE(util::isDirectory("x/y"));
    EXPECT_TRUE(util::createDirectories(root + "/abs/olute"));
}

TEST_F(Files, IsDirectoryAndFileExists) {
    write("file", "");
    ASSERT_EQ(::mkdir("dir", 0777), 0);
    EXPECT_TRUE(util::fileExists("file"));
    EXPECT_FALSE(util::fileExists("dir"));
    EXPECT_FALSE(util::fileExists("missing"));
    EXPECT_FALSE(util::fileExists(""));
    EXPECT_TRUE(util::isDirectory("dir"));
    EXPECT_FALSE(util::isDirectory("file"));
    EXPECT_FALSE(util::isDirectory(""));
    ASSERT_EQ(::symlink("dir", "link"), 0);
    EXPECT_TRUE(util::isDirectory("link"));
    if (::geteuid() != 0) { // root reads anything
        write("secret", "x");
        ASSERT_EQ(::chmod("secret", 0), 0);
        EXPECT_FALSE(util::fileExists("secret"));
    }
}

TEST_F(Files, FindFileUpwards) {
    ASSERT_TRUE(util::createDirectories("a/b/c"));
    write("a/b/x.yaml", "");
    EXPECT_EQ(util::findFileUpwards("a/b/x.yaml", 0), "a/b/x.yaml");
    EXPECT_EQ(util::findFileUpwards("a/b/c/x.yaml", 1), "a/b/x.yaml");
    EXPECT_EQ(util::findFileUpwards("a/b/c/x.yaml", 0), "");
    EXPECT_EQ(util::findFileUpwards("a/b/c/y.yaml", 5), "");
    EXPECT_EQ(util::findFileUpwards("y.yaml", 5), "");

    // The working directory is the last stop, however many levels remain.
    write("y.yaml", "");
    EXPECT_EQ(util::findFileUpwards("a/b/c/y.yaml", 2), "");
    EXPECT_EQ(util::findFileUpwards("a/b/c/y.yaml", 3), "y.yaml");
    EXPECT_EQ(util::findFileUpwards("rec/y.yaml", 1), "y.yaml");
    EXPECT_EQ(util::findFileUpwards("a/b/c/y.yaml", 100), "y.yaml");

    // An absolute path climbs through its own directories.
    EXPECT_EQ(util::findFileUpwards(root + "/a/b/c/x.yaml", 1), root + "/a/b/x.yaml");
    EXPECT_EQ(util::findFileUpwards(root + "/a/y.yaml", 1), root + "/y.yaml");
}

TEST_F(Files, JoinAndStripPaths) {
    struct Case {
        std::string directory, name, joined;
    };
    for (const Case &c : {Case{"a/", "b", "a/b"}, Case{"a", "b", "a/b"}, Case{"a//", "b", "a//b"},
             Case{"", "b", "/b"}, Case{"a", "/b", "a//b"}, Case{"a\\", "b", "a\\/b"}}) {
        EXPECT_EQ(util::joinPath(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
    }
    EXPECT_EQ(util::stripTrailingSlash(""), "");
    EXPECT_EQ(util::stripTrailingSlash("/"), "");
    EXPECT_EQ(util::stripTrailingSlash("a//"), "a/");
    EXPECT_EQ(util::stripTrailingSlash("a\\"), "a\\");
}

TEST_F(Files, ReadFile) {
    constexpr char kBytes[] = "line 1\r\nline 2\n\0binary\xff";
    const std::string content(kBytes, sizeof(kBytes) - 1);
    write("data", content);
    EXPECT_EQ(util::readFile("data"), content);
    write("empty", "");
    EXPECT_EQ(util::readFile("empty"), "");
    EXPECT_EQ(util::readFile("missing"), "");
    ASSERT_EQ(::mkdir("dir", 0777), 0);
    EXPECT_EQ(util::readFile("dir"), "");
}

} // namespace
