#include "user_table.h"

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

user_table::user_table(std::FILE* warn)
    : warn_(warn), seed_(random_seed()), index_(1024, 0), pair_set_(0)
{
}

std::string_view user_table::user_name(std::uint32_t u) const
{
    return {names_.data() + users_[u].name_off, users_[u].name_len};
}

std::string_view user_table::gid_text(std::uint32_t gid) const
{
    return {gids_[gid].text, gids_[gid].len};
}

std::uint64_t user_table::name_hash(std::string_view name) const
{
    std::uint64_t h = seed_ ^ (name.size() * 0x9e3779b97f4a7c15ULL);
    const char* p = name.data();
    std::size_t n = name.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 29;
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    }
    return mix(h);
}

void user_table::grow_index()
{
    std::vector<std::uint64_t> bigger(index_.size() * 2, 0);
    const std::size_t mask = bigger.size() - 1;
    for (std::uint32_t u = 0; u < users_.size(); ++u) {
        const std::uint64_t h = name_hash(user_name(u));
        std::size_t i = h & mask;
        while (bigger[i] != 0)
            i = (i + 1) & mask;
        bigger[i] = (h & 0xffffffff00000000ULL) | (u + 1);
    }
    index_.swap(bigger);
}

std::uint32_t user_table::find_or_add_user(std::string_view name)
{
    const std::uint64_t h = name_hash(name);
    const std::uint64_t tag = h & 0xffffffff00000000ULL;
    const std::size_t mask = index_.size() - 1;
    std::size_t i = h & mask;
    for (std::uint64_t slot; (slot = index_[i]) != 0; i = (i + 1) & mask) {
        if ((slot & 0xffffffff00000000ULL) != tag)
            continue;
        const auto u = static_cast<std::uint32_t>(slot - 1);
        const user& e = users_[u];
        if (e.name_len == name.size() && std::memcmp(names_.data() + e.name_off, name.data(), name.size()) == 0)
            return u;
    }
    const auto u = static_cast<std::uint32_t>(users_.size());
    users_.push_back({names_.size(), static_cast<std::uint32_t>(name.size()), no_gid});
    names_.insert(names_.end(), name.begin(), name.end());
    buckets_.push_back(static_cast<std::uint16_t>(hash_user(name)));
    index_[i] = tag | (u + std::uint64_t{1});
    if (users_.size() * 2 > index_.size())
        grow_index();
    return u;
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

static std::uint64_t pair_key(std::uint32_t gid, std::uint32_t user)
{
    return std::uint64_t{gid} << 32 | user;
}

void user_table::begin_group(std::int64_t gid)
{
    if (current_is_first_)
        gids_[current_gid_].first_end = members_.size();
    const auto [it, added] = gid_index_.try_emplace(gid, static_cast<std::uint32_t>(gids_.size()));
    current_gid_ = it->second;
    current_is_first_ = added;
    if (added) {
        group_id g{};
        g.len = static_cast<std::uint8_t>(std::to_chars(g.text, g.text + sizeof g.text, gid).ptr - g.text);
        g.first_begin = g.first_end = members_.size();
        gids_.push_back(g);
        return;
    }
    group_id& g = gids_[current_gid_];
    if (!g.in_pair_set) {
        // A second line with this gid: from now on its memberships are
        // checked in the pair set, which first learns those of its first line.
        g.in_pair_set = true;
        for (std::size_t m = g.first_begin; m < g.first_end; ++m)
            pair_set_insert(pair_key(current_gid_, members_[m].user));
    }
}

void user_table::add_membership(std::string_view name)
{
    if (name.empty()) {
        std::fprintf(warn_, "tollern: WARNING: Cannot find hash value for user '%.*s'.\n",
                     static_cast<int>(name.size()), name.data());
        return;
    }
    const std::uint32_t u = find_or_add_user(name);
    // On a gid's first line the only way to hold it already is to have been
    // given it on this very line, as the user's latest group.
    const bool repeat = current_is_first_ ? users_[u].last_gid == current_gid_
                                          : !pair_set_insert(pair_key(current_gid_, u));
    if (repeat) {
        const std::string_view gid = gid_text(current_gid_);
        std::fprintf(warn_, "tollern: WARNING: user %.*s is in group %.*s more than once.\n",
                     static_cast<int>(name.size()), name.data(), static_cast<int>(gid.size()), gid.data());
        return;
    }
    users_[u].last_gid = current_gid_;
    members_.push_back({u, current_gid_});
}

}  // namespace tollern
