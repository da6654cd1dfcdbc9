// SPDX-License-Identifier: ISC
#include "alias_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "hash_sort.h"

namespace ravenet {

namespace {

constexpr std::size_t block_size = std::size_t{1} << 20;

// Any spread will do: a crafted run of equal hashes only makes the sorted
// index fall back to comparing bytes, never to a slower order of search.
std::uint64_t mix(std::uint64_t h, std::string_view bytes)
{
    for (const unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3u;
    return h;
}

constexpr std::uint64_t mix_start = 0xcbf29ce484222325u;

std::uint32_t finish(std::uint64_t h)
{
    h ^= h >> 32;
    return static_cast<std::uint32_t>((h * 0x9e3779b97f4a7c15u) >> 32);
}

std::uint32_t key_hash(std::string_view key) { return finish(mix(mix_start, key)); }

// The hash of the name followed by its NUL.
std::uint32_t name_hash(std::string_view name) { return finish(mix(mix(mix_start, name), {"", 1})); }

// Orders a key against a name followed by its NUL, as the keys are ordered
// among themselves (byte by byte, unsigned).
int compare_key_to_name(std::string_view key, std::string_view name)
{
    if (const int c = key.substr(0, name.size()).compare(name.substr(0, key.size())); c != 0)
        return c;
    if (key.size() <= name.size())
        return -1;  // a proper beginning of the name and its NUL
    if (key[name.size()] != '\0')
        return 1;
    return key.size() == name.size() + 1 ? 0 : 1;
}

}  // namespace

std::uint32_t alias_table::hash_of(std::string_view stored_key) { return key_hash(stored_key); }

char* alias_table::room(std::size_t size)
{
    if (size > block_size / 4)
        return blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(size)).get();
    if (size > free_size_) {
        free_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(block_size)).get();
        free_size_ = block_size;
    }
    char* at = free_;
    free_ += size;
    free_size_ -= size;
    return at;
}

bool alias_table::read(mapdb::ndbm_map& lookup, mapdb::ndbm_map& walk)
{
    lookup.begin_pass();
    walk.begin_pass();
    for (auto key = walk.first_key(); key; key = walk.next_key()) {
        if (aliases_.size() == UINT32_MAX)
            throw std::bad_alloc();
        const auto value = lookup.fetch(*key);
        // The first error is the one worth telling: after it, gdbm only
        // says that the map needs recovery.
        if (!value && lookup.failed())
            break;
        const std::size_t value_size = value ? value->size() : 0;
        char* at = room(key->size() + 1 + value_size + 1);
        std::memcpy(at, key->data(), key->size());
        at[key->size()] = '\0';
        if (value) {
            std::memcpy(at + key->size() + 1, value->data(), value_size);
            at[key->size() + 1 + value_size] = '\0';
        }
        index_.push_back({key_hash(*key), static_cast<std::uint32_t>(aliases_.size())});
        aliases_.push_back({at, static_cast<std::uint32_t>(key->size()),
                            value ? static_cast<std::uint32_t>(value_size) : no_value});
    }
    sort_index();
    return !walk.failed() && !lookup.failed();
}

void alias_table::sort_index()
{
    top_bits_ = group_bits_for(aliases_.size(), 32);
    starts_ = sort_by_hash(
        index_, 32, top_bits_, [](const index_entry& e) { return e.hash; },
        [this](const index_entry& a, const index_entry& b) {
            return a.hash != b.hash ? a.hash < b.hash : key_of(a.slot) < key_of(b.slot);
        });
}

std::size_t alias_table::group(std::uint32_t hash) const { return hash_group(hash, 32, top_bits_); }

std::string_view alias_table::key_of(std::uint32_t slot) const
{
    return {aliases_[slot].at, aliases_[slot].key_size};
}

alias_table::alias alias_table::operator[](std::size_t i) const
{
    const slot& s = aliases_[i];
    if (s.value_size == no_value)
        return {{s.at, s.key_size}, std::nullopt};
    return {{s.at, s.key_size}, std::string_view(s.at + s.key_size + 1, s.value_size)};
}

std::uint32_t alias_table::search(const name_query& q) const
{
    const std::size_t g = group(q.hash);
    const auto first = index_.begin() + starts_[g], last = index_.begin() + starts_[g + 1];
    const auto it = std::lower_bound(first, last, q, [this](const index_entry& e, const name_query& q) {
        return e.hash != q.hash ? e.hash < q.hash : compare_key_to_name(key_of(e.slot), q.name) < 0;
    });
    if (it == last || it->hash != q.hash || compare_key_to_name(key_of(it->slot), q.name) != 0)
        return not_found;
    return it->slot;
}

void alias_table::find_names(std::vector<name_query>& queries) const
{
    if (index_.empty())
        return;
    for (name_query& q : queries)
        q.hash = name_hash(q.name);
    // The group's start is asked for two steps ahead, the group itself one
    // step ahead: by the time a search begins, both are in the cache.
    constexpr std::size_t step = 8;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (i + 2 * step < queries.size())
            __builtin_prefetch(&starts_[group(queries[i + 2 * step].hash)]);
        if (i + step < queries.size())
            __builtin_prefetch(index_.data() + starts_[group(queries[i + step].hash)]);
        queries[i].found = search(queries[i]);
    }
}

}  // namespace ravenet
