#include "report.h"

#include <cstdint>
#include <span>
#include <utility>

namespace tollern {

namespace {

// Users counted per bucket.
std::vector<std::uint32_t> bucket_sizes(const user_table& table)
{
    std::vector<std::uint32_t> sizes(bucket_count, 0);
    for (std::uint32_t u = 0; u < table.user_count(); ++u)
        ++sizes[table.user_bucket(u)];
    return sizes;
}

// Lists the users in the given order with their group ids. Index counts
// memberships: 32 bits unless there are more, as it costs memory per user.
template <typename Index>
void list_users(const user_table& table, output& out, std::span<const std::uint32_t> order)
{
    const auto users = static_cast<std::uint32_t>(table.user_count());

    // Each user's group ids, gathered in the order they were added. end[u]
    // first counts u's ids, then is where u's ids start, then, as they are
    // placed, where they end; u's start is then end[u - 1].
    const auto& memberships = table.memberships();
    std::vector<Index, big_alloc<Index>> end(users, 0);
    memberships.for_each([&](const user_table::membership& m) { ++end[m.user]; });
    Index at = 0;
    for (auto& e : end)
        at += std::exchange(e, at);
    std::vector<std::uint32_t, big_alloc<std::uint32_t>> gids(memberships.size());
    memberships.for_each([&](const user_table::membership& m) { gids[end[m.user]++] = m.gid; });

    constexpr std::size_t name_width = 15;
    for (const std::uint32_t u : order) {
        const std::string_view name = table.user_name(u);
        out.put(name);
        // A name as wide as the column still gets one blank, so the line
        // splits into name and ids.
        out.pad(name.size() < name_width ? name_width - name.size() : 1);
        for (std::size_t g = u == 0 ? 0 : end[u - 1]; g < end[u]; ++g) {
            if (g != (u == 0 ? 0 : end[u - 1]))
                out.put(',');
            out.put(table.gid_text(gids[g]));
        }
        out.put('\n');
    }
}

}  // namespace

void print_table(const user_table& table, output& out)
{
    const auto users = static_cast<std::uint32_t>(table.user_count());

    // Users in listing order: a stable counting sort on the bucket keeps
    // each chain in order of first sight.
    std::vector<std::uint32_t, big_alloc<std::uint32_t>> order(users);
    {
        std::vector<std::uint32_t> next = bucket_sizes(table);
        std::uint32_t at = 0;
        for (auto& n : next)
            at += std::exchange(n, at);
        for (std::uint32_t u = 0; u < users; ++u)
            order[next[table.user_bucket(u)]++] = u;
    }
    if (table.memberships().size() <= UINT32_MAX)
        list_users<std::uint32_t>(table, out, order);
    else
        list_users<std::size_t>(table, out, order);
}

void print_stats(const user_table& table, std::FILE* err)
{
    int used = 0;
    std::uint32_t high = 0;
    for (const std::uint32_t n : bucket_sizes(table)) {
        if (n > 0)
            ++used;
        if (n > high)
            high = n;
    }
    const auto total = static_cast<unsigned long>(table.user_count());
    std::fprintf(err, "Buckets: used %d of %d (%2.2f%%)\n", used, bucket_count, used / 8209.0 * 100.0);
    std::fprintf(err, "Collisions: Average is %lu with high of %lu\n", used > 0 ? total / used : 0UL,
                 static_cast<unsigned long>(high));
}

}  // namespace tollern
