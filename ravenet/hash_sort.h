// SPDX-License-Identifier: ISC
// Sorting by a hash that input may have been built to collide.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravenet {

// How many top bits of a hash make groups of about one item each.
inline unsigned group_bits_for(std::size_t items, unsigned hash_bits)
{
    return items < 2 ? 0 : std::min(hash_bits, static_cast<unsigned>(std::bit_width(items) - 1));
}

// The group of a hash of hash_bits bits: its top group_bits bits.
inline std::size_t hash_group(std::uint32_t hash, unsigned hash_bits, unsigned group_bits)
{
    return group_bits == 0 ? 0 : hash >> (hash_bits - group_bits);
}

// Sorts items by less, which must order by hash_of first: a counting pass on
// the hash's top group_bits bits, then each group (mostly of one or two) by
// comparison. Colliding hashes cost comparisons, never a worse order of sort.
// Returns where each group starts, 2^group_bits + 1 offsets.
template <typename T, typename HashOf, typename Less>
std::vector<std::uint32_t> sort_by_hash(std::vector<T>& items, unsigned hash_bits, unsigned group_bits,
                                        HashOf hash_of, Less less)
{
    const auto group = [&](const T& item) { return hash_group(hash_of(item), hash_bits, group_bits); };
    std::vector<std::uint32_t> starts((std::size_t{1} << group_bits) + 1, 0);
    for (const T& item : items)
        ++starts[group(item) + 1];
    for (std::size_t g = 1; g < starts.size(); ++g)
        starts[g] += starts[g - 1];
    std::vector<T> sorted(items.size());
    {
        std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
        for (const T& item : items)
            sorted[next[group(item)]++] = item;
    }
    items = std::move(sorted);
    for (std::size_t g = 0; g + 1 < starts.size(); ++g)
        if (starts[g + 1] - starts[g] > 1)
            std::sort(items.begin() + starts[g], items.begin() + starts[g + 1], less);
    return starts;
}

}  // namespace ravenet
