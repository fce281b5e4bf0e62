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

// Only regular files are read (links followed), never more than the limit: what a device, FIFO or
// directory in a file's place would do to a reader (wait for ever, never end) never happens.
TEST_F(Files, RegularFilesAreReadWholeUpToTheLimit) {
    constexpr char kBytes[] = "line 1\r\nline 2\n\0binary\xff";
    const std::string bytes(kBytes, sizeof(kBytes) - 1);
    write("data", bytes);
    write("empty", "");
    write("large", std::string(100000, 'x')); // past the first read's buffer
    write("huge", std::string((1 << 20) + 1, 'x'));
    ASSERT_EQ(::mkdir("dir", 0777), 0);
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    ASSERT_EQ(::symlink("data", "link"), 0);
    ASSERT_EQ(::symlink("/dev/zero", "zero"), 0);
    ASSERT_EQ(::symlink("missing", "dangling"), 0);
    struct Case {
        const char *path;
        std::uint64_t limit;
        std::string content; // when read
        std::string problem; // empty: read, or nothing at the path when `content` is "-"
    };
    const Case cases[] = {
        {"data", 1000, bytes, ""},
        {"data", bytes.size(), bytes, ""},
        {"link", 1000, bytes, ""},
        {"empty", 0, "", ""},
        {"large", 100000, std::string(100000, 'x'), ""},
        {"data", bytes.size() - 1, "", "data is larger than 22 bytes, the limit for this file"},
        {"large", 1ull << 20, std::string(100000, 'x'), ""},
        {"large", 99999, "", "large is larger than 99999 bytes, the limit for this file"},
        {"huge", 1 << 20, "", "huge is larger than 1 MiB, the limit for this file"},
        {"missing", 1000, "-", ""},
        {"dangling", 1000, "-", ""},
        {"data/below", 1000, "-", ""},
        {"dir", 1000, "", "dir is a directory, not a regular file"},
        {"fifo", 1000, "", "fifo is a FIFO, not a regular file"},
        {"zero", util::kMaxMetadataFileBytes, "", "zero is a character device, not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string content = "stale";
        std::string problem = "stale";
        const bool read = util::readRegularFile(c.path, c.limit, content, problem);
        const bool absent = c.content == "-";
        EXPECT_EQ(read, c.problem.empty() && !absent);
        EXPECT_EQ(problem, c.problem);
        EXPECT_EQ(content, absent ? "" : c.content);
        EXPECT_EQ(util::regularFileProblem(c.path), c.problem.find(" is larger ") == std::string::npos ? c.problem : "");
    }
}

} // namespace
