#ifndef MURVEX_RECORDING_RECORDING_FOLDER_HPP
#define MURVEX_RECORDING_RECORDING_FOLDER_HPP

#include <string>

namespace recording {

// Joins a file name read from a recording to its folder. The name must stay inside the folder:
// an empty or absolute name, or one with a ".." component, throws std::runtime_error.
std::string resolveInsideFolder(const std::string &folder, const std::string &name, const char *what);

// Camera `cameraIndex`'s video in `folder` (data, data2, data3, ... with the extensions mov, avi,
// mp4, mkv, bin tried in turn; bin is a raw frame file), else its PNG frame folder frames1,
// frames2, ... when that holds 00000000.png (then isImageFolder is set); empty when there is
// neither. A directory or a FIFO at a video's name is returned as that video.
std::string findVideoFile(const std::string &folder, int cameraIndex, bool &isImageFolder);
// The names findVideoFile looks for: "data.mov, ..., data.bin or frames1/00000000.png".
std::string videoFileNames(int cameraIndex);

} // namespace recording

#endif
