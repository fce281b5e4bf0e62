#include "util/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

const char *kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "another kind of file";
}

std::string cannotOpen(const std::string &path, int error) {
    return path + " cannot be opened (" + std::strerror(error) + ")";
}

std::string sizeText(std::uint64_t bytes) {
    constexpr std::uint64_t mebibyte = 1ull << 20;
    if (bytes >= mebibyte && bytes % mebibyte == 0) return std::to_string(bytes / mebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// A descriptor of `path` when it is a regular file, else -1 with `problem` set (left empty when
// nothing is at the path). The kind is looked at before opening, so that nothing waits for a
// FIFO's writer or wakes a device, and again after, for a path replaced meanwhile.
int openRegularFile(const std::string &path, std::string &problem, struct stat &status) {
    problem.clear();
    if (::stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) problem = cannotOpen(path, errno);
        return -1;
    }
    if (S_ISREG(status.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            problem = cannotOpen(path, errno);
            return -1;
        }
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) return fd;
        ::close(fd);
    }
    problem = path + " is " + kindOf(status.st_mode) + ", not a regular file";
    return -1;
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

std::string regularFileProblem(const std::string &path) {
    std::string problem;
    struct stat status;
    const int fd = openRegularFile(path, problem, status);
    if (fd >= 0) ::close(fd);
    return problem;
}

bool readRegularFile(const std::string &path, std::uint64_t maxBytes, std::string &content, std::string &problem) {
    content.clear();
    struct stat status;
    const int fd = openRegularFile(path, problem, status);
    if (fd < 0) return false;
    const std::string tooLarge = path + " is larger than " + sizeText(maxBytes) + ", the limit for this file";
    if (static_cast<std::uint64_t>(status.st_size) > maxBytes) {
        ::close(fd);
        problem = tooLarge;
        return false;
    }
    // The size is a hint only: a file still being written may have grown since.
    content.resize(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) {
            if (content.size() > maxBytes) break;
            content.resize(std::min<std::uint64_t>(std::max<std::size_t>(content.size() * 2, 4096), maxBytes + 1));
        }
        const ssize_t count = ::read(fd, &content[filled], content.size() - filled);
        if (count > 0) {
            filled += static_cast<std::size_t>(count);
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            problem = path + " cannot be read (" + std::strerror(errno) + ")";
            break;
        }
    }
    ::close(fd);
    content.resize(filled);
    if (problem.empty() && filled > maxBytes) problem = tooLarge;
    if (problem.empty()) return true;
    content.clear();
    return false;
}

} // namespace util
