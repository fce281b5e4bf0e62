#ifndef MURVEX_TESTS_RECORDING_RUN_PROGRAM_HPP
#define MURVEX_TESTS_RECORDING_RUN_PROGRAM_HPP

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace test_support {

// Runs a program (no shell) and returns what it wrote to standard output; standard error is
// discarded.
inline std::string programOutput(std::vector<std::string> arguments) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> argv;
    for (auto &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    std::string output;
    char buffer[65536];
    for (ssize_t n; spawned == 0 && (n = ::read(ends[0], buffer, sizeof(buffer))) != 0;) {
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    if (spawned == 0) ::waitpid(child, &status, 0);
    return output;
}

// "frames,width,height" of the first video stream, as ffprobe counts them.
inline std::string probeVideo(const std::string &path) {
    std::string text = programOutput({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
        "-show_entries", "stream=nb_read_frames,width,height", "-of", "csv=p=0:nk=1", "file:" + path});
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The decoded frames of a video, back to back, in the given pixel format.
inline std::string decodeVideo(const std::string &path, const std::string &pixelFormat) {
    return programOutput(
        {"ffmpeg", "-v", "error", "-i", "file:" + path, "-f", "rawvideo", "-pix_fmt", pixelFormat, "-"});
}

} // namespace test_support

#endif
