// SPDX-License-Identifier: ISC
// User table: one entry per user name, each with the user's group ids in the
// order first seen.
//
// The listing order and the statistics come from a fixed table of 8209
// buckets and its chains: users stand in bucket order and, within a bucket,
// in the order they were first seen. Those chains are never searched, though:
// a user is found through a separate hash index, and the chains are laid out
// only when the table is listed. Every table keyed by input is hashed with a
// key drawn afresh for each run, so no input can be made to collide in it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "big_alloc.h"
#include "mapped_array.h"
#include "siphash.h"

namespace tollern {

inline constexpr int bucket_count = 8209;

// The bucket of a user name: 8209 mod the sum of its bytes taken as signed
// chars. A name whose sum is 0, or whose remainder would not be a bucket
// (sum beyond +-8209), goes to bucket 0. -1 for an empty name.
int hash_user(std::string_view name);

// Where a table's warnings go when they are not written at once: each
// names the place, among the names given to add_memberships, of the
// membership it is about.
class table_warnings {
public:
    virtual void repeated(std::size_t at, std::string_view user, std::string_view gid) = 0;
    virtual void no_bucket(std::size_t at, std::string_view user) = 0;

protected:
    ~table_warnings() = default;
};

class user_table {
public:
    // input_bytes, when known, sizes the index for the users such an input
    // can hold, so that a small file costs little and a large one grows less.
    // Warnings are written on warn as they arise.
    explicit user_table(std::FILE* warn, std::size_t input_bytes = 0);
    // With a chosen hash key instead of a random one.
    user_table(std::FILE* warn, std::size_t input_bytes, sip_key key);
    // Warnings handed to warn instead.
    user_table(table_warnings& warn, std::size_t input_bytes, sip_key key);

    // The hashes under which the tables file a name, a group id and a
    // (group, user) pair: they change with the key.
    std::uint32_t name_hash(std::string_view name) const { return static_cast<std::uint32_t>(hash_(name)); }
    std::uint32_t gid_hash(std::int64_t gid) const { return static_cast<std::uint32_t>(hash_(static_cast<std::uint64_t>(gid))); }
    std::uint32_t pair_hash(std::uint64_t key) const { return static_cast<std::uint32_t>(hash_(key)); }

    // Starts a group: the memberships added next belong to it.
    void begin_group(std::int64_t gid) { begin_group(gid, gid_hash(gid)); }
    // As above, with hash the gid's gid_hash, already taken.
    void begin_group(std::int64_t gid, std::uint32_t hash);

    // Records that each user belongs to the current group. A membership seen
    // before draws a warning and is not added again.
    void add_memberships(std::span<const std::string_view> names);
    // Groups whose members follow each other among the names of add_runs.
    struct group_run {
        std::int64_t gid;
        std::size_t first;       // its first name
        bool continued = false;  // the group begun last goes on: not begun again
    };
    // begin_group for each run and add_memberships for its names, in one
    // pass: the lookups of names ahead overlap across the runs, however few
    // names each run has. Each run has at least one name; the first starts
    // at the first name.
    void add_runs(std::span<const std::string_view> names, std::span<const group_run> runs);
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
        using value_type = membership;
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
        // As for_each, letting go of each block once it is done: the log
        // is then empty.
        template <typename F>
        void drain(F f)
        {
            for (auto& b : blocks_) {
                for (const membership& m : b)
                    f(m);
                std::vector<membership, big_alloc<membership>>().swap(b);
            }
            blocks_.clear();
            starts_.clear();
            size_ = 0;
        }

    private:
        static constexpr std::size_t block = big_alloc<membership>::huge_page / sizeof(membership);
        std::vector<std::vector<membership, big_alloc<membership>>> blocks_;
        std::size_t first_;                // capacity of the first block
        std::vector<std::size_t> starts_;  // index of each block's first membership
        std::size_t size_ = 0;
    };

    std::size_t user_count() const { return user_recs_.size(); }
    std::string_view user_name(std::uint32_t user) const
    {
        const std::size_t begin = user == 0 ? 0 : name_end(user - 1);
        return {names_.data() + begin, name_end(user) - begin};
    }
    int user_bucket(std::uint32_t user) const { return buckets_[user]; }
    // Every membership kept, in the order it was added.
    const membership_log& memberships() const { return members_; }
    membership_log& memberships() { return members_; }
    // A group id written out, in a buffer of its own.
    struct gid_chars {
        char text[20];
        std::uint8_t len;
        std::string_view view() const { return {text, len}; }
    };
    gid_chars gid_text(std::uint32_t gid) const;
    // Writes a group id at to, which has room for 20 chars; returns its end.
    char* write_gid(std::uint32_t gid, char* to) const;
    // Asks for a group id soon to be written.
    void prefetch_gid(std::uint32_t gid) const { __builtin_prefetch(&gid_values_[gid]); }

    // An open-addressing index of ids by a 32-bit hash, linear probing. The
    // slot keeps the hash, so most mismatches cost no look at the key and
    // growing needs no hashing. The top bits of the hash choose one of 64
    // shards, each growing by half at three quarters full on its own: a
    // growth holds a shard twice, never the whole index.
    class id_index {
    public:
        explicit id_index(std::size_t slots = 0)
        {
            for (shard& s : shards_)
                mapped_array<slot>(std::max<std::size_t>(slots / shard_count, 16)).swap(s.slots);
        }

