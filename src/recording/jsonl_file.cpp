/*
 * Writes a recording's data.jsonl, truncating any earlier file and starting it with the version
 * line. If the file cannot be opened, or a write fails, every later write is silently dropped.
 */
#include "recording/jsonl_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "recording/record_builder.hpp"
#include "util/files.hpp"

namespace recorder {

JsonlFile::JsonlFile(const std::string &folder)
    : filePath(util::joinPath(folder, "data.jsonl")), out(filePath, std::ios::trunc), writing(out.is_open()) {
    writeLine(RecordBuilder::versionLine());
}

void JsonlFile::writeLine(const std::string &line) {
    if (!writing) return;
    // Cleared so that a failure reports this write's errno, not an older one.
    errno = 0;
    out << line << '\n';
    finishWrite();
}

void JsonlFile::writeText(const std::string &text) {
    if (!writing) return;
    errno = 0;
    out << text;
    finishWrite();
}

void JsonlFile::finishWrite() {
    // Flushing after each write makes a failure show up at once.
    out.flush();
    if (out) return;
    // A full disk, say: reported once, and the file gets nothing more.
    std::fprintf(stderr, "Murvex ERROR: Could not write %s (%s); later lines are not recorded.\n", filePath.c_str(),
        errno != 0 ? std::strerror(errno) : "write failed");
    writing = false;
}

} // namespace recorder
