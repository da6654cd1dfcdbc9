#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "report.h"
#include "user_table.h"

using namespace std::string_literals;

namespace {

TEST(HashUser, GivesTheBucketOf8209ModByteSum)
{
    const std::pair<std::string, int> cases[] = {
        {"a", 61}, {"b", 75}, {"ab", 19}, {"ba", 19}, {"alice", 49}, {"bob", 227}, {"root", 73},
        {std::string(84, 'a'), 61},
        {"\x9c", 9},                          // sum -100: the remainder keeps 8209's sign
        {std::string(85, 'a'), 0},            // sum above 8209: no bucket of its own
        {std::string(100, '\x80'), 0},        // sum below -8209
        {"\x01\xff", 0},                      // sum 0
        {"\xff", 0},                          // sum -1 divides evenly
        {"", -1},
    };
    for (const auto& [name, bucket] : cases)
        EXPECT_EQ(tollern::hash_user(name), bucket) << "name of " << name.size() << " bytes";
}

// Runs the build loop on (gid, members) lines and captures listing and warnings.
struct outcome {
    std::string listing;
    std::string warnings;
    std::string stats;
};

outcome build(const std::vector<std::pair<std::int64_t, std::vector<std::string>>>& lines)
{
    char* wbuf = nullptr;
    std::size_t wlen = 0;
    std::FILE* warn = open_memstream(&wbuf, &wlen);
    tollern::user_table table(warn);
    for (const auto& [gid, members] : lines) {
        table.begin_group(gid);
        for (const auto& m : members)
            table.add_membership(m);
    }
    std::fclose(warn);
    outcome o;
    o.warnings.assign(wbuf, wlen);
    std::free(wbuf);

    std::FILE* f = std::tmpfile();
    {
        tollern::output out(fileno(f));
        tollern::print_table(table, out);
        EXPECT_TRUE(out.flush());
    }
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;)
        o.listing += static_cast<char>(c);
    std::fclose(f);

    char* sbuf = nullptr;
    std::size_t slen = 0;
    std::FILE* s = open_memstream(&sbuf, &slen);
    tollern::print_stats(table, s);
    std::fclose(s);
    o.stats.assign(sbuf, slen);
    std::free(sbuf);
    return o;
}

TEST(UserTable, ListsByBucketThenFirstSight)
{
    const outcome o = build({{20, {"alice", "bob"}}, {5, {"root", "alice"}}, {7, {"ba", "ab", "bob"}}});
    EXPECT_EQ(o.listing,
              "ba             7\n"
              "ab             7\n"
              "alice          20,5\n"
              "root           5\n"
              "bob            20,7\n");
    EXPECT_EQ(o.warnings, "");
}

TEST(UserTable, NamesWithoutABucketOfTheirOwnAreListedInBucketZero)
{
    const std::string long_name(85, 'a');
    const outcome o = build({{1, {long_name, "a", "\x01\xff"}}});
    EXPECT_EQ(o.listing, long_name + " 1\n" + "\x01\xff" + std::string(13, ' ') + "1\n" + "a" + std::string(14, ' ') + "1\n");
}

TEST(UserTable, FillsNamesTo15ColumnsAndKeepsLongerOnesApartFromTheIds)
{
    // A name as wide as the column or wider is never cut and is followed by
    // exactly one blank, so every line still splits into name and ids.
    const outcome o = build({{1000, {"fourteen_chars", "fifteen_chars15", "Alice", "alice"}},
                             {2000, {"Alice", "systemd-timesync", "systemd-network"}}});
    for (const char* line : {"fourteen_chars 1000\n", "fifteen_chars15 1000\n", "Alice          1000,2000\n",
                             "alice          1000\n", "systemd-timesync 2000\n", "systemd-network 2000\n"})
        EXPECT_NE(o.listing.find(line), std::string::npos) << line;
    EXPECT_EQ(o.listing.find("  2000"), std::string::npos);
}

TEST(UserTable, WarnsOfRepeatedMembershipsWhereverTheyStand)
{
    // Twice on one line; again under another group of the same id, lines
    // apart; and on a third line of that id once it is checked by set.
    const outcome o = build({{20, {"alice", "bob", "alice"}},
                             {5, {"alice"}},
                             {20, {"carol", "bob"}},
                             {20, {"carol", "dave"}},
                             {5, {"dave", "alice"}}});
    EXPECT_EQ(o.warnings,
              "tollern: WARNING: user alice is in group 20 more than once.\n"
              "tollern: WARNING: user bob is in group 20 more than once.\n"
              "tollern: WARNING: user carol is in group 20 more than once.\n"
              "tollern: WARNING: user alice is in group 5 more than once.\n");
    EXPECT_NE(o.listing.find("alice          20,5\n"), std::string::npos);
    EXPECT_NE(o.listing.find("dave           20,5\n"), std::string::npos);
    EXPECT_NE(o.listing.find("carol          20\n"), std::string::npos);
}

TEST(UserTable, KeepsTheOrderOfManyGroupsAndUsers)
{
    // Enough users to make the index grow several times; a service account
    // in every group keeps its ids in order.
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> lines;
    for (int g = 0; g < 3000; ++g) {
        char user[16];
        std::snprintf(user, sizeof user, "u%d", g);
        lines.push_back({g, {"svc", user}});
    }
    const outcome o = build(lines);
    std::string expected = "svc            0";
    for (int g = 1; g < 3000; ++g)
        expected.append(",").append(std::to_string(g));
    EXPECT_NE(o.listing.find(expected + "\n"), std::string::npos);
    EXPECT_EQ(std::count(o.listing.begin(), o.listing.end(), '\n'), 3001);
    EXPECT_EQ(o.warnings, "");
}

TEST(UserTable, StatisticsReport)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"alice"}, "Buckets: used 1 of 8209 (0.01%)\nCollisions: Average is 1 with high of 1\n"},
        {{"a", "b", "ab"}, "Buckets: used 3 of 8209 (0.04%)\nCollisions: Average is 1 with high of 1\n"},
        {{"ab", "ba"}, "Buckets: used 1 of 8209 (0.01%)\nCollisions: Average is 2 with high of 2\n"},
        {{"ab", "ba", "a"}, "Buckets: used 2 of 8209 (0.02%)\nCollisions: Average is 1 with high of 2\n"},
        {{}, "Buckets: used 0 of 8209 (0.00%)\nCollisions: Average is 0 with high of 0\n"},
    };
    for (const auto& [users, report] : cases)
        EXPECT_EQ(build({{1, users}}).stats, report);
}

TEST(UserTable, GidTextsAreCanonical)
{
    const outcome o = build({{-5, {"a"}}, {4294967294LL, {"a"}}, {-2147483648LL, {"a"}}, {0, {"a"}}});
    EXPECT_EQ(o.listing, "a              -5,4294967294,-2147483648,0\n");
}

}  // namespace
