// SPDX-License-Identifier: ISC
// Keys made to share gdbm's hash: the maps get buckets that hold them, or
// the programs refuse before the first store and say why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// What 4, 8 and 16 KiB buckets hold: gdbm's own default here, the most
// keys of one hash a map takes, the largest bucket a map is given.
constexpr std::size_t default_capacity = 166;
constexpr std::size_t largest_capacity = 336;
constexpr std::size_t biggest_capacity = 678;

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

// n hashes spread at random, as ordinary keys give.
std::vector<std::uint32_t> spread(std::size_t n)
{
    std::mt19937 rng(7);
    std::vector<std::uint32_t> h(n);
    for (auto& x : h)
        x = rng() & 0x7fffffff;
    return h;
}

// count hashes that share their first bits with one at random, spread
// over the rest.
std::vector<std::uint32_t> alike(std::size_t count, unsigned bits, std::uint32_t seed)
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

TEST(BucketPlan, ChoosesTheSmallestBlockThatKeepsTheDirectoryShallow)
{
    struct row {
        const char* what;
        std::vector<std::uint32_t> hashes;
        std::size_t block;  // 0: refused
        std::size_t crowd;  // the keys reported when refused
        unsigned bits;
    };
    const std::vector<std::uint32_t> one_hash(1, 12345);
    auto times = [](std::vector<std::uint32_t> h, std::size_t n) {
        std::vector<std::uint32_t> all;
        while (n-- > 0)
            all = all + h;
        return all;
    };
    // Four hashes alike in their first 29 bits, in turn.
    auto four = [](std::size_t n) {
        std::vector<std::uint32_t> h;
        for (std::uint32_t i = 0; i < n; ++i)
            h.push_back(0x40000000u | (i & 3));
        return h;
    };
    const auto ordinary = spread(200000);
    const row rows[] = {
        {"ordinary", ordinary, 4096, 0, 0},
        // Larger buckets would build it faster, but its readers would pay.
        {"ordinary, two million", spread(2000000), 4096, 0, 0},
        {"a bucket's worth of one hash", times(one_hash, default_capacity), 4096, 0, 0},
        {"one more", times(one_hash, default_capacity + 1), 8192, 0, 0},
        {"one more among many", ordinary + times(one_hash, default_capacity + 1), 8192, 0, 0},
        {"as many of one hash as a map holds", times(one_hash, largest_capacity), 8192, 0, 0},
        {"more of one hash than a map holds", times(one_hash, largest_capacity + 1), 0, largest_capacity + 1, 31},
        {"alike in 29 bits", four(default_capacity + 1), 8192, 0, 0},
        {"alike in 29 bits, past 8 KiB", four(largest_capacity + 1), 16384, 0, 0},
        {"alike in 29 bits, past 16 KiB", four(biggest_capacity + 1), 0, biggest_capacity + 1, 29},
        // Crowds that share only some leading bits, among ordinary keys:
        // a bucket that holds them keeps the directory as it would be.
        {"167 alike in 20 bits", ordinary + alike(167, 20, 1), 8192, 0, 0},
        {"337 alike in 20 bits", ordinary + alike(337, 20, 2), 16384, 0, 0},
        {"337 alike in 16 bits", ordinary + alike(337, 16, 3), 16384, 0, 0},
        {"679 alike in 20 bits", ordinary + alike(biggest_capacity + 1, 20, 4), 0, biggest_capacity + 1, 20},
        // Alike in no more bits than ordinary keys of the map's size share.
        {"167 alike in 8 bits", ordinary + alike(167, 8, 5), 4096, 0, 0},
    };
    for (const row& r : rows) {
        const auto h = sorted(r.hashes);
        const mapdb::bucket_plan plan = mapdb::plan_buckets(h);
        EXPECT_EQ(plan.fits, r.block != 0) << r.what;
        if (r.block != 0) {
            EXPECT_EQ(plan.block_size, r.block) << r.what;
            continue;
        }
        EXPECT_EQ(plan.crowd.keys, r.crowd) << r.what;
        EXPECT_EQ(plan.crowd.bits, r.bits) << r.what;
        EXPECT_TRUE(mapdb::in_crowd(r.hashes.back(), plan.crowd)) << r.what;
    }
}

