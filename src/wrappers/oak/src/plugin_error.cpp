/*
 * Formats a printf-style message once, writes it to standard error as a Murvex error line, and
 * throws the same text as std::runtime_error, so the caller never continues.
 */
#include "wrappers/oak/src/plugin_error.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "util/logging.hpp"

namespace murvex {
namespace daiPlugin {

void pluginError(const char *format, ...) {
    char message[util::kMessageBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    std::fprintf(stderr, "Murvex ERROR: %s\n", message);
    throw std::runtime_error(std::string("Murvex ") + message);
}

} // namespace daiPlugin
} // namespace murvex
