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

void reverse_entries::sort_by_bucket(std::vector<entry>& entries)
{
    // The library's hash has 31 bits. Ties of the hash are settled by the
    // bytes, then by the order of coming, so the later of two stores under
    // one address still comes last.
    sort_by_hash(
        entries, 31, group_bits_for(entries.size(), 31), [](const entry& e) { return e.hash; },
        [](const entry& a, const entry& b) {
            if (a.hash != b.hash)
                return a.hash < b.hash;
            if (const int c = key_of(a).compare(key_of(b)); c != 0)
                return c < 0;
            return a.seq < b.seq;
        });
}

bool reverse_entries::prepare(const std::vector<entry>& sorted, mapdb::ndbm_map& out, mapdb::store_order order,
                              std::string& refusal)
{
    std::vector<std::uint32_t> hashes;
    hashes.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const entry& e = sorted[i];
        if (i + 1 < sorted.size() && sorted[i + 1].hash == e.hash && key_of(sorted[i + 1]) == key_of(e))
            continue;  // the same key again: one key in the map
        hashes.push_back(e.hash);
    }
    const mapdb::bucket_plan plan = mapdb::plan_buckets(hashes);
    if (!plan.fits) {
        const auto in_crowd = [&](const entry& e) { return mapdb::in_crowd(e.hash, plan.crowd); };
        const entry& one = *std::find_if(sorted.begin(), sorted.end(), in_crowd);
        refusal = mapdb::refusal_reason(plan.crowd, "addresses", mapdb::stored_text(key_of(one)));
        return false;
    }
    return out.prepare(plan, order);
}

bool reverse_entries::store(mapdb::ndbm_map& out, store_order order, std::string& refusal)
{
    if (order == store_order::walk) {
        std::vector<entry> sorted = entries_;
        sort_by_bucket(sorted);
        if (!prepare(sorted, out, mapdb::store_order::any, refusal))
            return false;
        for (const entry& e : entries_)
            if (!out.store(key_of(e), {e.value, e.value_size}))
                return false;
        return true;
    }

    sort_by_bucket(entries_);
    if (!prepare(entries_, out, mapdb::store_order::hash, refusal))
        return false;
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
