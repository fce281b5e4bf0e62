#include "util/strings.hpp"

#include <sstream>

template <class E>
std::vector<E> splitAndConvert(
    const std::string &text, char delimiter, const std::function<E(const std::string &)> &convert) {
    std::vector<E> result;
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) result.push_back(convert(piece));
    return result;
}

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
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

} // namespace util
