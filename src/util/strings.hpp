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

#endif
