#ifndef MURVEX_UTIL_FILES_HPP
#define MURVEX_UTIL_FILES_HPP

#include <cstdint>
#include <string>

// Paths are byte strings handed to the operating system unchanged. Failures show in the result
// only: nothing is printed and nothing is thrown (except std::bad_alloc).
namespace util {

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
// The whole file, or the empty string when it cannot be read.
std::string readFile(const std::string &path);

} // namespace util

#endif
