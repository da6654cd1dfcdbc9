// SPDX-License-Identifier: ISC
// The shape of a new map, chosen from all its keys before the first store.
// The map layer's own: callers ask for a shaped map through
// ndbm_map::shape_for and never see it.
//
// gdbm puts keys in buckets by the leading bits of their hash and splits a
// full bucket by one more bit, doubling its directory (8 bytes for each
// value of the deepest bucket's bits) when needed; at every store that
// splits it writes the whole directory out again, and every reader reads it
// whole at each open. Keys that share a whole hash can never be split
// apart: more of them than a bucket holds cannot be stored at all, and a
// store or a lookup among n of them reads n keys back. Keys that share many
// leading bits make the directory 2^bits entries deep, and so the build
// costs (splits) x (directory). The hash is public and simple, so both can
// be crafted, by whoever adds an alias, and found by plain trial too.
//
// A crowd, here: the keys whose hashes share their first bits (all 31 of
// them, or fewer), more of them than a bucket holds.
//
// The defence is the block size. Larger buckets hold a crowd whole and keep
// the directory shallow, but each costs more to fill and to split. The plan
// works out, from the sorted hashes alone, the buckets and the directory
// that gdbm would end with at each block size, and from them the time and
// the size of the build, against those of an ordinary map of as many keys
// at the smallest block. It takes the smallest block that builds within a
// quarter as much time again and a tenth as much room again, leaving room
// for the estimate's error; else the one that comes nearest within half as
// much time again and a fifth as much room again; and refuses the keys when
// none does, naming the crowds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mapdb {

// The block sizes a map may be given, smallest first. Each costs a build
// more than the last, and a reader too: the first fetch from a bucket after
// an open copies it whole. Past 32 KiB a reader that opens the map for a
// few fetches takes up to twice the time.
inline constexpr std::size_t block_sizes[] = {4096, 8192, 16384, 32768};

// How many keys a bucket of block_size bytes holds.
std::size_t bucket_capacity(std::size_t block_size);

// What a build of keys with these hashes, in ascending order, into a new
// map of one block size comes to.
struct map_estimate {
    bool holds = false;       // false: more keys of one hash than a bucket holds
    unsigned depth = 0;       // the directory's, once all keys are in
    std::size_t buckets = 0;  // in use at the end
    double bytes = 0;         // the .pag's size
    double build_ns = 0;      // the whole build, the stores and the work before them
};

// sorted_hashes: the library's hashes of the distinct keys, ascending;
// data_bytes: the bytes of all their keys and values.
map_estimate estimate_map(std::span<const std::uint32_t> sorted_hashes, std::size_t block_size,
                          std::size_t data_bytes);

// The keys that share the first bits of their hashes.
struct hash_crowd {
    std::size_t keys = 0;    // how many
    unsigned bits = 0;       // how many leading bits of the 31 they share (31: the whole hash)
    std::uint32_t hash = 0;  // the hash of one of them
};

struct bucket_plan {
    bool fits = true;                // false when refused: crowds says why
    std::size_t block_size = 0;      // the one to create the map with
    unsigned depth = 0;              // the directory's depth once all keys are in
    std::vector<hash_crowd> crowds;  // when refused: the keys to take out, in order of hash
};

// The plan for the distinct keys of sorted_hashes (as for estimate_map).
// A map of ordinary keys, however many, keeps the smallest block. A refusal
// names every crowd of more keys than the smallest bucket holds.
bucket_plan plan_buckets(std::span<const std::uint32_t> sorted_hashes, std::size_t data_bytes);

// Whether a hash is among those of the crowd.
inline bool in_crowd(std::uint32_t hash, const hash_crowd& crowd)
{
    return crowd.bits == 0 || (hash >> (31 - crowd.bits)) == (crowd.hash >> (31 - crowd.bits));
}

// Why a plan refused its keys, for the message, one crowd: "N KEYS share
// the first B bits of their hash (or: one hash), more than a map holds at
// the cost of an ordinary one; they are:" and each member on a line of its
// own after two blanks. keys names what they are ("addresses", "alias
// names").
std::string refusal_reason(const hash_crowd& crowd, std::string_view keys, const std::vector<std::string_view>& members);

}  // namespace mapdb
