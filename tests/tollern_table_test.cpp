// SPDX-License-Identifier: ISC
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

#include <sys/mman.h>

#include "id_index.h"
#include "run.h"
#include "group_ids.h"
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

// Runs tollern on one thread over a group file of (gid, members) lines and
// captures listing, warnings and report.
struct outcome {
    std::string listing;
    std::string warnings;
    std::string stats;
};

// The table is keyed from the system unless a key is given.
outcome build(const std::vector<std::pair<std::int64_t, std::vector<std::string>>>& lines,
              std::optional<tollern::sip_key> key = std::nullopt)
{
    std::string text;
    for (const auto& [gid, members] : lines) {
        text += "g:*:" + std::to_string(gid) + ":";
        for (std::size_t i = 0; i < members.size(); ++i)
            text += (i ? "," : "") + members[i];
        text += "\n";
    }
    const int in = memfd_create("group", 0);
    const int out = memfd_create("listing", 0);
    EXPECT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    lseek(in, 0, SEEK_SET);
    char* err_buf = nullptr;
    std::size_t err_len = 0;
    std::FILE* err = open_memstream(&err_buf, &err_len);
    tollern::run_options opt;
    opt.verbose = true;
    opt.key = key;
    EXPECT_EQ(tollern::run(in, "group", opt, out, err), 0);
    std::fclose(err);
    const std::string all(err_buf, err_len);
    std::free(err_buf);

    outcome o;
    const std::size_t report = all.rfind("Buckets: ");
    EXPECT_NE(report, std::string::npos);
    o.warnings = all.substr(0, report);
    o.stats = all.substr(report);
    lseek(out, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;)
        o.listing.append(buf, static_cast<std::size_t>(n));
    close(in);
    close(out);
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
    // A name as wide as the column or wider is never shortened and is followed by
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
    // Ids of up to 7 chars are written from a copy, longer ones afresh.
    const outcome o = build({{-5, {"a"}}, {4294967294LL, {"a"}}, {-2147483648LL, {"a"}}, {0, {"a"}}, {9999999, {"a"}},
                             {10000000, {"a"}}, {-999999, {"a"}}, {-1000000, {"a"}}});
    EXPECT_EQ(o.listing, "a              -5,4294967294,-2147483648,0,9999999,10000000,-999999,-1000000\n");
}

}  // namespace

