// SPDX-License-Identifier: ISC
#include "reverse_entries.h"

#include <algorithm>
#include <new>

#include "hash_sort.h"

namespace ravenet {

void reverse_entries::add(std::string_view key, std::string_view value, std::uint32_t hash)
{
    if (entries_.size() == UINT32_MAX)
        throw std::bad_alloc();
    entries_.push_back({key.data(), value.data(), static_cast<std::uint32_t>(key.size()),
                        static_cast<std::uint32_t>(value.size()), hash,
                        static_cast<std::uint32_t>(entries_.size())});
}

void reverse_entries::sort_by_bucket()
{
    // The library's hash has 31 bits. Ties of the hash are settled by the
    // bytes, then by the order of coming, so the later of two stores under
    // one address still comes last.
    sort_by_hash(
        entries_, 31, group_bits_for(entries_.size(), 31), [](const entry& e) { return e.hash; },
        [](const entry& a, const entry& b) {
            if (a.hash != b.hash)
                return a.hash < b.hash;
            if (const int c = key_of(a).compare(key_of(b)); c != 0)
                return c < 0;
            return a.seq < b.seq;
        });
}

bool reverse_entries::store(mapdb::ndbm_map& out, std::string& refusal)
{
    sort_by_bucket();
    std::vector<std::uint32_t> hashes(entries_.size());
    std::size_t data_bytes = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        hashes[i] = entries_[i].hash;
        data_bytes += entries_[i].key_size + entries_[i].value_size;
    }
    const mapdb::new_keys keys{hashes, [&](std::size_t i) { return key_of(entries_[i]); }, data_bytes, "addresses"};
    if (out.shape_for(keys, refusal) != mapdb::shape_result::ready)
        return false;
    hashes = {};
    constexpr std::size_t ahead = 4;  // the texts lie scattered: ask for them early
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i + ahead < entries_.size()) {
            __builtin_prefetch(entries_[i + ahead].key);
            __builtin_prefetch(entries_[i + ahead].value);
        }
        const entry& e = entries_[i];
        // A key added twice sorts into one run, the later last: only that one is stored.
        if (i + 1 < entries_.size() && entries_[i + 1].hash == e.hash && key_of(entries_[i + 1]) == key_of(e))
            continue;
        if (!out.store(key_of(e), {e.value, e.value_size}))
            return false;
    }
    return true;
}

}  // namespace ravenet
