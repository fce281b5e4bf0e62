#ifndef MURVEX_UTIL_CHECKED_LOOKUP_HPP
#define MURVEX_UTIL_CHECKED_LOOKUP_HPP

#include <stdexcept>
#include <type_traits>

namespace util {
namespace detail {

template <class Table, class = void> struct IsOrderedTable : std::false_type {};
template <class Table>
struct IsOrderedTable<Table, std::void_t<typename Table::key_compare>> : std::true_type {};

} // namespace detail

// table[key] for a key that must be present; throws std::out_of_range with the system's texts,
// "invalid map<K, T> key" for ordered tables and "invalid unordered_map<K, T> key" for hash
// tables, whatever the standard library's own at() would say.
template <class Table, class Key> auto &checkedLookup(Table &table, const Key &key) {
    const auto found = table.find(key);
    if (found == table.end()) {
        throw std::out_of_range(detail::IsOrderedTable<std::remove_const_t<Table>>::value
                ? "invalid map<K, T> key"
                : "invalid unordered_map<K, T> key");
    }
    return found->second;
}

} // namespace util

#endif
