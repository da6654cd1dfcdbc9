// SPDX-License-Identifier: ISC
#include "report.h"

#include <algorithm>
#include <new>
#include <utility>

namespace tollern {

namespace {

// Users counted per bucket, added to sizes.
void count_buckets(const user_table& table, std::vector<std::uint32_t>& sizes)
{
    for (std::uint32_t u = 0; u < table.user_count(); ++u)
        ++sizes[table.user_bucket(u)];
}

}  // namespace

table_listing::table_listing(user_table& table, const group_ids& gids) : table_(&table), gid_values_(&gids)
{
    const auto users = static_cast<std::uint32_t>(table.user_count());

    // A stable counting sort on the bucket keeps first sight within it.
    bucket_end_.assign(bucket_count, 0);
    count_buckets(table, bucket_end_);
    std::uint32_t at = 0;
    for (auto& n : bucket_end_)
        at += std::exchange(n, at);  // now where each bucket starts
    mapped_array<std::uint32_t>(users).swap(order_);
    for (std::uint32_t u = 0; u < users; ++u)
        order_[bucket_end_[table.user_bucket(u)]++] = u;

    // Each user's numbers in order of addition, laid out in listing order to
    // be read front to back. ends[u] counts u's, then is where they end,
    // and comes down to their start as they are placed from the last back.
    // The memberships are let go of as they are read: never both held whole.
    auto& memberships = table.memberships();
    if (memberships.size() > UINT32_MAX)
        throw std::bad_alloc();  // beyond what the starts can count
    mapped_array<std::uint32_t> ends(users);
    for (std::size_t m = 0; m < memberships.size(); ++m)
        ++ends[memberships[m].user];
    mapped_array<std::uint32_t>(std::size_t{users} + 1).swap(numbers_start_);
    for (std::uint32_t p = 0; p < users; ++p)
        ends[order_[p]] = numbers_start_[p + 1] = numbers_start_[p] + ends[order_[p]];
    mapped_array<std::uint32_t>(memberships.size()).swap(numbers_);
    constexpr std::size_t let_go = std::size_t{1} << 18;  // memberships
    for (std::size_t m = memberships.size(); m-- > 0;) {
        const user_table::membership& it = memberships[m];
        numbers_[--ends[it.user]] = it.number;
        if (m % let_go == 0)
            memberships.truncate(m);
    }
    memberships.release();
}

// Written in room for the longest line; the text's room only grows, so it
// is filled with zeros only as it is first made.
void table_listing::write_user(std::uint32_t at, listing_text& text) const
{
    constexpr std::size_t name_width = 15;
    constexpr std::size_t widest_id = 21;  // a comma and -9223372036854775808
    const std::string_view name = table_->user_name(order_[at]);
    const std::size_t begin = numbers_start_[at];
    const std::size_t end = numbers_start_[at + 1];
    const std::size_t need = text.used + std::max(name.size() + 1, name_width) + (end - begin) * widest_id + 1;
    if (text.room.size() < need)
        text.room.resize(need);
    char* p = std::copy(name.begin(), name.end(), text.room.data() + text.used);
    // A name as wide as the column still gets a blank before the ids.
    p = std::fill_n(p, name.size() < name_width ? name_width - name.size() : 1, ' ');
    for (std::size_t g = begin; g < end; ++g) {
        if (g != begin)
            *p++ = ',';
        p = gid_values_->write(numbers_[g], p);
    }
    *p++ = '\n';
    text.used = static_cast<std::size_t>(p - text.room.data());
}

std::size_t table_listing::bucket_size(int bucket) const
{
    return bucket_end_[bucket] - (bucket == 0 ? 0 : bucket_end_[bucket - 1]);
}

std::size_t table_listing::line_bytes(int bucket, std::size_t user) const
{
    const std::size_t at = (bucket == 0 ? 0 : bucket_end_[bucket - 1]) + user;
    return 16 + 6 * (numbers_start_[at + 1] - numbers_start_[at]);
}

void table_listing::render(int bucket, std::size_t from, std::size_t to, listing_text& text) const
{
    const std::uint32_t first = bucket == 0 ? 0 : bucket_end_[bucket - 1];
    for (std::uint32_t at = first + static_cast<std::uint32_t>(from); at < first + to; ++at) {
        // Ask for the next user's ids, all over the group table, and the
        // name four on while this one is written.
        if (at + 1 < first + to) {
            const std::size_t begin = numbers_start_[at + 1];
            const std::size_t end = std::min<std::size_t>(numbers_start_[at + 2], begin + 64);
            for (std::size_t g = begin; g < end; ++g)
                gid_values_->prefetch_value(numbers_[g]);
        }
        if (at + 4 < first + to)
            __builtin_prefetch(table_->user_name(order_[at + 4]).data());
        write_user(at, text);
    }
}

void print_stats(std::span<const user_table* const> shares, std::FILE* err)
{
    std::vector<std::uint32_t> sizes(bucket_count, 0);
    unsigned long total = 0;
    for (const user_table* t : shares) {
        count_buckets(*t, sizes);
        total += static_cast<unsigned long>(t->user_count());
    }
    const auto used = static_cast<int>(std::count_if(sizes.begin(), sizes.end(), [](std::uint32_t n) { return n > 0; }));
    const std::uint32_t high = *std::max_element(sizes.begin(), sizes.end());
    std::fprintf(err, "Buckets: used %d of %d (%2.2f%%)\n", used, bucket_count, used / 8209.0 * 100.0);
    std::fprintf(err, "Collisions: Average is %lu with high of %lu\n", used > 0 ? total / used : 0UL,
                 static_cast<unsigned long>(high));
}

}  // namespace tollern
