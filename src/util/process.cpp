/*
 * Starts external programs through posix_spawnp, with pipes or /dev/null on their standard
 * streams, and reaps them. Each spawn records its stream redirections in a FileActions object,
 * which spawnProgram hands to posix_spawnp. Pipes are created close-on-exec, so only the
 * descriptor duplicated onto a standard stream reaches the child. readProgramOutput chains
 * spawnWithOutputPipe, a read to end of file and waitForChild. ignoreBrokenPipeSignal changes a
 * process-wide setting and runs its body only once.
 */
#include "util/process.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// The calling process's environment, which every child receives unchanged.
extern char **environ;

namespace util {
namespace {

// Owns the spawn file actions for the duration of one spawn.
class FileActions {
public:
    // ok records whether init succeeded, so the destructor destroys only an initialised object and
    // callers can refuse to spawn.
    FileActions() { ok = ::posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions() {
        if (ok) ::posix_spawn_file_actions_destroy(&actions);
    }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;

    bool ok = false;
    posix_spawn_file_actions_t actions;
};

// Asks for `bytes`; above what an unprivileged process may ask, takes the system's maximum.
void setPipeBuffer(int fd, std::size_t bytes) {
    // Clamped because fcntl takes an int, so a request above INT_MAX becomes INT_MAX.
    const int wanted = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
    // On any failure, one retry with the system limit follows, made only when that limit is
    // positive and below the request; otherwise the pipe keeps its current size.
    if (::fcntl(fd, F_SETPIPE_SZ, wanted) >= 0) return;
    std::ifstream limitFile("/proc/sys/fs/pipe-max-size");
    int limit = 0;
    if (limitFile >> limit && limit > 0 && limit < wanted) (void)::fcntl(fd, F_SETPIPE_SZ, limit);
}

// Runs arguments[0] (looked up on PATH) with the given file actions; -1 when it did not start.
pid_t spawnProgram(const std::vector<std::string> &arguments, FileActions &files) {
    // posix_spawnp takes non-const char pointers, so the strings are copied and argv points into
    // the copies, which live until the call returns; argv ends with the null pointer exec needs.
    std::vector<std::string> texts = arguments;
    std::vector<char *> argv;
    for (auto &text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // No spawn attributes are passed; any nonzero return is reported as -1.
    if (::posix_spawnp(&pid, argv[0], &files.actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

} // namespace

bool isFfmpegAvailable(const std::string &command) {
    // An empty command cannot name a program.
    if (command.empty()) return false;
    FileActions files;
    if (!files.ok) return false;
    // The probe neither reads the caller's input nor writes to its output.
    if (::posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)
            != 0
        || ::posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)
            != 0
        || ::posix_spawn_file_actions_adddup2(&files.actions, STDOUT_FILENO, STDERR_FILENO) != 0) {
        // An action that cannot be recorded makes the probe report false rather than run with the
        // caller's streams; the actions run in order, so stderr duplicates the /dev/null stdout.
        return false;
    }
    const pid_t child = spawnProgram({command, "-version"}, files);
    if (child <= 0) return false;
    int status = 0;
    pid_t waited;
    do {
        // Blocks with no time limit and retries only when interrupted by a signal.
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Exiting nonzero and being killed by a signal both count as unavailable.
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

PipedChild spawnWithInputPipe(const std::vector<std::string> &arguments, std::size_t bufferBytes) {
    PipedChild child;
    if (arguments.empty()) return child;
    int ends[2];
    // O_CLOEXEC keeps both ends out of this child and of programs other threads spawn; the dup2
    // action gives the child a stdin copy without that flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    // Sizing the write end sizes the whole pipe, before the child starts.
    if (bufferBytes > 0) setPipeBuffer(ends[1], bufferBytes);
    FileActions files;
    pid_t pid = -1;
    // pid is assigned only when both earlier steps succeed, so it stays -1 otherwise.
    const bool started = files.ok
        && ::posix_spawn_file_actions_adddup2(&files.actions, ends[0], STDIN_FILENO) == 0
        && (pid = spawnProgram(arguments, files)) > 0;
    ::close(ends[0]);
    // The parent's read end is already closed on both paths; on failure the write end is closed
    // too, so the call holds no descriptor.
    if (!started) {
        ::close(ends[1]);
        return child;
    }
    (void)::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    // The write end is now non-blocking, so a full pipe makes writes fail with EAGAIN instead of
    // stalling the caller.
    child.pid = pid;
    child.writeFd = ends[1];
    return child;
}

PipedChild spawnWithOutputPipe(const std::vector<std::string> &arguments) {
    PipedChild child;
    if (arguments.empty()) return child;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    FileActions files;
    pid_t pid = -1;
    // stdin and stderr go to /dev/null, and the dup2 makes the write end the child's stdout.
    const bool started = files.ok
        && ::posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0
        && ::posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0
        && ::posix_spawn_file_actions_adddup2(&files.actions, ends[1], STDOUT_FILENO) == 0
        && (pid = spawnProgram(arguments, files)) > 0;
    ::close(ends[1]);
    // Closing the parent's write end above is what lets a read see end of file once every holder
    // of the child's stdout has exited.
    if (!started) {
        ::close(ends[0]);
        return child;
    }
    child.pid = pid;
    child.readFd = ends[0];
    return child;
}

std::string readProgramOutput(const std::vector<std::string> &arguments, bool &started) {
    std::string output;
    PipedChild child = spawnWithOutputPipe(arguments);
    started = child.pid > 0;
    // Returns false with empty output when the program cannot start.
    if (!started) return output;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(child.readFd, buffer, sizeof(buffer));
        if (count > 0) {
            output.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(child.readFd);
    // The 10 s bound applies only to a child that closed stdout and kept running; its status is
    // discarded.
    waitForChild(child.pid, std::chrono::seconds(10));
    return output;
}

int waitForChild(int pid, std::chrono::milliseconds timeout) {
    // Nonpositive pids are rejected because waitpid treats 0 and -1 as groups or any child.
    if (pid <= 0) return -1;
    const auto reap = [pid](int options, int &status) {
        pid_t result;
        do {
            result = ::waitpid(pid, &status, options);
        } while (result < 0 && errno == EINTR);
        return result;
    };
    int status = 0;
    const auto step = std::chrono::milliseconds(5);
    // Polls every 5 ms; a 100 ms timeout gives 21 checks, at 0, 5, ..., 100 ms, before the child
    // is stopped.
    for (auto waited = std::chrono::milliseconds(0);; waited += step) {
        const pid_t result = reap(WNOHANG, status);
        // A normal exit returns its status; death by a signal returns -1.
        if (result == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // waitpid failed, for example for a pid that is not this process's child.
        if (result < 0) return -1;
        if (waited >= timeout) break;
        std::this_thread::sleep_for(step);
    }
    ::kill(pid, SIGTERM);
    // 200 polls of 5 ms give the child about one second after SIGTERM; any nonzero reap result,
    // including an error, ends the wait.
    for (int i = 0; i < 200; ++i) {
        if (reap(WNOHANG, status) != 0) return -1;
        std::this_thread::sleep_for(step);
    }
    ::kill(pid, SIGKILL);
    // A blocking reap after SIGKILL, so no zombie remains.
    reap(0, status);
    return -1;
}

void ignoreBrokenPipeSignal() {
    // call_once stops concurrent first callers from racing on the signal disposition.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        // Only the default disposition is replaced, so a handler or ignore setting the host chose
        // stays.
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            std::signal(SIGPIPE, SIG_IGN);
        }
    });
}

} // namespace util
