#ifndef MURVEX_UTIL_PROCESS_HPP
#define MURVEX_UTIL_PROCESS_HPP

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace util {

// Runs `command` (searched in PATH, no shell involved) with the single argument "-version",
// its output discarded, and waits for it. True exactly when it exited with status 0.
bool isFfmpegAvailable(const std::string &command);

// A child process that reads its standard input from a pipe the caller writes.
struct PipedChild {
    int pid = -1;     // -1: not started
    int writeFd = -1; // write end of the child's standard input: close-on-exec, non-blocking
    int readFd = -1;  // read end of the child's standard output (spawnWithOutputPipe)
};

// Starts arguments[0] (searched in PATH, no shell) with `arguments` as its argument vector and
// its standard input connected to a new pipe; standard output and error are the caller's. The
// pipe's buffer is asked to hold `bufferBytes` (rounded up by the kernel; where that is more than
// the process may ask for, the system's maximum).
// Only the child keeps the read end, so writes fail with EPIPE once the child has ended.
// Returns a child with pid -1 when the program cannot be started; throws std::system_error
// when the pipe cannot be made.
PipedChild spawnWithInputPipe(const std::vector<std::string> &arguments, std::size_t bufferBytes);

// Starts arguments[0] (searched in PATH, no shell) with `arguments` as its argument vector, its
// standard output connected to a new pipe the caller reads (blocking, close-on-exec) and its
// standard input and error on /dev/null. Returns a child with pid -1 when the program cannot be
// started; throws std::system_error when the pipe cannot be made.
PipedChild spawnWithOutputPipe(const std::vector<std::string> &arguments);

// Runs the program as spawnWithOutputPipe does and returns all it printed on standard output
// once it has ended. `started` tells whether it could be started at all.
std::string readProgramOutput(const std::vector<std::string> &arguments, bool &started);

// Waits up to `timeout` for the child to end, then stops it (SIGTERM, and SIGKILL if it is still
// there a second later) and reaps it. Returns the exit status, or -1 when it did not exit by itself.
int waitForChild(int pid, std::chrono::milliseconds timeout);

// Writes to a pipe whose reader has gone then fail with EPIPE instead of ending the process. A
// handler the host installed for SIGPIPE is kept.
void ignoreBrokenPipeSignal();

} // namespace util

#endif