namespace keyed {

using tollern::sip_key;
using tollern::user_table;

TEST(SipHash, MatchesThePublishedVector)
{
    // Key 00 01 .. 0f, message 00 01 .. 0e: the example of the SipHash paper.
    std::string message;
    for (char c = 0; c < 15; ++c)
        message += c;
    const tollern::siphash<2, 4> h({0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL});
    EXPECT_EQ(h(message), 0xa129ca6149be45e5ULL);
    // A number hashes as its eight little-endian bytes.
    const tollern::table_hash t({1, 2});
    EXPECT_EQ(t(std::uint64_t{0x6867666564636261ULL}), t(std::string_view("abcdefgh")));
}

TEST(SipHash, TakesEveryByteOfAStringAndNoOther)
{
    const tollern::table_hash h({3, 4});
    for (std::size_t size = 0; size <= 24; ++size) {
        // The same bytes amid zeros and amid 0xff: the neighbours must not count.
        std::string zeros(size + 16, '\0'), ones(size + 16, '\xff');
        for (std::size_t i = 0; i < size; ++i)
            zeros[8 + i] = ones[8 + i] = static_cast<char>('a' + i);
        const std::string_view name(zeros.data() + 8, size);
        ASSERT_EQ(h(name), h(std::string_view(ones.data() + 8, size))) << size << " bytes";
        // Each byte must.
        for (std::size_t i = 0; i < size; ++i) {
            std::string other(name);
            other[i] ^= 1;
            EXPECT_NE(h(name), h(other)) << "byte " << i << " of " << size;
        }
    }
}

// Draws inputs until `want` of them share the top `bits` bits of their hash
// under `hash` (the bits that choose a slot), then counts how many distinct
// values those bits take for the same inputs under `other`.
template <typename Input, typename HashA, typename HashB, typename Make>
std::size_t spread_of_collisions(HashA hash, HashB other, Make make, int bits, std::size_t want)
{
    std::vector<Input> same;
    const std::uint32_t target = static_cast<std::uint32_t>(hash(make(0)) >> (32 - bits));
    for (std::uint64_t i = 0; same.size() < want; ++i)
        if (static_cast<std::uint32_t>(hash(make(i)) >> (32 - bits)) == target)
            same.push_back(make(i));
    std::vector<std::uint32_t> there;
    for (const Input& x : same)
        there.push_back(static_cast<std::uint32_t>(other(x) >> (32 - bits)));
    std::sort(there.begin(), there.end());
    return static_cast<std::size_t>(std::unique(there.begin(), there.end()) - there.begin());
}

// 64 inputs that share 12 bits under one key: under another they should
// fall on about 63 of the 4096 values; all on a few means the key is not
// doing its work.
constexpr int shared_bits = 12;
constexpr std::size_t colliding = 64;
constexpr std::size_t least_spread = 48;

TEST(KeyedTables, NamesThatCollideUnderOneKeySpreadUnderAnother)
{
    const user_table a(0, sip_key{1, 2}), b(0, sip_key{3, 4});
    const auto spread = spread_of_collisions<std::string>(
        [&](const std::string& s) { return a.name_hash(s); }, [&](const std::string& s) { return b.name_hash(s); },
        [](std::uint64_t i) { return "user" + std::to_string(i); }, shared_bits, colliding);
    EXPECT_GE(spread, least_spread);
}

TEST(KeyedTables, GidsThatCollideUnderOneKeySpreadUnderAnother)
{
    const tollern::group_ids a(sip_key{1, 2}, 0), b(sip_key{3, 4}, 0);
    const auto spread = spread_of_collisions<std::int64_t>(
        [&](std::int64_t g) { return a.hash(g).hash; }, [&](std::int64_t g) { return b.hash(g).hash; },
        [](std::uint64_t i) { return static_cast<std::int64_t>(i * 8209); }, shared_bits, colliding);
    EXPECT_GE(spread, least_spread);
}

TEST(KeyedTables, PairsThatCollideUnderOneKeySpreadUnderAnother)
{
    const user_table a(0, sip_key{1, 2}), b(0, sip_key{3, 4});
    const auto spread = spread_of_collisions<std::uint64_t>(
        [&](std::uint64_t k) { return a.pair_hash(k); }, [&](std::uint64_t k) { return b.pair_hash(k); },
        [](std::uint64_t i) { return (i % 4) << 32 | i / 4; }, shared_bits, colliding);
    EXPECT_GE(spread, least_spread);
}

TEST(KeyedTables, NamesBuiltToCancelInAnUnkeyedMixStayApart)
{
    // Flipping the top bit of one word and bits 63 and 34 of the next gave
    // one hash for all such names in a multiply-xorshift mix, whatever its
    // seed. Here every one of them must hash apart.
    const user_table t(0, sip_key{5, 6});
    std::vector<std::uint32_t> hashes;
    for (unsigned pick = 0; pick < 256; ++pick) {
        std::string name(128, 'q');
        for (unsigned pair = 0; pair < 8; ++pair)
            if (pick >> pair & 1) {
                name[16 * pair + 7] ^= '\x80';
                name[16 * pair + 12] ^= '\x04';
                name[16 * pair + 15] ^= '\x80';
            }
        hashes.push_back(t.name_hash(name));
    }
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(std::unique(hashes.begin(), hashes.end()), hashes.end());
}

TEST(KeyedTables, RandomKeysDifferFromRunToRun)
{
    const sip_key a = tollern::random_sip_key(), b = tollern::random_sip_key();
    EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

TEST(IdIndex, FindsEveryIdWhenAllShareOneHash)
{
    // The worst a hash could do: one value for all. Lookups must still find
    // each id, through growth and across the end of the slots.
    for (const std::uint32_t tag : {0u, 0xffffffffu}) {
        tollern::id_index index(16);
        std::vector<int> keys;
        for (std::uint32_t id = 0; id < 3000; ++id) {
            keys.push_back(static_cast<int>(id) * 7);
            const auto [got, added] = index.find_or_add(
                tag, [&](std::uint32_t other) { return keys[other] == keys[id]; }, id);
            ASSERT_EQ(got, id);
            ASSERT_TRUE(added);
        }
        for (std::uint32_t id = 0; id < 3000; ++id) {
            const auto [got, added] = index.find_or_add(
                tag, [&](std::uint32_t other) { return keys[other] == static_cast<int>(id) * 7; }, 99999);
            EXPECT_EQ(got, id);
            EXPECT_FALSE(added);
        }
    }
}

TEST(UserTable, ListsTheSameWhateverTheKey)
{
    // Same memberships, different keys: one listing and one set of warnings.
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> lines;
    for (int g = 0; g < 200; ++g) {
        std::vector<std::string> members{"svc"};
        for (int u = g % 7; u < 400; u += 7 + g % 5) {
            char user[16];
            std::snprintf(user, sizeof user, "u%d", u);
            members.push_back(user);
        }
        lines.push_back({g % 150, members});  // some gids on two lines
    }
    auto listing = [&](sip_key key) {
        const outcome o = build(lines, key);
        return o.warnings + o.listing;
    };
    const std::string first = listing({1, 2});
    EXPECT_NE(first.find("more than once"), std::string::npos);
    EXPECT_EQ(listing({0xdeadbeef, 42}), first);
}

}  // namespace keyed
