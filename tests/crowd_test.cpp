// SPDX-License-Identifier: ISC
// Keys made to share gdbm's hash, or its first bits: the maps get buckets
// that hold them at an ordinary map's cost, or the programs refuse before
// the first store and name every key of the crowd.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bucket_plan.h"
#include "colliding_keys.h"
#include "db.h"
#include "ravenet_map_util.h"
#include "run_program.h"

namespace {

using namespace testing_support;

const std::string ravenet_bin = RAVENET_BIN;
const std::string aliasmap_bin = ALIASMAP_BIN;

// What buckets of 4 (gdbm's own default here), 8, 16 and 32 KiB hold.
constexpr std::size_t capacity_4k = 166;
constexpr std::size_t capacity_8k = 336;
constexpr std::size_t capacity_16k = 678;
constexpr std::size_t capacity_32k = 1360;

const std::pair<std::string, std::string> old_files{"old dir", "old pag"};

TEST(CollidingKeys, ShareTheLibrarysHashAndDifferInBytes)
{
    for (const auto& [prefix, suffix] : {std::pair{"", "@crowd.example"}, std::pair{"c", ""},
                                         std::pair{"longer-prefix.", "!host"}}) {
        const std::size_t count = 700;
        const std::size_t pairs = colliding::pairs_for(count);
        std::set<std::string> keys;
        std::set<std::uint32_t> hashes;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string k = z(colliding::key(prefix, i, pairs, suffix));
            keys.insert(k);
            hashes.insert(mapdb::bucket_hash(k));
        }
        EXPECT_EQ(keys.size(), count) << prefix;
        EXPECT_EQ(hashes.size(), 1u) << prefix;
        EXPECT_EQ(colliding::gdbm_hash(*keys.begin()), *hashes.begin()) << prefix;
    }
}

TEST(CollidingKeys, ShareOnlyTheLeadingBitsAskedFor)
{
    for (const unsigned bits : {16u, 20u, 24u, 28u}) {
        const auto keys = colliding::leading_bits_keys("lead-", "@crowd.example", 337, bits, 0x12345678);
        ASSERT_EQ(keys.size(), 337u) << bits;
        std::set<std::uint32_t> hashes;
        for (const std::string& k : keys) {
            const std::uint32_t h = mapdb::bucket_hash(z(k));
            EXPECT_EQ(h >> (31 - bits), 0x12345678u >> (31 - bits)) << k;
            hashes.insert(h);
        }
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << bits;
        // Not one hash: no more keys share one than twice their part of
        // the hashes that share the bits.
        const std::size_t part = (2 * keys.size() + (std::size_t{1} << (31 - bits)) - 1) >> (31 - bits);
        EXPECT_GE(hashes.size(), (keys.size() + part - 1) / part) << bits;
    }
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> h)
{
    std::sort(h.begin(), h.end());
    return h;
}

// The hashes of n ordinary addresses.
std::vector<std::uint32_t> spread(std::size_t n)
{
    std::vector<std::uint32_t> h(n);
    for (std::size_t i = 0; i < n; ++i)
        h[i] = mapdb::bucket_hash(z("user" + std::to_string(i) + "@example.org"));
    return h;
}

// The hashes of count addresses that share their first bits with target's,
// spread over the rest.
std::vector<std::uint32_t> alike(std::size_t count, unsigned bits, std::uint32_t target)
{
    std::vector<std::uint32_t> h;
    for (const std::string& k : colliding::leading_bits_keys("c", "@crowd.example", count, bits, target))
        h.push_back(mapdb::bucket_hash(z(k)));
    EXPECT_EQ(h.size(), count);
    return h;
}

// count hashes that share their first bits with one at random, spread at
// random over the rest.
std::vector<std::uint32_t> alike_at_random(std::size_t count, unsigned bits, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    const std::uint32_t top = (rng() & 0x7fffffff) >> (31 - bits) << (31 - bits);
    std::vector<std::uint32_t> h(count);
    for (auto& x : h)
        x = top | (rng() & ((1u << (31 - bits)) - 1));
    return h;
}

