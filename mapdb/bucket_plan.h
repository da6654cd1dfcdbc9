// SPDX-License-Identifier: ISC
// How large a new map's buckets must be for the keys it will hold.
//
// gdbm puts keys in buckets by the leading bits of their hash and splits a
// full bucket by one more bit, doubling its directory when needed. Keys that
// share a whole hash can never be split apart: more of them than a bucket
// holds cannot be stored at all. Keys that share many leading bits make the
// directory, held whole in memory and in the file, grow to 2^bits entries.
// The hash is public and simple, so both can be crafted; the block size of
// a new map is the one defence, and it is chosen before the first store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace mapdb {

// The most keys whose hashes agree in their leading bits.
struct hash_crowd {
    std::size_t keys = 0;  // how many
    unsigned bits = 0;     // how many leading bits of the 31 they share (31: the whole hash)
    std::uint32_t hash = 0;  // the hash of one of them
};

struct bucket_plan {
    bool fits = true;  // false when no block size up to the largest serves: crowd says why
    std::size_t block_size = 0;  // the one to create the map with
    hash_crowd crowd;
};

// The largest block size a map is given. gdbm looks through every key of
// one hash to find one, reading each back, so a store or a lookup among n
// such keys costs n reads: with buckets of 8 KiB (336 keys), a map made of
// nothing but such crowds takes several times as long per byte as a typical
// one; with 16 KiB, past ten times.
inline constexpr std::size_t largest_block_size = 8192;

// sorted_hashes: the library's hashes of the distinct keys to be stored, in
// ascending order (equal hashes repeated). default_block and default_capacity:
// the block size and bucket capacity the library chose for the map.
// data_bytes: the size of the keys and values, against which the directory's
// size is weighed. The default block size when it serves (or when the
// library tells nothing of its buckets); otherwise the smallest double of it
// that does.
bucket_plan plan_buckets(std::span<const std::uint32_t> sorted_hashes, std::size_t default_block,
                         std::size_t default_capacity, std::size_t data_bytes);

// Whether a hash is among those of the crowd.
inline bool in_crowd(std::uint32_t hash, const hash_crowd& crowd)
{
    return crowd.bits == 0 || (hash >> (31 - crowd.bits)) == (crowd.hash >> (31 - crowd.bits));
}

// What the keys of the crowd share, for a message: "one hash" or "the first
// N bits of their hash".
inline std::string what_crowd_shares(unsigned bits)
{
    return bits == 31 ? "one hash" : "the first " + std::to_string(bits) + " bits of their hash";
}

}  // namespace mapdb
