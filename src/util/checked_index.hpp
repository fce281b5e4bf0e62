#ifndef MURVEX_UTIL_CHECKED_INDEX_HPP
#define MURVEX_UTIL_CHECKED_INDEX_HPP

#include <cstddef>
#include <stdexcept>
#include <string>

namespace util {

// `index` as a position in a list of `size` entries; throws std::out_of_range ("invalid vector
// subscript") when it is negative or not below the size.
inline std::size_t checkedIndex(long long index, std::size_t size) {
    if (index < 0 || static_cast<unsigned long long>(index) >= size) {
        throw std::out_of_range("invalid vector subscript");
    }
    return static_cast<std::size_t>(index);
}

// `camera` as an index into a calibration of `calibrated` cameras; throws std::out_of_range with
// a sentence naming both when the calibration lacks it.
inline std::size_t checkedCameraIndex(long long camera, std::size_t calibrated) {
    if (camera < 0 || static_cast<unsigned long long>(camera) >= calibrated) {
        throw std::out_of_range("Camera " + std::to_string(camera) + " is not in the calibration, which has " +
            std::to_string(calibrated) + (calibrated == 1 ? " camera." : " cameras."));
    }
    return static_cast<std::size_t>(camera);
}

// list[i], with the same check as checkedIndex.
template <typename List> auto &checkedAt(List &list, std::size_t i) {
    if (i >= list.size()) throw std::out_of_range("invalid vector subscript");
    return list[i];
}

} // namespace util

#endif
