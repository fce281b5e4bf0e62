#include "util/process.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(IsFfmpegAvailable, TrueExactlyWhenTheCommandExitsWithZero) {
    EXPECT_TRUE(util::isFfmpegAvailable("true"));
    EXPECT_TRUE(util::isFfmpegAvailable("/bin/true"));
    EXPECT_FALSE(util::isFfmpegAvailable("false"));
    EXPECT_FALSE(util::isFfmpegAvailable("murvex-no-such-command"));
    EXPECT_FALSE(util::isFfmpegAvailable(""));
    // "-version" is passed as the one argument: `test -version` is false, `test x -version`
    // would be a syntax error, so only a lone non-empty argument gives 0.
    EXPECT_TRUE(util::isFfmpegAvailable("test"));
}

TEST(IsFfmpegAvailable, RunsNoShell) {
    char pattern[] = "/tmp/murvex_process_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string marker = std::string(pattern) + "/marker";
    for (const std::string &name : {"true; touch " + marker, "true && touch " + marker,
             "$(touch " + marker + ")", "`touch " + marker + "`", "true\ntouch " + marker}) {
        EXPECT_FALSE(util::isFfmpegAvailable(name)) << name;
    }
    EXPECT_FALSE(std::ifstream(marker).is_open());
    EXPECT_EQ(::rmdir(pattern), 0);
}

TEST(IsFfmpegAvailable, OutputIsDiscarded) {
    // `echo` writes "-version"; nothing of it may reach our standard output.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(util::isFfmpegAvailable("echo"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace

// Arguments reach the program verbatim (no shell), standard output comes back whole, and a program
// that does not exist reports that it did not start.
TEST(ReadProgramOutput, ArgumentsVerbatimAndOutputWhole) {
    bool started = false;
    EXPECT_EQ(util::readProgramOutput({"printf", "%s|%s", "a \"b\" $(echo c)", "; echo d"}, started),
        "a \"b\" $(echo c)|; echo d");
    EXPECT_TRUE(started);
    const std::string large = util::readProgramOutput({"head", "-c", "200000", "/dev/zero"}, started);
    EXPECT_EQ(large.size(), 200000u);
    EXPECT_EQ(util::readProgramOutput({"murvex-no-such-program"}, started), "");
    EXPECT_FALSE(started);
}
