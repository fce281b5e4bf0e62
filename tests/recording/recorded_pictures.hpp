#ifndef MURVEX_TESTS_RECORDING_RECORDED_PICTURES_HPP
#define MURVEX_TESTS_RECORDING_RECORDED_PICTURES_HPP

// How a recording's frames lines and the pictures of its streams pair up, read back without
// decoding anything.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording/temp_folder.hpp"
#include "recording/video_recorder.hpp"

namespace test_support {

// Per frames line, the tag of the picture paired with it, stream by stream.
using TagRows = std::vector<std::vector<int>>;

// Puts a stand-in "ffmpeg" first on PATH for the object's life: it copies the raw frames it reads
// to the output file it is given, and its arguments, one per line, beside it (".arguments").
class CopyingEncoder {
public:
    CopyingEncoder() : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
        folder.write("bin/ffmpeg", "#!/bin/sh\nfor last; do :; done\nout=\"${last#file:}\"\n"
                                   "printf '%s\\n' \"$@\" > \"$out.arguments\"\nexec cat > \"$out\"\n");
        std::filesystem::permissions(folder.file("bin/ffmpeg"), std::filesystem::perms::owner_all);
        ::setenv("PATH", (folder.file("bin") + ":" + saved).c_str(), 1);
    }
    ~CopyingEncoder() { ::setenv("PATH", saved.c_str(), 1); }

private:
    test_support::TempFolder folder;
    std::string saved;
};

// Pairs a recording's lines with its pictures as a replay pairs a video's: entry c of a frames
// line takes the next picture of stream c (data.bin, data2.bin, ..., or what the stand-in encoder
// kept of data.mkv, data2.mkv, ...) unless it is marked missingBitmap (blank) or has no colour
// format (features alone: no row entry); -1 once the stream has run out. `unclaimed`: pictures per stream that no line took (negative when lines claim more
// than the stream holds).
inline TagRows rawPairing(const test_support::TempFolder &folder, std::vector<long> &unclaimed, bool standIn = false) {
    std::vector<std::string> streams;
    std::vector<std::size_t> pictureBytes;
    for (int c = 0;; ++c) {
        const std::string name = recorder::recordingFileName("data", c, standIn ? "mkv" : "bin");
        if (!std::filesystem::exists(folder.file(name))) break;
        std::string format;
        std::size_t width = 0, height = 0;
        if (standIn) {
            std::vector<std::string> arguments;
            std::istringstream text(folder.read(name + ".arguments"));
            for (std::string line; std::getline(text, line);) arguments.push_back(line);
            const auto after = [&](const char *option) {
                return *(std::find(arguments.begin(), arguments.end(), option) + 1);
            };
            format = after("-pix_fmt");
            std::sscanf(after("-s").c_str(), "%zux%zu", &width, &height);
        } else {
            const auto side = nlohmann::json::parse(folder.read(name + ".json"));
            format = side.at("pixelFormat");
            width = side.at("width");
            height = side.at("height");
        }
        const std::size_t pixelBytes = format == "gray16le"                       ? 2
            : format == "rgb24" || format == "bgr24"                              ? 3
            : format == "rgb32" || format == "bgr32"                              ? 4
                                                                                  : 1;
        pictureBytes.push_back(pixelBytes * width * height);
        streams.push_back(folder.read(name));
    }
    std::vector<std::size_t> taken(streams.size(), 0);
    TagRows rows;
    std::istringstream lines(folder.read("data.jsonl"));
    for (std::string text; std::getline(lines, text);) {
        // A line cut short (a full disk) is skipped, as the replay skips it.
        const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        if (line.is_discarded() || !line.contains("frames")) continue;
        // Entries by camera, as the replay reads them.
        std::vector<const nlohmann::json *> entries;
        for (const nlohmann::json &entry : line["frames"]) {
            const std::size_t camera = entry.at("cameraInd");
            if (entries.size() <= camera) entries.resize(camera + 1, nullptr);
            entries[camera] = &entry;
        }
        std::vector<int> row;
        for (std::size_t c = 0; c < streams.size() && c < entries.size(); ++c) {
            if (!entries[c] || (!entries[c]->contains("colorFormat") && !entries[c]->contains("missingBitmap"))) continue;
            if (entries[c]->value("missingBitmap", false)) {
                row.push_back(0);
                continue;
            }
            const std::size_t at = taken[c]++ * pictureBytes[c];
            row.push_back(at < streams[c].size() ? static_cast<std::uint8_t>(streams[c][at]) : -1);
        }
        rows.push_back(row);
    }
    unclaimed.clear();
    for (std::size_t c = 0; c < streams.size(); ++c) {
        unclaimed.push_back(static_cast<long>(streams[c].size() / pictureBytes[c]) - static_cast<long>(taken[c]));
    }
    return rows;
}

} // namespace test_support

#endif