TEST(BucketPlan, RefusesWithTheCrowdInWords)
{
    EXPECT_EQ(mapdb::refusal_reason({337, 31, 5}, "addresses", "a@b"),
              "337 addresses share one hash, more than a map can hold; among them a@b");
    EXPECT_EQ(mapdb::refusal_reason({700, 19, 5}, "alias names", "x"),
              "700 alias names share the first 19 bits of their hash, more than a map can hold; among them x");
}

// Real keys in maps of each block size the plan takes: the library holds
// as many keys in a bucket as the plan counts on, and its directory ends at
// the depth the plan foresaw.
TEST(BucketPlan, TheLibraryBuildsTheMapThePlanForesaw)
{
    struct row {
        std::size_t crowd;
        unsigned bits;
        std::size_t block;
    };
    for (const row r : {row{0, 0, 4096}, row{167, 19, 8192}, row{337, 18, 16384}}) {
        temp_dir dir;
        std::vector<std::string> keys;
        for (int i = 0; i < 20000; ++i)
            keys.push_back(z("user" + std::to_string(i) + "@example.org"));
        for (const std::string& k : colliding::leading_bits_keys("c", "@crowd.example", r.crowd, r.bits, 99))
            keys.push_back(z(k));
        ASSERT_EQ(keys.size(), 20000 + r.crowd);
        std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
            return mapdb::bucket_hash(a) < mapdb::bucket_hash(b);
        });
        std::vector<std::uint32_t> hashes;
        for (const std::string& k : keys)
            hashes.push_back(mapdb::bucket_hash(k));
        const mapdb::bucket_plan plan = mapdb::plan_buckets(hashes);
        ASSERT_TRUE(plan.fits);
        EXPECT_EQ(plan.block_size, r.block) << r.crowd;
        mapdb::ndbm_map map = mapdb::ndbm_map::create(dir.file("m"));
        ASSERT_TRUE(map.prepare(plan, mapdb::store_order::hash));
        EXPECT_EQ(map.block_size(), plan.block_size);
        EXPECT_EQ(map.bucket_capacity(), mapdb::bucket_capacity(plan.block_size));
        for (const std::string& k : keys)
            ASSERT_TRUE(map.store(k, "v"));
        EXPECT_EQ(map.directory_depth(), plan.depth) << r.crowd;
        std::size_t walked = 0;
        for (auto k = map.first_key(); k; k = map.next_key())
            ++walked;
        EXPECT_EQ(walked, keys.size());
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

// Builds whole, in a map whose directory is no deeper than its first block
// holds: the crowd fits in one bucket.
const crowd_shape built[] = {{default_capacity + 1, 31}, {largest_capacity, 31}, {default_capacity + 1, 20},
                             {largest_capacity + 1, 19}};
// Refused: more of one hash than a map holds, more alike in 20 bits than the
// largest bucket holds.
const crowd_shape refused[] = {{largest_capacity + 1, 31}, {biggest_capacity + 1, 20}};

// "N keys share ...", as the refusal says it.
std::string shares(const crowd_shape& c, const std::string& keys = "keys")
{
    return std::to_string(c.keys) + " " + keys +
           (c.bits == 31 ? " share one hash" : " share the first " + std::to_string(c.bits) + " bits of their hash");
}

// The deepest directory a map of few keys has: one block of it.
void expect_shallow(const std::string& map)
{
    mapdb::ndbm_map m = mapdb::ndbm_map::open_read(map);
    ASSERT_TRUE(m);
    EXPECT_LE(std::size_t{8} << m.directory_depth(), m.block_size()) << map;
}

