// SPDX-License-Identifier: ISC
// An open-addressing index of ids by a 32-bit hash, linear probing. The slot
// keeps the hash, so most mismatches look at no key and growing hashes
// nothing. The top bits choose one of 64 shards, each growing by half on its
// own: a growth holds a shard twice, never the whole index.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "mapped_array.h"

namespace tollern {

class id_index {
public:
    // Room for about slots ids before the first growth. A shard grows when
    // fill eighths of it are used: 6, or 7 for an index whose room bounds the
    // run's memory, at some more probes a lookup.
    explicit id_index(std::size_t slots = 0, unsigned fill = 6) : fill_(fill)
    {
        for (shard& s : shards_)
            mapped_array<slot>(std::max<std::size_t>(slots / shard_count, 16)).swap(s.slots);
    }

    // The id whose hash is tag and for which same(id) holds; else new_id is
    // added under tag. The bool tells whether it was added.
    template <typename Same>
    std::pair<std::uint32_t, bool> find_or_add(std::uint32_t tag, Same same, std::uint32_t new_id)
    {
        shard& sh = shard_of(tag);
        if ((sh.used + 1) * 8 > sh.slots.size() * fill_)
            grow(sh);
        const std::size_t n = sh.slots.size();
        for (std::size_t i = home(tag, n);; i = i + 1 == n ? 0 : i + 1) {
            const slot s = sh.slots[i];
            if (s.id_plus_1 == 0) {
                sh.slots[i] = {tag, new_id + 1};
                ++sh.used;
                return {new_id, true};
            }
            if (s.tag == tag && same(s.id_plus_1 - 1))
                return {s.id_plus_1 - 1, false};
        }
    }
    void prefetch(std::uint32_t tag) const
    {
        const shard& sh = shard_of(tag);
        __builtin_prefetch(&sh.slots[home(tag, sh.slots.size())]);
    }
    // One more than the id in tag's home slot if that holds tag, else 0: a
    // guess to prefetch by, chosen without a branch to mispredict.
    std::uint32_t peek(std::uint32_t tag) const
    {
        const shard& sh = shard_of(tag);
        const slot s = sh.slots[home(tag, sh.slots.size())];
        return s.tag == tag ? s.id_plus_1 : 0;
    }
    // Room for about ids ids in all: one move of each shard, not many.
    void reserve(std::size_t ids)
    {
        for (shard& sh : shards_)
            while (sh.slots.size() * fill_ < ids / shard_count * 8)
                grow(sh, ids / shard_count * 8 / fill_ + 1);
    }
    // Gives the slots back; the index is not used again.
    void release()
    {
        for (shard& s : shards_)
            s.slots.release();
    }

private:
    static constexpr int shard_bits = 6;
    static constexpr std::size_t shard_count = std::size_t{1} << shard_bits;
    struct slot {
        std::uint32_t tag;
        std::uint32_t id_plus_1;  // 0: empty
    };
    struct shard {
        mapped_array<slot> slots;  // zero bytes: empty
        std::size_t used = 0;
    };
    shard& shard_of(std::uint32_t tag) { return shards_[tag >> (32 - shard_bits)]; }
    const shard& shard_of(std::uint32_t tag) const { return shards_[tag >> (32 - shard_bits)]; }
    // The bits below the shard's, spread over its size without a division.
    static std::size_t home(std::uint32_t tag, std::size_t n)
    {
        return (std::uint64_t{static_cast<std::uint32_t>(tag << shard_bits)} * n) >> 32;
    }
    static void grow(shard& sh, std::size_t at_least = 0)
    {
        mapped_array<slot> bigger(std::max(at_least, sh.slots.size() + sh.slots.size() / 2));
        const std::size_t n = bigger.size();
        for (std::size_t j = 0; j < sh.slots.size(); ++j) {
            const slot s = sh.slots[j];
            if (s.id_plus_1 == 0)
                continue;
            std::size_t i = home(s.tag, n);
            while (bigger[i].id_plus_1 != 0)
                i = i + 1 == n ? 0 : i + 1;
            bigger[i] = s;
        }
        sh.slots.swap(bigger);
    }

    unsigned fill_;
    std::array<shard, shard_count> shards_;
};

}  // namespace tollern
