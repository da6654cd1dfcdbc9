// SPDX-License-Identifier: ISC
#include "bucket_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace mapdb {

namespace {

constexpr unsigned hash_bits = 31;

// A bucket is a header of this many bytes and one entry of 24 bytes for
// each key it holds, the first of them inside the header (checked against
// the library by the tests).
constexpr std::size_t bucket_header_bytes = 136;
constexpr std::size_t bucket_entry_bytes = 24;

// The bounds of a build against an ordinary map's, in time and in room;
// and bounds within them that leave room for the estimate's own error,
// which the smallest block is taken within, if any.
constexpr double most_time = 1.5;
constexpr double most_room = 1.2;
constexpr double easy_time = 1.25;
constexpr double easy_room = 1.1;
// A build that takes no longer than an ordinary one and this much more is
// cheap, whatever the ratio: in a small map a crowd of one hash, each of
// whose stores reads the others back, soon doubles a short build.
constexpr double cheap_ns = 10e6;
// Likewise a map no more than this many bytes larger, in which a few larger
// buckets may double the size of a small map.
constexpr double cheap_bytes = 512 * 1024;

// What a build costs, as the library's stores here spend it, in
// nanoseconds: each key's store; each key's part of filling and splitting
// its bucket, which grows as the square of the keys a bucket holds; each
// byte of directory written at a split; each key read back among those of
// one hash; and the work of a program before its stores (starting,
// reading, sorting, flushing the map), counted low so as not to excuse a
// costly map.
constexpr double fixed_ns = 1e6;
constexpr double store_ns = 500;
constexpr double store_ns_per_bucket_slot_squared = 1.0 / 8000;
constexpr double directory_byte_ns = 0.3;
constexpr double same_hash_read_ns = 50;
constexpr double before_stores_ns = 100;

// The depth a new map's directory starts at: one block of 8-byte entries.
unsigned first_depth(std::size_t block) { return static_cast<unsigned>(std::bit_width(block / 8) - 1); }

// Where the keys with the given bits set after the first `bits` start, in
// h[lo, hi), all of which share those first bits.
std::size_t split_point(std::span<const std::uint32_t> h, std::size_t lo, std::size_t hi, unsigned bits)
{
    const std::uint32_t bit = std::uint32_t{1} << (hash_bits - 1 - bits);
    return static_cast<std::size_t>(
        std::partition_point(h.begin() + static_cast<std::ptrdiff_t>(lo), h.begin() + static_cast<std::ptrdiff_t>(hi),
                             [&](std::uint32_t x) { return (x & bit) == 0; }) -
        h.begin());
}

// The buckets gdbm ends with. A bucket splits when a key comes to it full,
// and again while the key's half is still full, so a bucket of some bits
// is split at last exactly when more keys than it holds share those bits,
// whatever the order of the stores. In ascending order of hash, the split
// comes at the store of the first key past a full bucket's worth of them.
struct split_tree {
    std::size_t capacity = 0;
    std::size_t buckets = 0;
    unsigned deepest = 0;  // bits of the deepest bucket
    bool holds = true;
    std::vector<std::pair<std::size_t, unsigned>> splits;  // at which store, to how many bits
};

void grow(std::span<const std::uint32_t> h, std::size_t lo, std::size_t hi, unsigned bits, split_tree& t)
{
    if (hi - lo <= t.capacity) {
        ++t.buckets;
        t.deepest = std::max(t.deepest, bits);
        return;
    }
    if (bits == hash_bits) {
        t.holds = false;
        return;
    }
    t.splits.emplace_back(lo + t.capacity, bits + 1);
    const std::size_t mid = split_point(h, lo, hi, bits);
    grow(h, lo, mid, bits + 1, t);
    grow(h, mid, hi, bits + 1, t);
}

// The bytes of directory written over the build: the whole directory at
// each store that splits, as deep as the splits so far have made it.
double directory_written(std::vector<std::pair<std::size_t, unsigned>>& splits, unsigned depth)
{
    std::sort(splits.begin(), splits.end());
    double bytes = 0;
    for (std::size_t i = 0; i < splits.size(); ++i) {
        depth = std::max(depth, splits[i].second);
        if (i + 1 == splits.size() || splits[i + 1].first != splits[i].first)
            bytes += 8.0 * static_cast<double>(std::uint64_t{1} << depth);
    }
    return bytes;
}

// The keys read back over the build among those of one hash: each store
// reads those of its hash already in.
double same_hash_reads(std::span<const std::uint32_t> h)
{
    double reads = 0;
    for (std::size_t i = 0; i < h.size();) {
        std::size_t end = i + 1;
        while (end < h.size() && h[end] == h[i])
            ++end;
        const auto n = static_cast<double>(end - i);
        reads += n * (n - 1) / 2;
        i = end;
    }
    return reads;
}

// The hashes of as many ordinary keys: the library's hash spreads keys
// that differ a little, as real ones do, more evenly than chance would.
std::vector<std::uint32_t> ordinary_hashes(std::size_t n)
{
    std::vector<std::uint32_t> h(n);
    for (std::size_t i = 0; i < n; ++i)
        h[i] = static_cast<std::uint32_t>((std::uint64_t{i} << hash_bits) / n);
    return h;
}

// The keys of h[lo, hi), all of which share their first `bits` bits, less
// the ordinary share of those bits: what a crowd adds there.
double excess(std::span<const std::uint32_t> h, std::size_t lo, std::size_t hi, unsigned bits)
{
    return static_cast<double>(hi - lo) - static_cast<double>(h.size()) / static_cast<double>(std::uint64_t{1} << bits);
}

// The crowds among the keys of h[lo, hi), which share their first bits: the
// most bits shared by more keys than the smallest bucket holds, most of them
// beyond the ordinary share, whose excess neither half keeps whole (then
// the crowd is that half's). A crowd made of smaller ones that share bits is
// named whole, once.
void find_crowds(std::span<const std::uint32_t> h, std::size_t lo, std::size_t hi, unsigned bits,
                 std::vector<hash_crowd>& crowds)
{
    const std::size_t keys = hi - lo, most = bucket_capacity(block_sizes[0]);
    if (keys <= most)
        return;
    const double added = excess(h, lo, hi, bits);
    const std::size_t mid = bits < hash_bits ? split_point(h, lo, hi, bits) : hi;
    if (added > static_cast<double>(most) && 2 * added >= static_cast<double>(keys)) {
        // What the ordinary keys among a crowd's may add or take by chance.
        const double whole = added - std::sqrt(static_cast<double>(keys));
        if (bits == hash_bits ||
            (excess(h, lo, mid, bits + 1) < whole && excess(h, mid, hi, bits + 1) < whole)) {
            crowds.push_back({keys, bits, h[lo]});
            return;
        }
    }
    if (bits < hash_bits) {
        find_crowds(h, lo, mid, bits + 1, crowds);
        find_crowds(h, mid, hi, bits + 1, crowds);
    }
}

}  // namespace

