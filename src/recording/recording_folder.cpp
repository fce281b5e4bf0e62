/*
 * Locates the files a recording names inside its folder. resolveInsideFolder rejects names that
 * could lead out of the folder before joining them to it. findVideoFile and videoFileNames share
 * one extension list and the same per-camera base names, so the lookup and the message that lists
 * its candidates stay in step.
 */
#include "recording/recording_folder.hpp"

#include <stdexcept>

#include "util/files.hpp"

namespace recording {

std::string resolveInsideFolder(const std::string &folder, const std::string &name, const char *what) {
    bool escapes = name.empty() || name.front() == '/';
    std::size_t start = 0;
    // Each '/'-separated component is checked for exactly "..". For "a/b": "a" (start 0), then "b"
    // (start 2), then start 4 exceeds the size 3 and the loop ends. The `<=` also checks the empty
    // component after a trailing '/'.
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

namespace {

// "bin": the recorder's raw frame files, read through their side files.
constexpr const char *kVideoExtensions[] = {"mov", "avi", "mp4", "mkv", "bin"};

std::string videoBaseName(int cameraIndex) {
    // Camera 0 is "data" and camera 1 is "data2"; no name ends in 1.
    return cameraIndex > 0 ? "data" + std::to_string(cameraIndex + 1) : std::string("data");
}

std::string imageFolderName(int cameraIndex) { return "frames" + std::to_string(cameraIndex + 1); }

} // namespace

std::string findVideoFile(const std::string &folder, int cameraIndex, bool &isImageFolder) {
    isImageFolder = false;
    const std::string base = util::joinPath(folder, videoBaseName(cameraIndex));
    for (const char *extension : kVideoExtensions) {
        const std::string path = base + "." + extension;
        // Something else in a video's place is the video the replay reads: opening it refuses it.
        if (util::fileExists(path) || util::isDirectory(path)) return path;
    }
    const std::string imageFolder = folder + "/" + imageFolderName(cameraIndex);
    if (util::fileExists(imageFolder + "/00000000.png")) {
        isImageFolder = true;
        return imageFolder;
    }
    return "";
}

std::string videoFileNames(int cameraIndex) {
    std::string names;
    for (const char *extension : kVideoExtensions) names += videoBaseName(cameraIndex) + "." + extension + ", ";
    // Drops the last ", " so that for camera 0 the list reads "data.mov, …, data.bin or
    // frames1/00000000.png".
    names.resize(names.size() - 2);
    return names + " or " + imageFolderName(cameraIndex) + "/00000000.png";
}

} // namespace recording
