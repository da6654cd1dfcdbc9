// SPDX-License-Identifier: ISC
// The listing of the user table and its statistics report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "group_ids.h"
#include "mapped_array.h"
#include "user_table.h"

namespace tollern {

// Listing text: its bytes are the first `used` of `room`, which only grows,
// so that room once made is never filled first again.
struct listing_text {
    std::string room;
    std::size_t used = 0;
};

// A table's users in listing order, bucket by bucket and then by first
// sight, rendered a line each: the name filled to 15 columns (a longer one
// and a blank), then the group ids joined by ','. It takes the table's
// memberships over.
class table_listing {
public:
    table_listing(user_table& table, const group_ids& gids);

    // The users in a bucket.
    std::size_t bucket_size(int bucket) const;
    // The bytes the line of a bucket's user-th user takes, about.
    std::size_t line_bytes(int bucket, std::size_t user) const;
    // Appends the lines of a bucket's users from the from'th to before the to'th.
    void render(int bucket, std::size_t from, std::size_t to, listing_text& text) const;

private:
    // Appends the line of the user at a position in the listing to text.
    void write_user(std::uint32_t at, listing_text& text) const;

    const user_table* table_;
    const group_ids* gid_values_;
    mapped_array<std::uint32_t> order_;          // users by bucket, then first sight
    std::vector<std::uint32_t> bucket_end_;      // in order_, per bucket
    mapped_array<std::uint32_t> numbers_start_;  // in numbers_, per position in order_ and one past the last
    mapped_array<std::uint32_t> numbers_;        // each user's groups' numbers, in order added, users in listing order
};

// How well the 8209 buckets were used, over all shares: two lines on err.
void print_stats(std::span<const user_table* const> shares, std::FILE* err);

}  // namespace tollern