std::vector<std::uint32_t> operator+(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::uint32_t> one_hash(std::size_t n) { return std::vector<std::uint32_t>(n, 12345); }

// Four hashes alike in their first 29 bits, in turn.
std::vector<std::uint32_t> four(std::size_t n)
{
    std::vector<std::uint32_t> h;
    for (std::uint32_t i = 0; i < n; ++i)
        h.push_back(0x40000000u | (i & 3));
    return h;
}

// count crowds of n keys of one hash each, the hashes spread evenly.
std::vector<std::uint32_t> many_crowds(std::size_t count, std::size_t n)
{
    std::vector<std::uint32_t> h;
    for (std::size_t c = 0; c < count; ++c)
        h.insert(h.end(), n, static_cast<std::uint32_t>((std::uint64_t{c} << 31) / count));
    return h;
}

// The bytes of keys and values a map of n aliases holds, at 40 a key.
std::size_t data_of(const std::vector<std::uint32_t>& h) { return 40 * h.size(); }

TEST(BucketPlan, TakesTheSmallestBlockThatBuildsAtAnOrdinaryCost)
{
    struct row {
        const char* what;
        std::vector<std::uint32_t> hashes;
        std::size_t block;
    };
    const auto ordinary = spread(200000);
    const row rows[] = {
        {"ordinary", ordinary, 4096},
        // Larger buckets would build it no faster.
        {"ordinary, two million", spread(2000000), 4096},
        {"a bucket's worth of one hash", one_hash(capacity_4k), 4096},
        {"one more", one_hash(capacity_4k + 1), 8192},
        {"one more among many", ordinary + one_hash(capacity_4k + 1), 8192},
        {"as many of one hash as 8 KiB holds", one_hash(capacity_8k), 8192},
        {"one more", one_hash(capacity_8k + 1), 16384},
        // 337 alike in 20 bits at 8 KiB: a directory of 2^21 entries.
        {"337 alike in 20 bits", ordinary + alike(337, 20, 0x2b3c4d5e), 16384},
        {"337 alike in 16 bits", ordinary + alike(337, 16, 0x5a5a5a5a), 16384},
        {"167 alike in 8 bits, no more than ordinary keys share", ordinary + alike_at_random(167, 8, 5), 4096},
        {"700 alike in 14 bits among a million", spread(1000000) + alike(700, 14, 0x2b3c4d5e), 16384},
        // 679 alike in 12 bits among 50,000: at 16 KiB a directory of 2^15
        // entries, twice over, and larger buckets at 32 KiB cost less room.
        {"679 alike in 12 bits among 50,000", spread(50000) + alike(679, 12, 0x2b3c4d5e), 32768},
        {"1300 of one hash among a million", spread(1000000) + one_hash(1300), 32768},
    };
    for (const row& r : rows) {
        const auto h = sorted(r.hashes);
        const mapdb::bucket_plan plan = mapdb::plan_buckets(h, data_of(h));
        EXPECT_TRUE(plan.fits) << r.what;
        EXPECT_EQ(plan.block_size, r.block) << r.what;
    }
}

TEST(BucketPlan, RefusesWhatNoBlockBuildsAtAnOrdinaryCostNamingTheCrowds)
{
    struct crowd {
        std::size_t keys;
        unsigned bits;
    };
    struct row {
        const char* what;
        std::vector<std::uint32_t> hashes;
        std::vector<crowd> crowds;  // those reported, in order of hash
    };
    const auto ordinary = spread(200000);
    const auto near_top = alike(3000, 20, 0x7fffffff);
    const row rows[] = {
        {"more of one hash than 32 KiB holds", one_hash(capacity_32k + 1), {{capacity_32k + 1, 31}}},
        // 32 KiB splits them to 30 bits.
        {"alike in 29 bits, past 32 KiB", ordinary + four(capacity_32k + 1), {{capacity_32k + 1, 29}}},
        {"3000 alike in 20 bits", ordinary + alike(3000, 20, 0x6b3c4d5e), {{3000, 20}}},
        // Each store reads back all those of its hash already in.
        {"1000 of one hash among 50,000", spread(50000) + one_hash(1000), {{1000, 31}}},
        // Two crowds, each of which alone would refuse the map, and one
        // of 200 keys alike in 24 bits, which alone would not.
        {"two crowds and a small one", ordinary + one_hash(capacity_32k + 1) + near_top + alike(200, 24, 0x40000000),
         {{capacity_32k + 1, 31}, {200, 24}, {3000, 20}}},
        // Nothing but crowds, each of one hash.
        {"200 crowds of 336 of one hash each", many_crowds(200, capacity_8k), std::vector<crowd>(200, {capacity_8k, 31})},
    };
    for (const row& r : rows) {
        const auto h = sorted(r.hashes);
        const mapdb::bucket_plan plan = mapdb::plan_buckets(h, data_of(h));
        EXPECT_FALSE(plan.fits) << r.what;
        ASSERT_EQ(plan.crowds.size(), r.crowds.size()) << r.what;
        for (std::size_t i = 0; i < r.crowds.size(); ++i) {
            const mapdb::hash_crowd& c = plan.crowds[i];
            EXPECT_EQ(c.keys, r.crowds[i].keys) << r.what << " " << i;
            EXPECT_EQ(c.bits, r.crowds[i].bits) << r.what << " " << i;
            EXPECT_EQ(static_cast<std::size_t>(
                          std::count_if(h.begin(), h.end(), [&](std::uint32_t x) { return mapdb::in_crowd(x, c); })),
                      c.keys)
                << r.what << " " << i;
        }
    }
}

TEST(BucketPlan, RefusesWithTheCrowdInWords)
{
    EXPECT_EQ(mapdb::refusal_reason({2, 31, 5}, "addresses", {"a@b", "c@d"}),
              "2 addresses share one hash, more than a map holds at the cost of an ordinary one; they are:\n"
              "  a@b\n  c@d");
    EXPECT_EQ(mapdb::refusal_reason({1, 19, 5}, "alias names", {"x"}),
              "1 alias names share the first 19 bits of their hash, more than a map holds at the cost of an ordinary "
              "one; they are:\n  x");
}

// Real keys in maps of each block size: the library holds as many keys in
// a bucket as the plan counts on, its directory ends at the depth the
// estimate foresaw, and its file is about the size foreseen.
TEST(BucketPlan, TheLibraryBuildsTheMapTheEstimateForesaw)
{
    struct row {
        std::size_t ordinary;
        std::size_t crowd;
        unsigned bits;
        std::size_t block;
    };
    const row rows[] = {{20000, 0, 0, 4096},     {20000, 0, 0, 65536},   {20000, 167, 19, 8192},
                        {20000, 337, 18, 4096},  {20000, 337, 18, 16384}, {50000, 679, 12, 16384},
                        {20000, 1000, 31, 32768}};
    for (const row r : rows) {
        temp_dir dir;
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < r.ordinary; ++i)
            keys.push_back(z("user" + std::to_string(i) + "@example.org"));
        const std::vector<std::string> crowd =
            r.bits == 31 ? [&] {
                std::vector<std::string> k;
                for (std::size_t i = 0; i < r.crowd; ++i)
                    k.push_back(colliding::key("c", i, colliding::pairs_for(r.crowd), "@crowd.example"));
                return k;
            }()
                         : colliding::leading_bits_keys("c", "@crowd.example", r.crowd, r.bits, 99);
        for (const std::string& k : crowd)
            keys.push_back(z(k));
        ASSERT_EQ(keys.size(), r.ordinary + r.crowd);
        std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
            return mapdb::bucket_hash(a) < mapdb::bucket_hash(b);
        });
        std::vector<std::uint32_t> hashes;
        std::size_t data = 0;
        for (const std::string& k : keys) {
            hashes.push_back(mapdb::bucket_hash(k));
            data += 2 * k.size();
        }
        const mapdb::map_estimate e = mapdb::estimate_map(hashes, r.block, data);
        const std::string what = std::to_string(r.crowd) + " alike in " + std::to_string(r.bits) + " bits at " +
                                 std::to_string(r.block);
        ASSERT_TRUE(e.holds) << what;
        {
            mapdb::ndbm_map map = mapdb::ndbm_map::create(dir.file("m"), r.block);
            ASSERT_TRUE(map);
            EXPECT_EQ(map.block_size(), r.block);
            EXPECT_EQ(map.bucket_capacity(), mapdb::bucket_capacity(r.block));
            for (const std::string& k : keys)
                ASSERT_TRUE(map.store(k, k));
            EXPECT_EQ(map.directory_depth(), e.depth) << what;
        }
        const auto size = static_cast<double>(std::filesystem::file_size(dir.file("m.pag")));
        EXPECT_NEAR(size / e.bytes, 1, 0.1) << what << ": " << size << " bytes, " << e.bytes << " foreseen";
        EXPECT_EQ(read_map(dir.file("m")).size(), keys.size()) << what;
    }
}

