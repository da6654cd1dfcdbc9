// SPDX-License-Identifier: ISC
// User table: one entry per user, with the user's group ids in the order
// first seen. The listing follows 8209 buckets, then first sight, but users
// are found through a hash index keyed per run, which no input can make
// collide; bucket order is laid out only for the listing (report.h).
#pragma once

#include <cstdint>
#include <numeric>
#include <span>
#include <string_view>

#include "id_index.h"
#include "mapped_array.h"
#include "siphash.h"
#include "warnings.h"

namespace tollern {

inline constexpr int bucket_count = 8209;

// The bucket rule: 8209 mod the sum of a name's bytes as signed chars; a sum
// of 0, or beyond +-8209 (no bucket), gives bucket 0.
int bucket_of_sum(std::int64_t sum);

// The sum of a name's bytes taken as signed chars.
inline std::int64_t byte_sum(std::string_view name)
{
    return std::accumulate(name.begin(), name.end(), std::int64_t{0}, [](std::int64_t sum, signed char c) { return sum + c; });
}

// The bucket of a user name by that rule; -1 for an empty name.
inline int hash_user(std::string_view name) { return name.empty() ? -1 : bucket_of_sum(byte_sum(name)); }

class user_table {
public:
    // input_bytes, when known, sizes the table for such an input, of which
    // it holds one of shares shares of the users.
    user_table(std::size_t input_bytes, sip_key key, unsigned shares = 1);

    // A group line: its gid, the run's number for it (group_ids.h), and
    // whether it is the gid's first line.
    struct group_line {
        std::int64_t gid;
        std::uint32_t number;
        bool new_gid;
    };
    // Where the names of a line begin among the names given to add.
    struct line_names {
        std::uint32_t line;   // in the lines given
        std::uint32_t first;  // its first name
    };
    // A name filed by the split, in the bytes given to add: half the room of
    // a view.
    struct filed_name {
        std::uint32_t offset;
        std::uint32_t size;
    };
    // Adds each name in bytes to the group of its line: lines in input order,
    // the first at the first name, none without names. A membership seen
    // before is not added again but warned of, filed in warnings at the name.
    void add(const char* bytes, std::span<const filed_name> names, std::span<const line_names> line_starts,
             std::span<const group_line> lines, warning_list& warnings);

    // Nothing more will be added: lets go of what only adding needs.
    void done_adding();

    // The keyed hashes of names and of (group, user) pairs: public for the
    // tests alone, which check that keys spread what collides under another.
    std::uint32_t name_hash(std::string_view name) const { return static_cast<std::uint32_t>(hash_(name)); }
    std::uint32_t pair_hash(std::uint64_t key) const { return static_cast<std::uint32_t>(hash_(key)); }

    // For the listing and the report: users, from 0 in order of first
    // sight, and the memberships in order of addition.
    std::size_t user_count() const { return user_recs_.size(); }
    std::string_view user_name(std::uint32_t user) const
    {
        const std::size_t begin = user == 0 ? 0 : name_end(user - 1);
        return {names_.data() + begin, name_end(user) - begin};
    }
    int user_bucket(std::uint32_t user) const { return buckets_[user]; }
    struct membership {
        std::uint32_t user;
        std::uint32_t number;  // its group's
    };
    mapped_array<membership>& memberships() { return members_; }

private:
    static constexpr std::uint32_t no_number = UINT32_MAX;

    void begin_group(const group_line& line);
    void add_one(std::string_view name, std::uint32_t hash, warning_list& warnings);
    std::uint32_t find_or_add_user(std::string_view name, std::uint32_t hash);
    std::size_t name_end(std::uint32_t user) const { return user_recs_[user].name_end; }
    bool pair_set_insert(std::uint32_t number, std::uint32_t user, std::size_t membership);

    table_hash hash_;

    mapped_array<char> names_;               // every user name, back to back, up to 4 GiB
    mapped_array<std::uint16_t> buckets_;     // bucket of each user
    // Side by side: a lookup needs the end of the name before, then the
    // user's latest group.
    struct user_rec {
        std::uint32_t name_end;  // where the name ends in names_
        std::uint32_t last_number;  // that of the group most recently added to the user
    };
    mapped_array<user_rec> user_recs_;
    id_index users_;
    mapped_array<membership> members_;

    // Marks of the log (begin_group), and the gids whose first line's
    // members the pair set has learnt, a bit each.
    struct mark {
        std::uint32_t next_number;  // above that of every gid seen here before it
        std::uint32_t begin;
    };
    mapped_array<mark> marks_;
    std::uint32_t next_number_ = 0;
    mapped_array<std::uint64_t> learnt_;
    std::uint32_t current_number_ = no_number;
    std::int64_t current_gid_ = 0;
    bool current_is_first_ = false;  // the current line is its gid's first

    // Memberships of gids on more than one line (on a first line last_number
    // tells a repeat). Kept fuller than the user index: on many memberships
    // of few users it is most of the run's memory.
    id_index pairs_{0, 7};
};

}  // namespace tollern