// An alias map with ordinary aliases and the crowd's addresses; the
// expected reverse entries go into want.
std::string crowded_input(const temp_dir& dir, const crowd_shape& crowd, map_entries& want)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "user" + std::to_string(i), address = name + "@example.org";
        entries.emplace_back(z(name), z(address));
        want[z(address)] = z(name);
    }
    const std::vector<std::string> addresses = crowd_keys(crowd, "", "@crowd.example");
    EXPECT_EQ(addresses.size(), crowd.keys);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string name = "crowd" + std::to_string(i);
        entries.emplace_back(z(name), z(addresses[i]));
        want[z(addresses[i])] = z(name);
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
        const std::string in = crowded_input(dir, crowd, want);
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

TEST(CrowdedHash, RavenetRefusesACrowdNoBucketHoldsAndKeepsTheOldMap)
{
    for (const crowd_shape& crowd : refused) {
        temp_dir dir;
        map_entries want;
        const std::string in = crowded_input(dir, crowd, want);
        const std::string out = dir.file("rev");
        dir.write("rev.dir", "old dir");
        dir.write("rev.pag", "old pag");
        const run_result r = run_program({ravenet_bin, in, out}, run_options().time_limit(30));
        EXPECT_EQ(r.out, "Unable to write output database " + out + "\n");
        const std::string reason =
            "ravenet: " + out + ": " + shares(crowd, "addresses") + ", more than a map can hold; among them ";
        EXPECT_EQ(r.err.rfind(reason, 0), 0u) << r.err;
        const std::string example = r.err.substr(std::min(r.err.size(), reason.size()));
        EXPECT_TRUE(example.ends_with("@crowd.example\n")) << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(map_files(out), old_files);
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
    }
}

// An address is one key however many aliases give it: a crowd as large as
// a map holds, each address given by two aliases, is built, not refused for
// twice its size.
TEST(CrowdedHash, RavenetCountsAnAddressGivenByTwoAliasesOnce)
{
    const crowd_shape crowd = {largest_capacity, 31};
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
    expect_shallow(out);
}

// An aliases text of ordinary names and the crowd's names.
std::string crowded_text(const temp_dir& dir, const crowd_shape& crowd, map_entries& want)
{
    std::string text;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "user" + std::to_string(i);
        text += name + ": " + name + "@example.org\n";
        want[z(name)] = z(" " + name + "@example.org");
    }
    const std::vector<std::string> names = crowd_keys(crowd, "c", "");
    EXPECT_EQ(names.size(), crowd.keys);
    for (const std::string& name : names) {
        text += name + ": x@crowd.example\n";
        want[z(name)] = z(" x@crowd.example");
    }
    return dir.write("aliases.txt", text);
}

TEST(CrowdedHash, AliasmapLoadsEveryNameOfACrowd)
{
    for (const crowd_shape& crowd : built) {
        temp_dir dir;
        map_entries want;
        const std::string text = crowded_text(dir, crowd, want);
        const std::string map = dir.file("map");
        const run_result r = run_program({aliasmap_bin, "load", text, map}, run_options().time_limit(30));
        EXPECT_EQ(r.err, "") << shares(crowd);
        ASSERT_EQ(r.status, 0) << shares(crowd);
        EXPECT_EQ(read_map(map), want) << shares(crowd);
        expect_shallow(map);
    }
}

TEST(CrowdedHash, AliasmapRefusesACrowdNoBucketHoldsAndKeepsTheOldMap)
{
    for (const crowd_shape& crowd : refused) {
        temp_dir dir;
        map_entries want;
        const std::string text = crowded_text(dir, crowd, want);
        const std::string map = dir.file("map");
        dir.write("map.dir", "old dir");
        dir.write("map.pag", "old pag");
        const run_result r = run_program({aliasmap_bin, "load", text, map}, run_options().time_limit(30));
        const std::string reason =
            "aliasmap: " + map + ": " + shares(crowd, "alias names") + ", more than a map can hold; among them c";
        EXPECT_EQ(r.err.rfind(reason, 0), 0u) << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(map_files(map), old_files);
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
    }
}

}  // namespace
