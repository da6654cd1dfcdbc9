// SPDX-License-Identifier: ISC
#include "user_table.h"

#include <algorithm>
#include <charconv>
#include <new>

namespace tollern {

namespace {

std::uint64_t pair_key(std::uint32_t number, std::uint32_t user) { return std::uint64_t{number} << 32 | user; }

}  // namespace

int bucket_of_sum(std::int64_t sum)
{
    if (sum == 0 || sum > bucket_count || sum < -bucket_count)
        return 0;
    return static_cast<int>(bucket_count % sum);
}

namespace {

// A user takes well over 64 bytes of input: a slot per 64, up to 2 MiB.
std::size_t initial_slots(std::size_t input_bytes)
{
    constexpr std::size_t most = (std::size_t{2} << 20) / 8;
    return input_bytes == 0 ? most : std::clamp<std::size_t>(input_bytes / 64, 256, most);
}

}  // namespace

user_table::user_table(std::size_t input_bytes, sip_key key, unsigned shares)
    : hash_(key), users_(initial_slots(input_bytes / shares))
{
    // Room for a membership per 16 bytes at once, in pages that cost
    // nothing until written.
    members_.reserve(input_bytes / shares / 16);
}

std::uint32_t user_table::find_or_add_user(std::string_view name, std::uint32_t hash)
{
    if (user_recs_.size() >= UINT32_MAX - 1)
        throw std::bad_alloc();  // beyond what an index entry can name
    const auto user = static_cast<std::uint32_t>(user_recs_.size());
    const auto [u, added] = users_.find_or_add(
        hash, [&](std::uint32_t id) { return user_name(id) == name; }, user);
    if (!added)
        return u;
    if (names_.size() + name.size() > UINT32_MAX)
        throw std::bad_alloc();  // beyond what a record's end can hold
    names_.append(name.data(), name.size());
    user_recs_.push_back({static_cast<std::uint32_t>(names_.size()), no_number});
    buckets_.push_back(static_cast<std::uint16_t>(hash_user(name)));
    return u;
}

// False when the group has the user; a pair is filed by its index in the log.
bool user_table::pair_set_insert(std::uint32_t number, std::uint32_t user, std::size_t membership)
{
    if (membership >= UINT32_MAX)
        throw std::bad_alloc();  // beyond what an index entry can name
    const auto [id, added] = pairs_.find_or_add(
        pair_hash(pair_key(number, user)),
        [&](std::uint32_t m) {
            const user_table::membership& there = members_[m];
            return there.number == number && there.user == user;
        },
        static_cast<std::uint32_t>(membership));
    return added;
}

void user_table::begin_group(const group_line& line)
{
    current_number_ = line.number;
    current_gid_ = line.gid;
    current_is_first_ = line.new_gid;
    // Now and then a mark of the log's size: a gid numbered from the mark's
    // next_number on has its first line, if that came here, after it.
    constexpr std::size_t mark_every = 64;  // memberships
    if (marks_.empty() || members_.size() - marks_[marks_.size() - 1].begin >= mark_every) {
        if (members_.size() > UINT32_MAX)
            throw std::bad_alloc();  // beyond what a mark can hold
        marks_.push_back({next_number_, static_cast<std::uint32_t>(members_.size())});
    }
    next_number_ = std::max(next_number_, line.number + 1);
    if (line.new_gid)
        return;
    // A gid seen before, perhaps only by other tables, is checked in the
    // pair set from now on; the first time here, if its first line came
    // here, the pair set first learns that line's members.
    while (learnt_.size() <= line.number / 64)
        learnt_.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << line.number % 64;
    if ((learnt_[line.number / 64] & bit) != 0)
        return;
    learnt_[line.number / 64] |= bit;
    // That line's memberships in the log come after its mark, past older
    // gids only, and before any later gid: a search of fewer than mark_every.
    const mark* const it = std::upper_bound(marks_.data(), marks_.data() + marks_.size(), line.number,
                                            [](std::uint32_t number, const mark& m) { return number < m.next_number; });
    std::size_t m = it[-1].begin;
    while (m < members_.size() && members_[m].number < current_number_)
        ++m;
    constexpr std::size_t ahead = 8;
    for (; m < members_.size() && members_[m].number == current_number_; ++m) {
        if (m + ahead < members_.size())
            pairs_.prefetch(pair_hash(pair_key(current_number_, members_[m + ahead].user)));
        pair_set_insert(current_number_, members_[m].user, m);
    }
}

void user_table::add(const char* bytes, std::span<const filed_name> names, std::span<const line_names> line_starts,
                     std::span<const group_line> lines, warning_list& warnings)
{
    auto name = [&](std::size_t j) { return std::string_view(bytes + names[j].offset, names[j].size); };
    // A lookup is three waits on memory in a row (slot, record, name): for
    // the names ahead, the slot and then the record are asked for early.
    constexpr std::size_t ahead = 16, records_at = 8;
    std::uint32_t hashes[ahead];
    const std::size_t n = names.size();
    auto hash_ahead = [&](std::size_t j) {
        hashes[j % ahead] = name_hash(name(j));
        users_.prefetch(hashes[j % ahead]);
    };
    std::size_t next_line = 0;
    std::size_t line_ahead = 0;  // the line of the name whose record is asked for
    for (std::size_t j = 0; j < n && j < ahead; ++j)
        hash_ahead(j);
    for (std::size_t i = 0; i < n; ++i) {
        if (next_line < line_starts.size() && line_starts[next_line].first == i) {
            begin_group(lines[line_starts[next_line].line]);
            ++next_line;
        }
        const std::uint32_t hash = hashes[i % ahead];
        // Written out here: the compiler may drop a call to a function that
        // only prefetches. The record before a user's says where its name is.
        if (i + records_at < n) {
            const std::size_t j = i + records_at;
            while (line_ahead + 1 < line_starts.size() && line_starts[line_ahead + 1].first <= j)
                ++line_ahead;
            const std::uint32_t u1 = users_.peek(hashes[j % ahead]);
            __builtin_prefetch(user_recs_.data() + (u1 <= 1 ? 0 : u1 - 2));
            // A group met before checks its pairs too, under that name's
            // group, which need not be this one's.
            if (const group_line& line = lines[line_starts[line_ahead].line]; !line.new_gid && u1 != 0)
                pairs_.prefetch(pair_hash(pair_key(line.number, u1 - 1)));
        }
        if (i + ahead < n)
            hash_ahead(i + ahead);
        add_one(name(i), hash, warnings);
    }
}

void user_table::add_one(std::string_view name, std::uint32_t hash, warning_list& warnings)
{
    const std::uint32_t u = find_or_add_user(name, hash);
    std::uint32_t& last_number = user_recs_[u].last_number;
    // On a gid's first line a repeat can only be the user's latest group.
    const bool repeat = current_is_first_ ? last_number == current_number_
                                          : !pair_set_insert(current_number_, u, members_.size());
    if (repeat) {
        char gid[20];
        const char* gid_end = std::to_chars(gid, gid + sizeof gid, current_gid_).ptr;
        warnings.add(name.data(), {"tollern: WARNING: user ", name, " is in group ",
                                   std::string_view(gid, static_cast<std::size_t>(gid_end - gid)),
                                   " more than once.\n"});
        return;
    }
    last_number = current_number_;
    members_.push_back({u, current_number_});
}

void user_table::done_adding()
{
    users_.release();
    pairs_.release();
    marks_.release();
    learnt_.release();
}

}  // namespace tollern
