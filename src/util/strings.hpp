#ifndef MURVEX_UTIL_STRINGS_HPP
#define MURVEX_UTIL_STRINGS_HPP

#include <functional>
#include <string>
#include <vector>

// Splits `text` at `delimiter` the way std::getline reads a string stream (an empty text
// gives no piece, a trailing delimiter no empty last piece, inner empty pieces are kept)
// and converts each piece. Exceptions of `convert` propagate. Instantiated for int,
// double and std::string.
template <class E>
std::vector<E> splitAndConvert(
    const std::string &text, char delimiter, const std::function<E(const std::string &)> &convert);

namespace util {

// Appends the pieces of `text` split at `delimiter` to `output`, by the same rules as
// splitAndConvert: "a,,b," gives "a", "" and "b".
void splitString(const std::string &text, std::vector<std::string> &output, char delimiter);

// ASCII upper-casing: only 'a' to 'z' change, whatever the process locale.
std::string toUpperCase(const std::string &text);

// printf-style formatting into a string of any length.
[[gnu::format(printf, 1, 2)]] std::string formatString(const char *format, ...);

} // namespace util

#endif
