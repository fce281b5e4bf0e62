#ifndef MURVEX_SLAM_MAP_ID_SET_HPP
#define MURVEX_SLAM_MAP_ID_SET_HPP

#include <algorithm>
#include <cstddef>
#include <vector>

namespace slam {

// A small set of ids kept as an ascending list: the observers of one map point or landmark
// (a handful each), so lookups are a short binary search and memory is four bytes an id.
class IdSet {
public:
    using const_iterator = std::vector<int>::const_iterator;

    bool insert(int id) {
        const auto at = std::lower_bound(ids.begin(), ids.end(), id);
        if (at != ids.end() && *at == id) return false;
        if (ids.capacity() == 0) {
            // Most sets hold a few ids; the heap's smallest block has room for these anyway.
            ids.reserve(kFirstCapacity);
            ids.push_back(id);
            return true;
        }
        ids.insert(at, id);
        return true;
    }

    bool erase(int id) {
        const auto at = std::lower_bound(ids.begin(), ids.end(), id);
        if (at == ids.end() || *at != id) return false;
        ids.erase(at);
        return true;
    }

    bool contains(int id) const { return std::binary_search(ids.begin(), ids.end(), id); }
    std::size_t size() const { return ids.size(); }
    bool empty() const { return ids.empty(); }
    void clear() { ids.clear(); }
    const_iterator begin() const { return ids.begin(); }
    const_iterator end() const { return ids.end(); }
    // The ids in ascending order.
    const std::vector<int> &sorted() const { return ids; }

private:
    static constexpr std::size_t kFirstCapacity = 4;
    std::vector<int> ids;
};

} // namespace slam

#endif
