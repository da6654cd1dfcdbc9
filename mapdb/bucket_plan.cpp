// SPDX-License-Identifier: ISC
#include "bucket_plan.h"

#include <algorithm>
#include <bit>

namespace mapdb {

namespace {

constexpr unsigned hash_bits = 31;

// Each bucket entry of gdbm takes this many bytes, so a block larger by n
// bytes holds n / 24 keys more (checked against the library by the tests).
constexpr std::size_t bucket_entry_bytes = 24;

// How many leading bits of their 31 two hashes share.
unsigned shared_bits(std::uint32_t a, std::uint32_t b)
{
    const std::uint32_t diff = a ^ b;
    return diff == 0 ? hash_bits : static_cast<unsigned>(std::countl_zero(diff)) - (32 - hash_bits);
}

// The keys that share the most leading bits among any capacity + 1 of them:
// those that no bucket of that capacity can hold, however deep the directory.
hash_crowd worst_crowd(std::span<const std::uint32_t> h, std::size_t capacity)
{
    hash_crowd crowd;
    if (h.size() <= capacity)
        return crowd;
    std::size_t at = 0;
    for (std::size_t i = 0; i + capacity < h.size(); ++i) {
        const unsigned bits = shared_bits(h[i], h[i + capacity]);
        if (bits > crowd.bits || crowd.keys == 0) {
            crowd.bits = bits;
            at = i;
            crowd.keys = 1;
        }
    }
    // All the keys that share those bits with the one found, for the report.
    crowd.hash = h[at];
    const auto first = std::find_if(h.begin(), h.end(), [&](std::uint32_t x) { return in_crowd(x, crowd); });
    const auto last = std::find_if(first, h.end(), [&](std::uint32_t x) { return !in_crowd(x, crowd); });
    crowd.keys = static_cast<std::size_t>(last - first);
    return crowd;
}

// The directory's size in bytes when it has 2^bits entries; gdbm makes it at
// least one block.
std::size_t directory_bytes(unsigned bits, std::size_t block)
{
    return std::max<std::size_t>(std::size_t{8} << bits, block);
}

}  // namespace

bucket_plan plan_buckets(std::span<const std::uint32_t> sorted_hashes, std::size_t default_block,
                         std::size_t default_capacity, std::size_t data_bytes)
{
    // A directory as large as the data, or a megabyte, is no burden; one
    // larger than both could only have been made on purpose.
    const std::size_t directory_limit = std::max<std::size_t>(data_bytes, std::size_t{1} << 20);
    bucket_plan plan;
    plan.block_size = default_block;
    if (default_block == 0 || default_capacity == 0)
        return plan;
    for (std::size_t block = default_block; block != 0 && block <= std::max(default_block, largest_block_size);
         block *= 2) {
        const std::size_t capacity = default_capacity + (block - default_block) / bucket_entry_bytes;
        plan.crowd = worst_crowd(sorted_hashes, capacity);
        // A bucket splits by one more bit than the crowd shares.
        if (plan.crowd.keys == 0 ||
            (plan.crowd.bits < hash_bits && directory_bytes(plan.crowd.bits + 1, block) <= directory_limit)) {
            plan.block_size = block;
            return plan;
        }
    }
    plan.fits = false;
    plan.block_size = default_block;
    return plan;
}

}  // namespace mapdb
