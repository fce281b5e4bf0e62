#include "util/process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace util {
namespace {

// Owns the spawn file actions for the duration of one spawn.
class FileActions {
public:
    FileActions() { ok = ::posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions() {
        if (ok) ::posix_spawn_file_actions_destroy(&actions);
    }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;

    bool ok = false;
    posix_spawn_file_actions_t actions;
};

} // namespace

bool isFfmpegAvailable(const std::string &command) {
    if (command.empty()) return false;
    FileActions files;
    if (!files.ok) return false;
    // The probe neither reads the caller's input nor writes to its output.
    if (::posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)
            != 0
        || ::posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)
            != 0
        || ::posix_spawn_file_actions_adddup2(&files.actions, STDOUT_FILENO, STDERR_FILENO) != 0) {
        return false;
    }
    std::string name = command;
    std::string option = "-version";
    char *argv[] = {name.data(), option.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, name.c_str(), &files.actions, nullptr, argv, environ) != 0) {
        return false;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace util
