#ifndef MURVEX_WRAPPERS_OAK_PYTHON_PUBLISHED_FIELDS_HPP
#define MURVEX_WRAPPERS_OAK_PYTHON_PUBLISHED_FIELDS_HPP

#include <memory>

#include "wrappers/oak/python/matrix_array.hpp"

namespace python {

// Property getters for fields of published records, which the engine's other consumers share:
// Python gets a copy, so writing through the result never changes the record.
template <typename Record, typename Field>
auto copyOf(Field Record::*field) {
    return [field](const Record &record) { return record.*field; };
}

// The matrix field as a new float64 NumPy array.
template <typename Record, typename Matrix>
auto arrayOf(Matrix Record::*field) {
    return [field](const Record &record) { return matrixToArray(record.*field); };
}

// A shared-pointer field, shared with Python (None when empty). The classes hold non-const
// pointers, but only reading operations are bound for the types behind these fields.
template <typename Record, typename Object>
auto sharedOf(std::shared_ptr<const Object> Record::*field) {
    return [field](const Record &record) { return std::const_pointer_cast<Object>(record.*field); };
}

} // namespace python

#endif
