#ifndef MURVEX_RECORDING_JSONL_FILE_HPP
#define MURVEX_RECORDING_JSONL_FILE_HPP

#include <fstream>
#include <string>

namespace recorder {

// data.jsonl of a recording folder being written: the version line first, then one line per
// record, each flushed at once so that a recording cut short keeps every line written so far.
// The first write that fails prints one "Murvex ERROR" line naming the file; nothing more is
// written to it then.
class JsonlFile {
public:
    // Creates (or empties) `folder`/data.jsonl and writes the version line.
    explicit JsonlFile(const std::string &folder);

    // False when the file could not be created (its owner reports that; writes then do nothing).
    bool opened() const { return out.is_open(); }
    const std::string &path() const { return filePath; }

    // Writes `line` (one JSON object without a line break) and a line break.
    void writeLine(const std::string &line);
    // Writes text that already ends with its line break (RecordBuilder::freeJsonText).
    void writeText(const std::string &text);

private:
    void finishWrite();

    std::string filePath;
    std::ofstream out;
    bool writing;
};

} // namespace recorder

#endif
