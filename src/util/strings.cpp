/*
 * Splits text into pieces with std::getline over a string stream and converts or collects each
 * piece. It also upper-cases ASCII letters and builds printf-style strings sized by a measuring
 * pass, so output is never cut.
 */
#include "util/strings.hpp"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <sstream>

#include "util/logging.hpp"

template <class E>
std::vector<E> splitAndConvert(
    const std::string &text, char delimiter, const std::function<E(const std::string &)> &convert) {
    std::vector<E> result;
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) result.push_back(convert(piece));
    return result;
}

// Explicit instantiations: the template body exists only here, so any other element type fails at
// link time.
template std::vector<int> splitAndConvert<int>(
    const std::string &, char, const std::function<int(const std::string &)> &);
template std::vector<double> splitAndConvert<double>(
    const std::string &, char, const std::function<double(const std::string &)> &);
template std::vector<std::string> splitAndConvert<std::string>(
    const std::string &, char, const std::function<std::string(const std::string &)> &);

namespace util {

void splitString(const std::string &text, std::vector<std::string> &output, char delimiter) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) output.push_back(piece);
}

std::string toUpperCase(const std::string &text) {
    std::string result = text;
    for (char &c : result) {
        // Compares bytes only: anything outside 'a' to 'z', including non-ASCII bytes, stays
        // unchanged.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

std::string formatString(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    // A va_list can be walked only once, so the measuring pass uses a copy and the writing pass
    // uses the original.
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    MURVEX_ASSERT(length >= 0 && length < INT_MAX, "x:1420");
    // One extra byte holds the terminator vsnprintf writes: "%d" with 42 gives length 2 and a
    // buffer of 3 holding "42\0", and pop_back leaves "42".
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    text.pop_back();
    return text;
}

} // namespace util
