// SPDX-License-Identifier: ISC
#include "bucket_plan.h"

#include <algorithm>
#include <bit>

namespace mapdb {

namespace {

constexpr unsigned hash_bits = 31;

// A bucket is a header of this many bytes and one entry of 24 bytes for
// each key it holds, the first of them inside the header (checked against
// the library by the tests).
constexpr std::size_t bucket_header_bytes = 136;
constexpr std::size_t bucket_entry_bytes = 24;

// How many levels deeper than an ordinary map's a directory may go. Keys
// spread at random reach one level past the average now and then, two
// next to never; a directory four times the size is written at each of
// about as many splits, which in a map of 200,000 aliases is still a
// small part of the work of the stores.
constexpr unsigned depth_slack = 2;

// How many leading bits of their 31 two hashes share.
unsigned shared_bits(std::uint32_t a, std::uint32_t b)
{
    const std::uint32_t diff = a ^ b;
    return diff == 0 ? hash_bits : static_cast<unsigned>(std::countl_zero(diff)) - (32 - hash_bits);
}

// All the keys that share the first bits of one's hash.
hash_crowd crowd_around(std::span<const std::uint32_t> h, std::size_t at, unsigned bits)
{
    hash_crowd crowd{0, bits, h[at]};
    const auto first = std::find_if(h.begin(), h.end(), [&](std::uint32_t x) { return in_crowd(x, crowd); });
    const auto last = std::find_if(first, h.end(), [&](std::uint32_t x) { return !in_crowd(x, crowd); });
    crowd.keys = static_cast<std::size_t>(last - first);
    return crowd;
}

// The keys that share the most leading bits among any capacity + 1 of them:
// those that no bucket of that capacity holds, so that the directory must
// go one bit deeper than they share. None when all fit in one bucket.
hash_crowd worst_crowd(std::span<const std::uint32_t> h, std::size_t capacity)
{
    if (h.size() <= capacity)
        return {};
    unsigned bits = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i + capacity < h.size(); ++i)
        if (const unsigned b = shared_bits(h[i], h[i + capacity]); b > bits) {
            bits = b;
            at = i;
        }
    return crowd_around(h, at, bits);
}

// The longest run of one whole hash.
hash_crowd longest_run(std::span<const std::uint32_t> h)
{
    std::size_t best = 0, best_at = 0;
    for (std::size_t i = 0; i < h.size();) {
        std::size_t end = i + 1;
        while (end < h.size() && h[end] == h[i])
            ++end;
        if (end - i > best) {
            best = end - i;
            best_at = i;
        }
        i = end;
    }
    return h.empty() ? hash_crowd{} : hash_crowd{best, hash_bits, h[best_at]};
}

// The depth a new map's directory starts at: one block of 8-byte entries.
unsigned first_depth(std::size_t block) { return static_cast<unsigned>(std::bit_width(block / 8) - 1); }

// The depth keys with hashes spread at random reach: the bits that make
// buckets of at most capacity keys, on average.
unsigned ordinary_depth(std::size_t keys, std::size_t capacity)
{
    unsigned depth = 0;
    while ((keys >> depth) > capacity)
        ++depth;
    return depth;
}

}  // namespace

std::size_t bucket_capacity(std::size_t block_size)
{
    return block_size < bucket_header_bytes ? 0 : (block_size - bucket_header_bytes) / bucket_entry_bytes + 1;
}

bucket_plan plan_buckets(std::span<const std::uint32_t> sorted_hashes)
{
    const std::span<const std::uint32_t> h = sorted_hashes;
    bucket_plan plan;
    plan.block_size = smallest_block_size;
    if (const hash_crowd run = longest_run(h); run.keys > most_keys_of_one_hash) {
        plan.fits = false;
        plan.crowd = run;
        return plan;
    }
    for (std::size_t block = smallest_block_size; block <= largest_block_size; block *= 2) {
        const std::size_t capacity = bucket_capacity(block);
        const hash_crowd crowd = worst_crowd(h, capacity);
        if (crowd.bits == hash_bits)
            continue;  // a whole hash this bucket cannot hold
        const unsigned depth = std::max(first_depth(block), crowd.keys == 0 ? 0 : crowd.bits + 1);
        // Deeper than an ordinary map's by more than chance makes it: made
        // so, and a larger bucket may hold the crowd that does it.
        if (depth > std::max(first_depth(block), ordinary_depth(h.size(), capacity) + depth_slack))
            continue;
        plan.block_size = block;
        plan.depth = depth;
        return plan;
    }
    plan.fits = false;
    plan.crowd = worst_crowd(h, bucket_capacity(largest_block_size));
    return plan;
}

std::string refusal_reason(const hash_crowd& crowd, std::string_view keys, std::string_view example)
{
    const std::string shares =
        crowd.bits == hash_bits ? "one hash" : "the first " + std::to_string(crowd.bits) + " bits of their hash";
    return std::to_string(crowd.keys) + " " + std::string(keys) + " share " + shares +
           ", more than a map can hold; among them " + std::string(example);
}

}  // namespace mapdb
