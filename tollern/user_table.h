// User table: one entry per user name, each with the user's group ids in the
// order first seen.
//
// The listing order and the statistics come from a fixed table of 8209
// buckets and its chains: users stand in bucket order and, within a bucket,
// in the order they were first seen. Those chains are never searched, though:
// a user is found through a separate hash index, and the chains are laid out
// only when the table is listed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "big_alloc.h"

namespace tollern {

inline constexpr int bucket_count = 8209;

// The bucket of a user name: 8209 mod the sum of its bytes taken as signed
// chars. A name whose sum is 0, or whose remainder would not be a bucket
// (sum beyond +-8209), goes to bucket 0. -1 for an empty name.
int hash_user(std::string_view name);

class user_table {
public:
    // input_bytes, when known, sizes the index for the users such an input
    // can hold, so that a small file costs little and a large one grows less.
    explicit user_table(std::FILE* warn, std::size_t input_bytes = 0);

    // Starts a group: the memberships added next belong to it.
    void begin_group(std::int64_t gid);

    // Records that each user belongs to the current group. A membership seen
    // before draws a warning and is not added again.
    void add_memberships(std::span<const std::string_view> names);
    void add_membership(std::string_view name) { add_memberships({&name, 1}); }

    // Nothing more will be added: lets go of what only adding needs.
    void done_adding();

    struct membership {
        std::uint32_t user;
        std::uint32_t gid;
    };

    // Memberships in order of addition, in blocks that double up to a huge
    // page each: growing never copies what is there, nor holds two copies.
    class membership_log {
    public:
        // Sized for the memberships an input of input_bytes may hold, within
        // one huge page; small inputs start small.
        explicit membership_log(std::size_t input_bytes)
            : first_(std::clamp<std::size_t>(input_bytes / 8, 1024, block))
        {
        }

        void push_back(membership m)
        {
            if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
                starts_.push_back(size_);
                blocks_.emplace_back();
                blocks_.back().reserve(blocks_.size() < 2 ? first_ : std::min(size_, block));
            }
            blocks_.back().push_back(m);
            ++size_;
        }
        const membership& operator[](std::size_t i) const
        {
            const std::size_t b = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) -
                                                           starts_.begin()) - 1;
            return blocks_[b][i - starts_[b]];
        }
        std::size_t size() const { return size_; }
        template <typename F>
        void for_each(F f) const
        {
            for (const auto& b : blocks_)
                for (const membership& m : b)
                    f(m);
        }

    private:
        static constexpr std::size_t block = big_alloc<membership>::huge_page / sizeof(membership);
        std::vector<std::vector<membership, big_alloc<membership>>> blocks_;
        std::size_t first_;                // capacity of the first block
        std::vector<std::size_t> starts_;  // index of each block's first membership
        std::size_t size_ = 0;
    };

    std::size_t user_count() const { return name_ends_.size(); }
    std::string_view user_name(std::uint32_t user) const
    {
        const std::size_t begin = user == 0 ? 0 : name_ends_[user - 1];
        return {names_.data() + begin, name_ends_[user] - begin};
    }
    int user_bucket(std::uint32_t user) const { return buckets_[user]; }
    // Every membership kept, in the order it was added.
    const membership_log& memberships() const { return members_; }
    std::string_view gid_text(std::uint32_t gid) const { return {gid_texts_[gid].text, gid_texts_[gid].len}; }

private:
    static constexpr std::uint32_t no_gid = UINT32_MAX;
    static constexpr std::size_t inline_name = 16;

    // One slot of the user index: all a lookup needs sits in one place, the
    // name itself too when it is short, so finding a user costs one miss.
    struct alignas(32) slot {
        std::uint32_t hash;
        std::uint32_t user_plus_1;  // 0: empty
        std::uint32_t last_gid;     // the group most recently added to the user
        std::uint32_t len;
        char name[inline_name];     // the name, when it fits; longer ones are read from names_
    };
    struct gid_text_t {
        char text[15];
        std::uint8_t len;
    };
    struct gid_lines {
        bool in_pair_set;                    // its memberships are kept in pair_set_
        std::size_t first_begin, first_end;  // memberships of its first line
    };

    void add_one(std::string_view name, std::uint32_t hash);
    slot& find_or_add_user(std::string_view name, std::uint32_t hash);
    bool same_name(const slot& s, std::string_view name) const;
    std::uint32_t name_hash(std::string_view name) const;
    void grow_index();
    bool pair_set_insert(std::uint64_t key);
    void grow_pair_set();

    std::FILE* warn_;
    std::uint64_t seed_;

    std::vector<char> names_;                // every user name, back to back
    std::vector<std::size_t> name_ends_;     // where each user's name ends, in order of first sight
    std::vector<std::uint16_t> buckets_;     // bucket of each user
    std::vector<slot, big_alloc<slot>> index_;  // open addressing, linear probing
    membership_log members_{0};

    std::vector<gid_text_t> gid_texts_;
    std::vector<gid_lines> gid_lines_;
    std::unordered_map<std::int64_t, std::uint32_t> gid_index_;
    std::uint32_t current_gid_ = no_gid;
    bool current_is_first_ = false;  // the current line is its gid's first

    // Memberships of gids that occur on more than one line; a gid's first
    // line needs none, as the users' last_gid tells a repeat there.
    std::vector<std::uint64_t> pair_set_;
    std::size_t pair_set_used_ = 0;
};

}  // namespace tollern
