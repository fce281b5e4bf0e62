#include "recording/jsonl_file.hpp"

#include "recording/record_builder.hpp"
#include "util/files.hpp"

namespace recorder {

JsonlFile::JsonlFile(const std::string &folder)
    : filePath(util::joinPath(folder, "data.jsonl")), out(filePath, std::ios::trunc) {
    writeLine(RecordBuilder::versionLine());
}

void JsonlFile::writeLine(const std::string &line) {
    out << line << '\n';
    out.flush();
}

void JsonlFile::writeText(const std::string &text) {
    out << text;
    out.flush();
}

} // namespace recorder
