/*
 * Appends each output as one JSON line under a mutex and counts it; finish closes the file and
 * reports any failure.
 */
#include "replay_output_file.hpp"

#include <stdexcept>

ReplayOutputFile::ReplayOutputFile(const std::string &path) : path(path), file(path, std::ios::binary) {
    if (!file) throw std::runtime_error("Could not create the output file " + path + ".");
}

void ReplayOutputFile::write(const murvex::VioOutput &output) {
    // Serialized before locking, so the mutex is held only for the stream write.
    const std::string line = output.asJson();
    std::lock_guard<std::mutex> lock(mutex);
    file << line << '\n';
    ++written.outputs;
    if (output.status == murvex::TrackingStatus::TRACKING) ++written.tracking;
}

void ReplayOutputFile::finish() {
    std::lock_guard<std::mutex> lock(mutex);
    file.close();
    // A failed write leaves failbit set, so this one check covers every line and the close.
    if (file.fail()) throw std::runtime_error("Writing the output file " + path + " failed.");
}

ReplayOutputFile::Counts ReplayOutputFile::counts() const {
    std::lock_guard<std::mutex> lock(mutex);
    return written;
}
