// SPDX-License-Identifier: ISC
// Sorting by a hash that input may have been built to collide.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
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

// Sorts items by less, which must order by hash_of first: a radix sort on
// the hash, a few bits a pass, each pass stable and through a table of counts
// small enough to stay in the cache (one counting pass over a table as large
// as the items misses the cache at every step, and grows worse than the
// items do). Runs of equal hash are then sorted by less: colliding hashes
// cost comparisons, never a worse order of sort.
// Returns where each group of the hash's top group_bits bits starts,
// 2^group_bits + 1 offsets.
template <typename T, typename HashOf, typename Less>
std::vector<std::uint32_t> sort_by_hash(std::vector<T>& items, unsigned hash_bits, unsigned group_bits,
                                        HashOf hash_of, Less less)
{
    constexpr unsigned digit_bits = 11;
    constexpr std::uint32_t digit_mask = (1u << digit_bits) - 1;
    {
        std::vector<T> spare(items.size());
        for (unsigned shift = 0; shift < hash_bits; shift += digit_bits) {
            std::vector<std::uint32_t> next(std::size_t{1} << digit_bits, 0);
            for (const T& item : items)
                ++next[(hash_of(item) >> shift) & digit_mask];
            std::uint32_t sum = 0;
            for (std::uint32_t& n : next)
                sum += std::exchange(n, sum);
            for (const T& item : items)
                spare[next[(hash_of(item) >> shift) & digit_mask]++] = item;
            items.swap(spare);
        }
    }
    for (std::size_t i = 0; i < items.size();) {
        std::size_t end = i + 1;
        while (end < items.size() && hash_of(items[end]) == hash_of(items[i]))
            ++end;
        if (end - i > 1)
            std::sort(items.begin() + i, items.begin() + end, less);
        i = end;
    }
    // The items are in order of group: counting them goes through starts once.
    std::vector<std::uint32_t> starts((std::size_t{1} << group_bits) + 1, 0);
    for (const T& item : items)
        ++starts[hash_group(hash_of(item), hash_bits, group_bits) + 1];
    for (std::size_t g = 1; g < starts.size(); ++g)
        starts[g] += starts[g - 1];
    return starts;
}

}  // namespace ravenet
