#include "util/logging.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace util {

// Warnings are not cut: they may quote a long key or note. One fprintf call keeps the
// line whole when several threads warn at once.
void warn(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    std::fprintf(stderr, "Murvex WARN: %s\n", text.c_str());
}

void fatal(const char *format, ...) {
    char buffer[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    std::fprintf(stderr, "Murvex ERROR: %s\n", buffer);
    std::fflush(stderr);
    std::abort();
}

void raiseError(const char *format, ...) {
    char message[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    std::fprintf(stderr, "Murvex ERROR: %s\n", message);
    throw std::runtime_error(std::string("Murvex ") + message);
}

void assertionFailed(const char *code) { fatal("%s", code); }

} // namespace util
