#include "recording/recording_folder.hpp"

#include <stdexcept>

#include "util/files.hpp"

namespace recording {

std::string resolveInsideFolder(const std::string &folder, const std::string &name, const char *what) {
    bool escapes = name.empty() || name.front() == '/';
    std::size_t start = 0;
    while (!escapes && start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        escapes = name.compare(start, end - start, "..") == 0;
        start = end + 1;
    }
    if (escapes) {
        throw std::runtime_error(
            std::string(what) + " must be a path inside the recording folder, not `" + name + "`.");
    }
    return util::joinPath(folder, name);
}

std::string findVideoFile(const std::string &folder, int cameraIndex, bool &isImageFolder) {
    isImageFolder = false;
    const std::string base =
        util::joinPath(folder, cameraIndex > 0 ? "data" + std::to_string(cameraIndex + 1) : std::string("data"));
    // "bin": the recorder's raw frame files, read through their side files.
    for (const char *extension : {"mov", "avi", "mp4", "mkv", "bin"}) {
        const std::string path = base + "." + extension;
        if (util::fileExists(path)) return path;
    }
    const std::string imageFolder = folder + "/frames" + std::to_string(cameraIndex + 1);
    if (util::fileExists(imageFolder + "/00000000.png")) {
        isImageFolder = true;
        return imageFolder;
    }
    return "";
}

} // namespace recording
