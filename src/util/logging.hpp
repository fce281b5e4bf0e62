#ifndef MURVEX_UTIL_LOGGING_HPP
#define MURVEX_UTIL_LOGGING_HPP

// The system's message conventions on standard error:
//   "Murvex WARN: <message>"  processing goes on;
//   "Murvex ERROR: <message>" the process aborts (broken internal invariants only;
//                             errors caused by input throw instead).
// Formats are always literals; outside text is passed only as an argument.

namespace util {

constexpr int kMessageBufferSize = 256;

[[gnu::format(printf, 1, 2)]] void warn(const char *format, ...);

// Formats into a 256-byte buffer (longer messages are cut), prints and aborts.
[[noreturn, gnu::format(printf, 1, 2)]] void fatal(const char *format, ...);

// Prints "Murvex ERROR: <message>" and throws std::runtime_error("Murvex <message>"): an error
// that the caller reports and survives (bad configuration handed to a binding or plug-in).
[[noreturn, gnu::format(printf, 1, 2)]] void raiseError(const char *format, ...);

// Prints "Murvex ERROR: <code>" and aborts; `code` is a fixed location text such as "x:140".
[[noreturn]] void assertionFailed(const char *code);

} // namespace util

#define MURVEX_ASSERT(condition, code)                                                             \
    do {                                                                                           \
        if (!(condition)) ::util::assertionFailed(code);                                           \
    } while (false)

#endif
