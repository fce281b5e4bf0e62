#ifndef MURVEX_WRAPPERS_OAK_PYTHON_MATRIX_ARRAY_HPP
#define MURVEX_WRAPPERS_OAK_PYTHON_MATRIX_ARRAY_HPP

#include <array>
#include <cstddef>

#include <pybind11/numpy.h>

namespace python {

// A new float64 NumPy array of the rows; writing to it changes nothing native.
template <std::size_t Rows, std::size_t Cols>
pybind11::array_t<double> matrixToArray(const std::array<std::array<double, Cols>, Rows> &rows) {
    pybind11::array_t<double> result({Rows, Cols});
    auto out = result.template mutable_unchecked<2>();
    for (std::size_t r = 0; r < Rows; ++r) {
        for (std::size_t c = 0; c < Cols; ++c) out(r, c) = rows[r][c];
    }
    return result;
}

} // namespace python

#endif
