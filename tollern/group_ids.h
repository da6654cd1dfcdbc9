// SPDX-License-Identifier: ISC
// The group ids of a run, numbered from 0 in order of first sight: the
// tables keep numbers, the listing writes the ids. One index for every
// table, so that an id is looked up once per line, not once per table.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "id_index.h"
#include "mapped_array.h"
#include "siphash.h"

namespace tollern {

class group_ids {
public:
    // input_bytes, when known, sizes the index, until expect() says better.
    group_ids(sip_key key, std::size_t input_bytes) : hash_(key), index_(input_bytes == 0 ? 1u << 12 : input_bytes / 1024) {}

    // A gid with the hash the index files it under: the key decides it.
    struct hashed {
        std::int64_t gid;
        std::uint32_t hash;
    };
    hashed hash(std::int64_t gid) const { return {gid, static_cast<std::uint32_t>(hash_(static_cast<std::uint64_t>(gid)))}; }

    // The number of a gid, the next one if it is new, and whether it was.
    std::pair<std::uint32_t, bool> number(hashed h)
    {
        if (values_.size() >= UINT32_MAX - 1)
            throw std::bad_alloc();  // beyond what an index entry can name
        const auto numbered = index_.find_or_add(
            h.hash, [&](std::uint32_t other) { return values_[other] == h.gid; },
            static_cast<std::uint32_t>(values_.size()));
        if (numbered.second) {
            values_.push_back(h.gid);
            short_texts_.push_back({});  // written out by the listing's threads
        }
        return numbered;
    }
    void prefetch(hashed h) const { index_.prefetch(h.hash); }

    // How many ids there are so far; room for about n in all.
    std::size_t size() const { return values_.size(); }
    void expect(std::size_t n) { index_.reserve(n); }

    // Every id is numbered: lets go of the index.
    void done_numbering() { index_.release(); }
    // Writes out the short ids of the i-th of n equal stretches of them.
    void write_short_ids(unsigned i, unsigned n)
    {
        for (std::size_t number = values_.size() * i / n; number < values_.size() * (i + 1) / n; ++number) {
            short_text& t = short_texts_[number];
            const auto [end, error] = std::to_chars(t.digits, t.digits + sizeof t.digits, values_[number]);
            t.size = error == std::errc() ? static_cast<char>(end - t.digits) : 0;
        }
    }

    // Writes the id of a number at to (room for 20 chars), once the short
    // ids are written out; returns its end.
    char* write(std::uint32_t number, char* to) const
    {
        const short_text& t = short_texts_[number];
        if (t.size == 0)
            return std::to_chars(to, to + 20, values_[number]).ptr;
        return static_cast<char*>(std::memcpy(to, &t, sizeof t)) + t.size;
    }
    void prefetch_value(std::uint32_t number) const { __builtin_prefetch(&short_texts_[number]); }

private:
    table_hash hash_;
    id_index index_;
    mapped_array<std::int64_t> values_;
    // Ids of up to 7 chars written out, for the listing to copy; size 0: longer.
    struct short_text {
        char digits[7];
        char size;
    };
    mapped_array<short_text> short_texts_;
};

}  // namespace tollern
