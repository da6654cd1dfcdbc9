// SPDX-License-Identifier: ISC
// The shape of a new map, chosen from all its keys before the first store.
//
// gdbm puts keys in buckets by the leading bits of their hash and splits a
// full bucket by one more bit, doubling its directory (8 bytes for each
// value of the deepest bucket's bits) when needed; at every split it writes
// the whole directory out again, and every reader reads it whole at each
// open. Keys that share a whole hash can never be split apart: more of them
// than a bucket holds cannot be stored at all. Keys that share many leading
// bits make the directory 2^bits entries deep, and so a build costs (splits)
// x (directory), which grows as the square of the map. The hash is public
// and simple, so both can be crafted, by whoever adds an alias.
//
// The defence is the block size of a new map. Larger buckets hold a crowd
// whole and keep the directory shallow; past a point they cost every
// lookup. When no block size up to that point keeps the directory near the
// depth an ordinary map of the size reaches, the map is refused before
// anything is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mapdb {

// The most keys whose hashes agree in their leading bits.
struct hash_crowd {
    std::size_t keys = 0;    // how many
    unsigned bits = 0;       // how many leading bits of the 31 they share (31: the whole hash)
    std::uint32_t hash = 0;  // the hash of one of them
};

struct bucket_plan {
    bool fits = true;            // false when refused: crowd says why
    std::size_t block_size = 0;  // the one to create the map with
    unsigned depth = 0;          // the directory's depth once all keys are in
    hash_crowd crowd;            // when refused: the keys that would not fit
};

// The smallest and the largest block sizes a map is given. Every lookup
// reads a whole bucket, and gdbm looks through every key of one hash to find
// one, reading each back: larger buckets serve neither.
inline constexpr std::size_t smallest_block_size = 4096;
inline constexpr std::size_t largest_block_size = 16384;

// The most keys of one whole hash a map holds, whatever its block size: a
// store or a lookup among n of them costs n reads of a key, and a map made
// of nothing but crowds of 336 takes several times the time per byte of an
// ordinary one; of twice as many, past ten times.
inline constexpr std::size_t most_keys_of_one_hash = 336;

// How many keys a bucket of block_size bytes holds.
std::size_t bucket_capacity(std::size_t block_size);

// sorted_hashes: the library's hashes of the distinct keys to be stored, in
// ascending order (equal hashes repeated). The smallest block size whose
// directory stays within two levels of the depth that as many keys spread
// at random reach in it; a refusal when none up to the largest does. Maps
// of ordinary keys, however many, keep the smallest: larger buckets build
// a large map faster, but cost its readers as much or more.
bucket_plan plan_buckets(std::span<const std::uint32_t> sorted_hashes);

// Whether a hash is among those of the crowd.
inline bool in_crowd(std::uint32_t hash, const hash_crowd& crowd)
{
    return crowd.bits == 0 || (hash >> (31 - crowd.bits)) == (crowd.hash >> (31 - crowd.bits));
}

// Why a plan refused its keys, for the message: "N KEYS share the first B
// bits of their hash (or: one hash), more than a map can hold; among them
// EXAMPLE". keys names what they are ("addresses", "alias names"), example
// is one of them.
std::string refusal_reason(const hash_crowd& crowd, std::string_view keys, std::string_view example);

}  // namespace mapdb