// A crowd: how many keys, and how many leading bits of their hash they
// share (31: all of it).
struct crowd_shape {
    std::size_t keys;
    unsigned bits;
};

// The crowd's keys, each with prefix and suffix.
std::vector<std::string> crowd_keys(const crowd_shape& c, const std::string& prefix, const std::string& suffix)
{
    if (c.bits < 31)
        return colliding::leading_bits_keys(prefix, suffix, c.keys, c.bits, 0x2b3c4d5e);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < c.keys; ++i)
        keys.push_back(colliding::key(prefix, i, colliding::pairs_for(c.keys), suffix));
    return keys;
}

// Built whole beside 300 ordinary keys, in a map whose directory is no
// deeper than its first block holds: the crowd fits in one bucket.
const crowd_shape built[] = {{capacity_4k + 1, 31}, {capacity_8k, 31}, {capacity_4k + 1, 20},
                             {capacity_8k + 1, 19}, {capacity_16k + 1, 20}};
// Refused: more of one hash than any bucket holds; more of one hash than
// can be read back at every store at an ordinary cost; more alike in 20
// bits than the largest bucket holds.
const crowd_shape refused[] = {{capacity_32k + 1, 31}, {1000, 31}, {3000, 20}};

// "N keys share ...", as the refusal says it.
std::string shares(const crowd_shape& c, const std::string& keys = "keys")
{
    return std::to_string(c.keys) + " " + keys +
           (c.bits == 31 ? " share one hash" : " share the first " + std::to_string(c.bits) + " bits of their hash");
}

