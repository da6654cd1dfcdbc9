#include "reverse_entries.h"

#include <new>

#include "hash_sort.h"

namespace ravenet {

void reverse_entries::add(std::string_view key, std::string_view value)
{
    if (entries_.size() == UINT32_MAX)
        throw std::bad_alloc();
    entries_.push_back({key.data(), value.data(), static_cast<std::uint32_t>(key.size()),
                        static_cast<std::uint32_t>(value.size()), mapdb::bucket_hash(key),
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

bool reverse_entries::store(ndbm_map& out, store_order order)
{
    if (order == store_order::walk) {
        // Stores made at random write their buckets through plain writes:
        // cheaper than through a memory map of a file that keeps growing.
        out.use_memory_map(false);
        for (const entry& e : entries_)
            if (!out.store(key_of(e), {e.value, e.value_size}))
                return false;
        return true;
    }

    sort_by_bucket();
    // Each bucket takes its stores in a row while it fills: through the
    // memory map that is a copy in memory, not a write to the file, and a
    // few buckets in the cache serve.
    out.use_memory_map(true);
    out.limit_cache(16);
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
