#include "reverse_entries.h"

#include <algorithm>
#include <bit>
#include <new>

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
    // By counting on the top bits of the library's 31-bit hash first, then
    // each group (mostly of one or two) by comparison. Ties of the hash are
    // settled by the bytes, then by the order of coming, so that a crafted
    // set of colliding keys costs comparisons, never a worse order of sort.
    const unsigned bits = entries_.size() < 2 ? 0 : static_cast<unsigned>(std::min<std::size_t>(31, std::bit_width(entries_.size()) - 1));
    const auto group = [bits](std::uint32_t hash) -> std::size_t { return bits == 0 ? 0 : hash >> (31 - bits); };
    std::vector<std::uint32_t> starts((std::size_t{1} << bits) + 1, 0);
    for (const entry& e : entries_)
        ++starts[group(e.hash) + 1];
    for (std::size_t g = 1; g < starts.size(); ++g)
        starts[g] += starts[g - 1];
    std::vector<entry> sorted(entries_.size());
    {
        std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
        for (const entry& e : entries_)
            sorted[next[group(e.hash)]++] = e;
    }
    entries_ = std::move(sorted);
    const auto less = [](const entry& a, const entry& b) {
        if (a.hash != b.hash)
            return a.hash < b.hash;
        if (const int c = key_of(a).compare(key_of(b)); c != 0)
            return c < 0;
        return a.seq < b.seq;
    };
    for (std::size_t g = 0; g + 1 < starts.size(); ++g)
        if (starts[g + 1] - starts[g] > 1)
            std::sort(entries_.begin() + starts[g], entries_.begin() + starts[g + 1], less);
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