std::size_t bucket_capacity(std::size_t block_size)
{
    return block_size < bucket_header_bytes ? 0 : (block_size - bucket_header_bytes) / bucket_entry_bytes + 1;
}

map_estimate estimate_map(std::span<const std::uint32_t> sorted_hashes, std::size_t block_size,
                          std::size_t data_bytes)
{
    split_tree t;
    t.capacity = bucket_capacity(block_size);
    grow(sorted_hashes, 0, sorted_hashes.size(), 0, t);
    map_estimate e;
    e.holds = t.holds;
    if (!t.holds)
        return e;
    e.depth = std::max(first_depth(block_size), t.deepest);
    e.buckets = t.buckets;
    const auto keys = static_cast<double>(sorted_hashes.size());
    const double directory = 8.0 * static_cast<double>(std::uint64_t{1} << e.depth);
    // Each time the directory doubles, the old one is let go, and at each
    // split the bucket split: they add up to about as much again as the
    // directory and a block a split, which later stores hardly fill.
    const auto splits = static_cast<double>(t.splits.size());
    e.bytes = (static_cast<double>(t.buckets) + splits + 2) * static_cast<double>(block_size) + 2 * directory +
              static_cast<double>(data_bytes);
    e.build_ns = fixed_ns + keys * (before_stores_ns + store_ns +
                                     store_ns_per_bucket_slot_squared * static_cast<double>(t.capacity * t.capacity)) +
                 directory_byte_ns * directory_written(t.splits, first_depth(block_size)) +
                 same_hash_read_ns * same_hash_reads(sorted_hashes);
    return e;
}

bucket_plan plan_buckets(std::span<const std::uint32_t> sorted_hashes, std::size_t data_bytes)
{
    const map_estimate ordinary = estimate_map(ordinary_hashes(sorted_hashes.size()), block_sizes[0], data_bytes);
    // How far past an ordinary build's bounds: at most 1 within them.
    auto over = [&](const map_estimate& e, double time, double room) {
        const double most_ns = std::max(time * ordinary.build_ns, ordinary.build_ns + cheap_ns);
        const double most_bytes = std::max(room * ordinary.bytes, ordinary.bytes + cheap_bytes);
        return e.holds ? std::max(e.build_ns / most_ns, e.bytes / most_bytes) : 2.0;
    };
    bucket_plan plan;
    double nearest = 2;
    for (const std::size_t block : block_sizes) {
        const map_estimate e = estimate_map(sorted_hashes, block, data_bytes);
        if (over(e, easy_time, easy_room) <= 1) {
            plan.block_size = block;
            plan.depth = e.depth;
            return plan;
        }
        if (const double o = over(e, most_time, most_room); o <= 1 && o < nearest) {
            nearest = o;
            plan.block_size = block;
            plan.depth = e.depth;
        }
    }
    if (nearest <= 1)
        return plan;
    plan.fits = false;
    plan.block_size = block_sizes[0];
    find_crowds(sorted_hashes, 0, sorted_hashes.size(), 0, plan.crowds);
    if (plan.crowds.empty())
        plan.crowds.push_back({sorted_hashes.size(), 0, sorted_hashes.empty() ? 0 : sorted_hashes[0]});
    return plan;
}

std::string refusal_reason(const hash_crowd& crowd, std::string_view keys, const std::vector<std::string_view>& members)
{
    const std::string shares =
        crowd.bits == hash_bits ? "one hash" : "the first " + std::to_string(crowd.bits) + " bits of their hash";
    std::string reason = std::to_string(crowd.keys) + " " + std::string(keys) + " share " + shares +
                         ", more than a map holds at the cost of an ordinary one; they are:";
    for (const std::string_view m : members) {
        reason += "\n  ";
        reason += m;
    }
    return reason;
}

}  // namespace mapdb
