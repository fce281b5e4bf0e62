#ifndef MURVEX_TOOLS_REPLAY_OUTPUT_FILE_HPP
#define MURVEX_TOOLS_REPLAY_OUTPUT_FILE_HPP

#include <cstddef>
#include <fstream>
#include <mutex>
#include <string>

#include <murvex/vio_output.hpp>

// The replay program's output file: one JSON line per output (VioOutput::asJson), in the order
// the engine delivers them. write runs on the engine's delivery thread, finish on the caller's.
class ReplayOutputFile {
public:
    struct Counts {
        std::size_t outputs = 0;
        std::size_t tracking = 0; // outputs with the status TRACKING
    };

    // Throws std::runtime_error when the file cannot be created.
    explicit ReplayOutputFile(const std::string &path);

    void write(const murvex::VioOutput &output);

    // Flushes and closes the file. Throws std::runtime_error when a write failed (a full disk,
    // for instance): a cut output file must not pass for a complete one.
    void finish();

    Counts counts() const;

private:
    const std::string path;
    mutable std::mutex mutex;
    std::ofstream file;
    Counts written;
};

#endif
