// SPDX-License-Identifier: ISC
// The entries of the reverse map, gathered during the walk and stored once
// it is over, in the order that suits the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"

namespace ravenet {

class reverse_entries {
public:
    void reserve(std::size_t n) { entries_.reserve(n); }
    // Key and value are the stored bytes (each with its NUL); they must
    // outlive the call to store. hash is mapdb::bucket_hash(key), worked out
    // by the caller, perhaps on another thread.
    void add(std::string_view key, std::string_view value, std::uint32_t hash);
    std::size_t size() const { return entries_.size(); }
    // Stores every entry in out, a map just created, once, in the order of
    // the library's buckets (the entries are reordered); for a key added
    // twice the later value is the one left. Before the first store, out is
    // shaped for all the keys; when the map layer refuses them, nothing is
    // stored and refusal says why. False when a store fails or when the keys
    // are refused.
    bool store(mapdb::ndbm_map& out, std::string& refusal);

private:
    struct entry {
        const char* key;
        const char* value;
        std::uint32_t key_size;
        std::uint32_t value_size;
        std::uint32_t hash;  // the library's, for the bucket order
        std::uint32_t seq;   // the order it came in
    };
    static std::string_view key_of(const entry& e) { return {e.key, e.key_size}; }
    void sort_by_bucket();
    std::vector<entry> entries_;
};

}  // namespace ravenet
