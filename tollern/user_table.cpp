#include "user_table.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <sys/random.h>

namespace tollern {

namespace {

constexpr std::uint64_t empty_pair = ~std::uint64_t{0};

constexpr std::uint64_t mix(std::uint64_t h)
{
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return h;
}

std::uint64_t random_seed()
{
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
        seed = reinterpret_cast<std::uintptr_t>(&seed);  // any value will do
    return seed | 1;
}

std::uint64_t pair_key(std::uint32_t gid, std::uint32_t user) { return std::uint64_t{gid} << 32 | user; }

}  // namespace

int hash_user(std::string_view name)
{
    if (name.empty())
        return -1;
    std::int64_t sum = 0;
    for (const char c : name)
        sum += static_cast<signed char>(c);
    if (sum == 0 || sum > bucket_count || sum < -bucket_count)
        return 0;
    return static_cast<int>(bucket_count % sum);
}

namespace {

// Users average well over 16 bytes of input each, so an index of one slot
// per 32 bytes rarely grows; it starts at no more than one huge page.
std::size_t initial_slots(std::size_t input_bytes)
{
    constexpr std::size_t most = big_alloc<char>::huge_page / 32;
    if (input_bytes == 0 || input_bytes / 32 >= most)
        return most;
    return std::max<std::size_t>(256, std::bit_ceil(input_bytes / 32));
}

}  // namespace

user_table::user_table(std::FILE* warn, std::size_t input_bytes)
    : warn_(warn), seed_(random_seed()), index_(initial_slots(input_bytes), slot{}), members_(input_bytes)
{
    // Groups take a line of a dozen bytes at the least; reserving for them
    // spares copies as the tables grow.
    gid_texts_.reserve(std::min<std::size_t>(input_bytes / 64, 1 << 16));
    gid_lines_.reserve(gid_texts_.capacity());
}

namespace {

std::uint64_t load8(const char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::uint64_t load4(const char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// Names are mostly short: their bytes are read in at most two overlapping
// loads, never byte by byte (which stalls on the store to the word).
std::uint32_t user_table::name_hash(std::string_view name) const
{
    constexpr std::uint64_t k = 0xbf58476d1ce4e5b9ULL;
    const char* p = name.data();
    std::size_t n = name.size();
    std::uint64_t h = seed_ ^ (n * 0x9e3779b97f4a7c15ULL);
    for (; n > 16; p += 8, n -= 8) {
        h = (h ^ load8(p)) * k;
        h ^= h >> 29;
    }
    std::uint64_t lo = 0, hi = 0;
    if (n >= 8) {
        lo = load8(p);
        hi = load8(p + n - 8);
    } else if (n >= 4) {
        lo = load4(p);
        hi = load4(p + n - 4);
    } else if (n > 0) {
        lo = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8 |
             static_cast<unsigned char>(p[n - 1]) << 16;
    }
    h = (h ^ lo) * k;
    h ^= h >> 29;
    h = (h ^ hi) * k;
    return static_cast<std::uint32_t>(mix(h));
}

bool user_table::same_name(const slot& s, std::string_view name) const
{
    if (s.len != name.size())
        return false;
    if (name.size() <= inline_name)
        return std::memcmp(s.name, name.data(), name.size()) == 0;
    return user_name(s.user_plus_1 - 1) == name;
}

void user_table::grow_index()
{
    std::vector<slot, big_alloc<slot>> bigger(index_.size() * 2, slot{});
    const std::size_t mask = bigger.size() - 1;
    for (const slot& s : index_) {
        if (s.user_plus_1 == 0)
            continue;
        std::size_t i = s.hash & mask;
        while (bigger[i].user_plus_1 != 0)
            i = (i + 1) & mask;
        bigger[i] = s;
    }
    index_.swap(bigger);
}

user_table::slot& user_table::find_or_add_user(std::string_view name, std::uint32_t hash)
{
    if ((name_ends_.size() + 1) * 2 > index_.size())
        grow_index();
    const std::size_t mask = index_.size() - 1;
    std::size_t i = hash & mask;
    for (; index_[i].user_plus_1 != 0; i = (i + 1) & mask) {
        if (index_[i].hash == hash && same_name(index_[i], name))
            return index_[i];
    }
    slot& s = index_[i];
    s.hash = hash;
    s.user_plus_1 = static_cast<std::uint32_t>(name_ends_.size() + 1);
    s.last_gid = no_gid;
    s.len = static_cast<std::uint32_t>(name.size());
    if (name.size() <= inline_name)
        name.copy(s.name, name.size());
    names_.insert(names_.end(), name.begin(), name.end());
    name_ends_.push_back(names_.size());
    buckets_.push_back(static_cast<std::uint16_t>(hash_user(name)));
    return s;
}

void user_table::grow_pair_set()
{
    std::vector<std::uint64_t> old(pair_set_.empty() ? 1024 : pair_set_.size() * 2, empty_pair);
    old.swap(pair_set_);
    pair_set_used_ = 0;
    for (const std::uint64_t key : old)
        if (key != empty_pair)
            pair_set_insert(key);
}

// False when the key was present already.
bool user_table::pair_set_insert(std::uint64_t key)
{
    if ((pair_set_used_ + 1) * 2 > pair_set_.size())
        grow_pair_set();
    const std::size_t mask = pair_set_.size() - 1;
    for (std::size_t i = mix(key * 0x9e3779b97f4a7c15ULL) & mask;; i = (i + 1) & mask) {
        if (pair_set_[i] == key)
            return false;
        if (pair_set_[i] == empty_pair) {
            pair_set_[i] = key;
            ++pair_set_used_;
            return true;
        }
    }
}

void user_table::begin_group(std::int64_t gid)
{
    if (current_is_first_)
        gid_lines_[current_gid_].first_end = members_.size();
    const auto [it, added] = gid_index_.try_emplace(gid, static_cast<std::uint32_t>(gid_texts_.size()));
    current_gid_ = it->second;
    current_is_first_ = added;
    if (added) {
        gid_text_t t{};
        t.len = static_cast<std::uint8_t>(std::to_chars(t.text, t.text + sizeof t.text, gid).ptr - t.text);
        gid_texts_.push_back(t);
        gid_lines_.push_back({false, members_.size(), members_.size()});
        return;
    }
    gid_lines& g = gid_lines_[current_gid_];
    if (!g.in_pair_set) {
        // A second line with this gid: from now on its memberships are
        // checked in the pair set, which first learns those of its first line.
        g.in_pair_set = true;
        for (std::size_t m = g.first_begin; m < g.first_end; ++m)
            pair_set_insert(pair_key(current_gid_, members_[m].user));
    }
}

void user_table::add_memberships(std::span<const std::string_view> names)
{
    // Hash a few names ahead and ask for their slots early: with users by
    // the hundred thousand, each lookup is otherwise a wait on memory.
    constexpr std::size_t ahead = 8;
    std::uint32_t hashes[ahead];
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n && i < ahead; ++i) {
        hashes[i] = name_hash(names[i]);
        __builtin_prefetch(&index_[hashes[i] & (index_.size() - 1)]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t hash = hashes[i % ahead];
        if (i + ahead < n) {
            const std::uint32_t next = name_hash(names[i + ahead]);
            hashes[i % ahead] = next;
            __builtin_prefetch(&index_[next & (index_.size() - 1)]);
        }
        add_one(names[i], hash);
    }
}

void user_table::add_one(std::string_view name, std::uint32_t hash)
{
    if (name.empty()) {
        std::fprintf(warn_, "tollern: WARNING: Cannot find hash value for user '%.*s'.\n",
                     static_cast<int>(name.size()), name.data());
        return;
    }
    slot& s = find_or_add_user(name, hash);
    const std::uint32_t u = s.user_plus_1 - 1;
    // On a gid's first line the only way to hold it already is to have been
    // given it on this very line, as the user's latest group.
    const bool repeat = current_is_first_ ? s.last_gid == current_gid_
                                          : !pair_set_insert(pair_key(current_gid_, u));
    if (repeat) {
        const std::string_view gid = gid_text(current_gid_);
        std::fprintf(warn_, "tollern: WARNING: user %.*s is in group %.*s more than once.\n",
                     static_cast<int>(name.size()), name.data(), static_cast<int>(gid.size()), gid.data());
        return;
    }
    s.last_gid = current_gid_;
    members_.push_back({u, current_gid_});
}

void user_table::done_adding()
{
    decltype(index_)().swap(index_);
    std::vector<std::uint64_t>().swap(pair_set_);
    std::vector<gid_lines>().swap(gid_lines_);
    std::unordered_map<std::int64_t, std::uint32_t>().swap(gid_index_);
}

}  // namespace tollern