// The refusal's reason for a crowd, every member on a line of its own
// after two blanks, in byte order: those of the crowd's keys, and any other
// key whose hash shares as many bits.
std::string refusal(const crowd_shape& crowd, const std::string& keys, const std::vector<std::string>& all,
                    const std::vector<std::string>& members)
{
    const std::uint32_t top = mapdb::bucket_hash(z(members.front())) >> (31 - crowd.bits);
    std::set<std::string> named;
    for (const std::string& k : all)
        if (mapdb::bucket_hash(z(k)) >> (31 - crowd.bits) == top)
            named.insert(k);
    EXPECT_EQ(named.size(), crowd.keys);  // the crowd's own
    std::string text = shares(crowd, keys) + ", more than a map holds at the cost of an ordinary one; they are:\n";
    for (const std::string& k : named)
        text += "  " + k + "\n";
    return text;
}

// The deepest directory a map of few keys has: one block of it.
void expect_shallow(const std::string& map)
{
    mapdb::ndbm_map m = mapdb::ndbm_map::open_read(map);
    ASSERT_TRUE(m);
    EXPECT_LE(std::size_t{8} << m.directory_depth(), m.block_size()) << map;
}

// An alias map with ordinary aliases and the crowd's addresses; the
// expected reverse entries go into want, the addresses into addresses.
std::string crowded_input(const temp_dir& dir, const crowd_shape& crowd, map_entries& want,
                          std::vector<std::string>& addresses, std::vector<std::string>& crowded)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "user" + std::to_string(i), address = name + "@example.org";
        entries.emplace_back(z(name), z(address));
        want[z(address)] = z(name);
        addresses.push_back(address);
    }
    crowded = crowd_keys(crowd, "", "@crowd.example");
    EXPECT_EQ(crowded.size(), crowd.keys);
    for (std::size_t i = 0; i < crowded.size(); ++i) {
        const std::string name = "crowd" + std::to_string(i);
        entries.emplace_back(z(name), z(crowded[i]));
        want[z(crowded[i])] = z(name);
        addresses.push_back(crowded[i]);
    }
    const std::string in = dir.file("aliases");
    make_map(in, entries);
    return in;
}

TEST(CrowdedHash, RavenetBuildsAMapWithEveryAddressOfACrowd)
{
    for (const crowd_shape& crowd : built) {
        temp_dir dir;
        map_entries want;
        std::vector<std::string> addresses, crowded;
        const std::string in = crowded_input(dir, crowd, want, addresses, crowded);
        const std::string out = dir.file("rev");
        const run_result r = run_program({ravenet_bin, in, out}, run_options().time_limit(30));
        EXPECT_EQ(r.out, "") << shares(crowd);
        EXPECT_EQ(r.err, "") << shares(crowd);
        ASSERT_EQ(r.status, 0) << shares(crowd);
        map_entries got = read_map(out);
        got.erase("QD_LAST_MODIFIED");
        got.erase("QD_MASTER_NAME");
        EXPECT_EQ(got, want) << shares(crowd);
        expect_shallow(out);
        // The map it made reads as any other, ravenet's own input included.
        EXPECT_EQ(run_program({ravenet_bin, out, dir.file("again")}).status, 0);
    }
}

