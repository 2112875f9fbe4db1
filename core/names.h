// The first entry of each name, the one rule by which every reader and
// writer picks one of the entries that share a name; for the rooms of this
// tree, not installed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace orvik {

// The positions 0 to count - 1 in the order of the names `nameOf` gives
// them, byte for byte; stable, so that each run of one name begins with its
// first (lowest) position.
template <typename Position, typename NameOf>
std::vector<Position> SortByName(std::size_t count, NameOf nameOf)
{
    std::vector<Position> order(count);
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = static_cast<Position>(i);
    }
    std::stable_sort(order.begin(), order.end(), [&nameOf](Position a, Position b) {
        return std::strcmp(nameOf(a), nameOf(b)) < 0;
    });
    return order;
}

// SortByName with only the first position of each name: the entry
// `orvik /s` extracts.
template <typename Position, typename NameOf>
std::vector<Position> IndexFirstOfEachName(std::size_t count, NameOf nameOf)
{
    std::vector<Position> order = SortByName<Position>(count, nameOf);
    const auto last = std::unique(order.begin(), order.end(), [&nameOf](Position a, Position b) {
        return std::strcmp(nameOf(a), nameOf(b)) == 0;
    });
    order.erase(last, order.end());
    return order;
}

// The position in `index` (from IndexFirstOfEachName) named exactly `name`,
// or -1.
template <typename Position, typename NameOf>
long LookUpIndexed(const std::vector<Position>& index, const char* name, NameOf nameOf)
{
    const auto at = std::lower_bound(
        index.begin(), index.end(), name,
        [&nameOf](Position i, const char* wanted) { return std::strcmp(nameOf(i), wanted) < 0; });
    if (at == index.end() || std::strcmp(nameOf(*at), name) != 0) {
        return -1;
    }
    return static_cast<long>(*at);
}

// For each of the `count` names `nameOf` gives, the first earlier index of
// the same name, or -1.
template <typename NameOf> std::vector<int> FindRepeats(std::size_t count, NameOf nameOf)
{
    const std::vector<int> order = SortByName<int>(count, nameOf);
    std::vector<int> first(count, -1);
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (std::strcmp(nameOf(order[i]), nameOf(order[i - 1])) == 0) {
            const int before = first[static_cast<std::size_t>(order[i - 1])];
            first[static_cast<std::size_t>(order[i])] = before >= 0 ? before : order[i - 1];
        }
    }
    return first;
}

} // namespace orvik
