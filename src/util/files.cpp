#include "util/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace util {
namespace {

// True when the directory exists after the attempt (also when another thread or process made
// it first).
bool makeDirectory(const std::string &path, int &error) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    error = errno;
    return error == EEXIST && isDirectory(path);
}

} // namespace

bool createDirectories(const std::string &path) {
    int error = 0;
    if (makeDirectory(path, error)) return true;
    if (error != ENOENT) return false;
    std::size_t separator = path.rfind('/');
    if (separator == std::string::npos) separator = path.rfind('\\');
    if (separator == std::string::npos) return false;
    if (!createDirectories(path.substr(0, separator))) return false;
    // For "a/b/" the parent "a/b" is now there and so is the directory itself.
    return makeDirectory(path, error);
}

bool isDirectory(const std::string &path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool fileExists(const std::string &path) {
    // An input stream opens a directory too on this platform, hence the explicit check.
    // O_NONBLOCK keeps a FIFO from blocking the probe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat status;
    const bool isFile = ::fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode);
    ::close(fd);
    return isFile;
}

std::string findFileUpwards(const std::string &path, std::uint64_t levels) {
    if (fileExists(path)) return path;
    const std::size_t separator = path.rfind('/');
    if (separator == std::string::npos || levels == 0) return "";
    const std::string fileName = path.substr(separator + 1);
    std::string directory = path.substr(0, separator);
    for (std::uint64_t level = 0; level < levels; ++level) {
        const std::size_t up = directory.rfind('/');
        if (up == std::string::npos) return fileExists(fileName) ? fileName : "";
        directory.resize(up);
        const std::string candidate = directory + "/" + fileName;
        if (fileExists(candidate)) return candidate;
    }
    return "";
}

std::string joinPath(const std::string &directory, const std::string &name) {
    return stripTrailingSlash(directory) + "/" + name;
}

std::string stripTrailingSlash(const std::string &path) {
    if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

std::string readFile(const std::string &path) {
    std::ifstream stream(path);
    if (!stream.is_open()) return "";
    // Inserting the buffer (rather than iterating it) turns a read error, such as the path being
    // a directory, into a failed insertion instead of an exception.
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

} // namespace util