TEST(CrowdedHash, RavenetRefusesWhatNoBlockHoldsNamingTheCrowdAndKeepsTheOldMap)
{
    for (const crowd_shape& crowd : refused) {
        temp_dir dir;
        map_entries want;
        std::vector<std::string> addresses, crowded;
        const std::string in = crowded_input(dir, crowd, want, addresses, crowded);
        const std::string out = dir.file("rev");
        dir.write("rev.dir", "old dir");
        dir.write("rev.pag", "old pag");
        const run_result r = run_program({ravenet_bin, in, out}, run_options().time_limit(30));
        EXPECT_EQ(r.out, "Unable to write output database " + out + "\n");
        EXPECT_EQ(r.err, "ravenet: " + out + ": " + refusal(crowd, "addresses", addresses, crowded)) << shares(crowd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(map_files(out), old_files);
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
    }
}

// An address is one key however many aliases give it: a crowd as large as
// 8 KiB holds, each address given by two aliases, is built there, not
// refused for twice its size.
TEST(CrowdedHash, RavenetCountsAnAddressGivenByTwoAliasesOnce)
{
    const crowd_shape crowd = {capacity_8k, 31};
    temp_dir dir;
    const std::vector<std::string> addresses = crowd_keys(crowd, "", "@crowd.example");
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        entries.emplace_back(z("crowd" + std::to_string(i)), z(addresses[i]));
        entries.emplace_back(z("again" + std::to_string(i)), z(addresses[i]));
    }
    const std::string in = dir.file("aliases"), out = dir.file("rev");
    make_map(in, entries);
    const run_result r = run_program({ravenet_bin, in, out}, run_options().time_limit(30));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    map_entries got = read_map(out);
    got.erase("QD_LAST_MODIFIED");
    got.erase("QD_MASTER_NAME");
    ASSERT_EQ(got.size(), addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string& name = got[z(addresses[i])];
        EXPECT_TRUE(name == z("crowd" + std::to_string(i)) || name == z("again" + std::to_string(i))) << name;
    }
    mapdb::ndbm_map m = mapdb::ndbm_map::open_read(out);
    EXPECT_EQ(m.block_size(), 8192u);
}

// An aliases text of ordinary names and the crowd's names.
std::string crowded_text(const temp_dir& dir, const crowd_shape& crowd, map_entries& want,
                         std::vector<std::string>& names, std::vector<std::string>& crowded)
{
    std::string text;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "user" + std::to_string(i);
        text += name + ": " + name + "@example.org\n";
        want[z(name)] = z(" " + name + "@example.org");
        names.push_back(name);
    }
    crowded = crowd_keys(crowd, "c", "");
    EXPECT_EQ(crowded.size(), crowd.keys);
    for (const std::string& name : crowded) {
        text += name + ": x@crowd.example\n";
        want[z(name)] = z(" x@crowd.example");
        names.push_back(name);
    }
    return dir.write("aliases.txt", text);
}

TEST(CrowdedHash, AliasmapLoadsEveryNameOfACrowd)
{
    for (const crowd_shape& crowd : built) {
        temp_dir dir;
        map_entries want;
        std::vector<std::string> names, crowded;
        const std::string text = crowded_text(dir, crowd, want, names, crowded);
        const std::string map = dir.file("map");
        const run_result r = run_program({aliasmap_bin, "load", text, map}, run_options().time_limit(30));
        EXPECT_EQ(r.err, "") << shares(crowd);
        ASSERT_EQ(r.status, 0) << shares(crowd);
        EXPECT_EQ(read_map(map), want) << shares(crowd);
        expect_shallow(map);
    }
}

TEST(CrowdedHash, AliasmapRefusesWhatNoBlockHoldsNamingTheCrowdAndKeepsTheOldMap)
{
    for (const crowd_shape& crowd : refused) {
        temp_dir dir;
        map_entries want;
        std::vector<std::string> names, crowded;
        const std::string text = crowded_text(dir, crowd, want, names, crowded);
        const std::string map = dir.file("map");
        dir.write("map.dir", "old dir");
        dir.write("map.pag", "old pag");
        const run_result r = run_program({aliasmap_bin, "load", text, map}, run_options().time_limit(30));
        EXPECT_EQ(r.err, "aliasmap: " + map + ": " + refusal(crowd, "alias names", names, crowded)) << shares(crowd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(map_files(map), old_files);
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
    }
}

}  // namespace
