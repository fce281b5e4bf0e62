/*
 * Gives each test a fresh directory under /tmp as its working directory. SetUp creates the
 * directory and switches into it, and TearDown switches back and deletes it with rm -rf.
 */
#ifndef MURVEX_TESTS_SUPPORT_TEMPORARY_WORKING_DIRECTORY_HPP
#define MURVEX_TESTS_SUPPORT_TEMPORARY_WORKING_DIRECTORY_HPP

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace test_support {

// Runs each test inside a fresh temporary working directory, so relative paths stay local.
class TemporaryWorkingDirectory : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/murvex_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        // The prior working directory is saved so that TearDown can return there before deleting
        // root.
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
        previous = cwd;
        ASSERT_EQ(::chdir(root.c_str()), 0);
    }

    void TearDown() override {
        ASSERT_EQ(::chdir(previous.c_str()), 0);
        ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
    }

    std::string root;
    std::string previous;
};

} // namespace test_support

#endif