        // The id whose hash is tag and for which same(id) holds; else
        // new_id is added under tag. The bool tells whether it was added.
        template <typename Same>
        std::pair<std::uint32_t, bool> find_or_add(std::uint32_t tag, Same same, std::uint32_t new_id)
        {
            shard& sh = shard_of(tag);
            if ((sh.used + 1) * 4 > sh.slots.size() * 3)
                grow(sh);
            const std::size_t n = sh.slots.size();
            for (std::size_t i = home(tag, n);; i = i + 1 == n ? 0 : i + 1) {
                const slot s = sh.slots[i];
                if (s.id_plus_1 == 0) {
                    sh.slots[i] = {tag, new_id + 1};
                    ++sh.used;
                    return {new_id, true};
                }
                if (s.tag == tag && same(s.id_plus_1 - 1))
                    return {s.id_plus_1 - 1, false};
            }
        }
        void prefetch(std::uint32_t tag) const
        {
            const shard& sh = shard_of(tag);
            __builtin_prefetch(&sh.slots[home(tag, sh.slots.size())]);
        }
        // The id in the home slot of tag when that slot holds tag, else
        // none: a guess to prefetch by.
        std::optional<std::uint32_t> peek(std::uint32_t tag) const
        {
            const shard& sh = shard_of(tag);
            const slot s = sh.slots[home(tag, sh.slots.size())];
            if (s.tag == tag && s.id_plus_1 != 0)
                return s.id_plus_1 - 1;
            return std::nullopt;
        }
        void release()
        {
            for (shard& s : shards_)
                s.slots.release();
        }

    private:
        static constexpr int shard_bits = 6;
        static constexpr std::size_t shard_count = std::size_t{1} << shard_bits;
        struct slot {
            std::uint32_t tag;
            std::uint32_t id_plus_1;  // 0: empty
        };
        struct shard {
            mapped_array<slot> slots;  // zero bytes: empty
            std::size_t used = 0;
        };
        shard& shard_of(std::uint32_t tag) { return shards_[tag >> (32 - shard_bits)]; }
        const shard& shard_of(std::uint32_t tag) const { return shards_[tag >> (32 - shard_bits)]; }
        // The bits below the shard's spread over any shard size without a
        // division.
        static std::size_t home(std::uint32_t tag, std::size_t n)
        {
            return (std::uint64_t{static_cast<std::uint32_t>(tag << shard_bits)} * n) >> 32;
        }
        static void grow(shard& sh);

        std::array<shard, shard_count> shards_;
    };

private:
    static constexpr std::uint32_t no_gid = UINT32_MAX;

    // Set in gid_first_ once a gid's memberships are kept in pairs_.
    static constexpr std::uint64_t in_pair_set = std::uint64_t{1} << 63;

    void add_one(std::string_view name, std::uint32_t hash, std::size_t at);
    std::uint32_t find_or_add_user(std::string_view name, std::uint32_t hash);
    std::size_t name_end(std::uint32_t user) const
    {
        // Ends are kept in 32 bits; name_wraps_ says where they went past
        // another 4 GiB, which only a names store that large ever does.
        std::size_t high = 0;
        if (!name_wraps_.empty())
            high = static_cast<std::size_t>(std::upper_bound(name_wraps_.begin(), name_wraps_.end(), user) -
                                            name_wraps_.begin());
        return high << 32 | user_recs_[user].name_end;
    }
    bool pair_set_insert(std::uint32_t gid, std::uint32_t user, std::size_t membership);

    // Writes warnings on a stream as they come.
    class stream_warnings final : public table_warnings {
    public:
        explicit stream_warnings(std::FILE* f) : f_(f) {}
        void repeated(std::size_t at, std::string_view user, std::string_view gid) override;
        void no_bucket(std::size_t at, std::string_view user) override;

    private:
        std::FILE* f_;
    };

    stream_warnings to_stream_;
    table_warnings* warn_;
    table_hash hash_;  // keyed anew for every table

    mapped_array<char> names_;                                  // every user name, back to back
    std::vector<std::uint32_t> name_wraps_;                     // users whose names' ends passed 4 GiB more
    mapped_array<std::uint16_t> buckets_;                       // bucket of each user
    // Per user, side by side: a lookup that checks the name needs the end
    // of the one before, and then the user's latest group.
    struct user_rec {
        std::uint32_t name_end;  // low 32 bits of where the name ends
        std::uint32_t last_gid;  // the group most recently added to the user
    };
    mapped_array<user_rec> user_recs_;
    id_index users_;
    membership_log members_{0};

    mapped_array<std::int64_t> gid_values_;
    mapped_array<std::uint64_t> gid_first_;  // where each gid's first line began in the log
    id_index gids_;
    std::uint32_t current_gid_ = no_gid;
    bool current_is_first_ = false;  // the current line is its gid's first

    // Memberships of gids that occur on more than one line; a gid's first
    // line needs none, as the users' last_gid tells a repeat there.
    id_index pairs_;
};

}  // namespace tollern
