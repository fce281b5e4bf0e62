#ifndef MURVEX_UTIL_FILES_HPP
#define MURVEX_UTIL_FILES_HPP

#include <cstdint>
#include <string>

// Paths are byte strings handed to the operating system unchanged. Failures show in the result
// only: nothing is printed and nothing is thrown (except std::bad_alloc).
namespace util {

// The most a settings or metadata file read whole may hold (calibration, configuration, side
// files): far above any real one, it keeps a damaged file or a link to a device from taking all
// memory.
constexpr std::uint64_t kMaxMetadataFileBytes = 64ull << 20;

// Creates the directory and its missing parents (mode 0777 less the umask). True when the
// directory exists afterwards. The parent ends at the last '/', or at the last backslash when
// the path holds no '/'.
bool createDirectories(const std::string &path);
// The path exists (following symbolic links) and is a directory.
bool isDirectory(const std::string &path);
// The path can be opened for reading and is not a directory.
bool fileExists(const std::string &path);
// The path itself when it exists, else the same file name in up to `levels` directories above
// the path's directory; the last stop is the working directory. Empty when not found.
std::string findFileUpwards(const std::string &path, std::uint64_t levels);
// stripTrailingSlash(directory) + "/" + name; nothing else is normalised.
std::string joinPath(const std::string &directory, const std::string &name);
// Removes one trailing '/'.
std::string stripTrailingSlash(const std::string &path);
// Why `path` (symbolic links followed) is no regular file that can be read, as "PATH is a FIFO,
// not a regular file" or "PATH cannot be opened (REASON)"; empty when it is one, and when nothing
// is at the path. Never blocks: a FIFO or a device is not opened.
std::string regularFileProblem(const std::string &path);
// The whole of `path` into `content` when it is a regular file (as regularFileProblem) of at most
// `maxBytes` bytes. Else false, with `problem` as regularFileProblem says it, or "PATH is larger
// than 64 MiB, the limit for this file"; `problem` is empty when nothing is at the path.
bool readRegularFile(const std::string &path, std::uint64_t maxBytes, std::string &content, std::string &problem);

} // namespace util

#endif
