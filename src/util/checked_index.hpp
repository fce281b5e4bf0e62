#ifndef MURVEX_UTIL_CHECKED_INDEX_HPP
#define MURVEX_UTIL_CHECKED_INDEX_HPP

#include <cstddef>
#include <stdexcept>

namespace util {

// `index` as a position in a list of `size` entries; throws std::out_of_range ("invalid vector
// subscript") when it is negative or not below the size.
inline std::size_t checkedIndex(long long index, std::size_t size) {
    if (index < 0 || static_cast<unsigned long long>(index) >= size) {
        throw std::out_of_range("invalid vector subscript");
    }
    return static_cast<std::size_t>(index);
}

// list[i], with the same check.
template <typename List> auto &checkedAt(List &list, std::size_t i) {
    if (i >= list.size()) throw std::out_of_range("invalid vector subscript");
    return list[i];
}

} // namespace util

#endif
