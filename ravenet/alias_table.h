// SPDX-License-Identifier: ISC
// The alias map read whole into memory in one walk, so that the reverse pass
// finds an alias by name without going back to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db.h"

namespace ravenet {

class alias_table {
public:
    struct alias {
        std::string_view key;                   // the stored key bytes
        std::optional<std::string_view> value;  // the stored value; none when it could not be fetched
    };

    // Walks every key with walk and fetches its value through lookup, in
    // one pass over each. False when the library reported an error on
    // either: the table then holds what was read before it.
    bool read(mapdb::ndbm_map& lookup, mapdb::ndbm_map& walk);

    std::size_t size() const { return aliases_.size(); }
    // The i-th alias in the walk's order. Any text of it read up to its
    // first NUL is followed by a NUL in memory, even when the stored bytes
    // hold none.
    alias operator[](std::size_t i) const;

    static constexpr std::uint32_t not_found = UINT32_MAX;
    // A search for the alias stored under a name and its NUL (the form
    // aliases are stored in).
    struct name_query {
        std::string_view name;
        std::uint32_t hash = 0;
        std::uint32_t found = not_found;  // the alias's place in the walk
    };
    // Answers every query. Done as a batch, so that each search is started
    // well before its answer is needed.
    void find_names(std::vector<name_query>& queries) const;

    // The hash the index is sorted by, of a key's stored bytes; a name is
    // looked up by the hash of the name and its NUL. Public so that keys of
    // equal hash can be made to show that they are told apart by their bytes.
    static std::uint32_t hash_of(std::string_view stored_key);

private:
    // Key and value lie one after the other in a block, each followed by an
    // extra NUL.
    struct slot {
        const char* at;
        std::uint32_t key_size;
        std::uint32_t value_size;  // no_value when the fetch found nothing
    };
    static constexpr std::uint32_t no_value = UINT32_MAX;

    // The name index: sorted by hash, then by the key bytes. Sorting bounds
    // the worst case by construction, whatever keys an input holds.
    struct index_entry {
        std::uint32_t hash;
        std::uint32_t slot;
    };

    char* room(std::size_t size);
    void sort_index();
    std::string_view key_of(std::uint32_t slot) const;
    std::size_t group(std::uint32_t hash) const;
    std::uint32_t search(const name_query& q) const;

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t free_size_ = 0;
    std::vector<slot> aliases_;
    std::vector<index_entry> index_;
    // Where each value of the hash's top bits begins in index_: about one
    // entry for each, so that a search starts among a few.
    std::vector<std::uint32_t> starts_;
    unsigned top_bits_ = 0;
};

}  // namespace ravenet
