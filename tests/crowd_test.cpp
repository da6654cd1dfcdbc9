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

// gdbm's own default here, and what 8 KiB buckets hold.
constexpr std::size_t default_capacity = 166;
constexpr std::size_t largest_capacity = 336;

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

TEST(BucketPlan, ChoosesTheSmallestBlockThatHoldsTheCrowd)
{
    struct row {
        const char* what;
        std::vector<std::uint32_t> hashes;
        bool fits;
        std::size_t block;
        std::size_t crowd;  // the keys reported when refused
        unsigned bits;
    };
    std::vector<std::uint32_t> full(default_capacity + 1, 12345);
    std::vector<std::uint32_t> at_most(largest_capacity, 12345);
    std::vector<std::uint32_t> too_many(largest_capacity + 1, 12345);
    // Distinct hashes alike in their first 30 bits: split apart only by a
    // directory of 2^31 entries.
    std::vector<std::uint32_t> prefix;
    for (std::uint32_t i = 0; i <= default_capacity; ++i)
        prefix.push_back(0x40000000u | (i & 1));
    std::vector<std::uint32_t> prefix_too_many;
    for (std::uint32_t i = 0; i <= largest_capacity; ++i)
        prefix_too_many.push_back(0x40000000u | (i & 1));
    auto big_and_full = spread(200000);
    big_and_full.insert(big_and_full.end(), full.begin(), full.end());
    const row rows[] = {
        {"ordinary", spread(200000), true, 4096, 0, 0},
        {"a bucket's worth of one hash", std::vector<std::uint32_t>(default_capacity, 9), true, 4096, 0, 0},
        {"one more", full, true, 8192, 0, 0},
        {"one more among many", big_and_full, true, 8192, 0, 0},
        {"as many as the largest holds", at_most, true, 8192, 0, 0},
        {"more than the largest holds", too_many, false, 4096, largest_capacity + 1, 31},
        {"alike in 30 bits", prefix, true, 8192, 0, 0},
        {"alike in 30 bits, too many", prefix_too_many, false, 4096, largest_capacity + 1, 30},
    };
    for (const row& r : rows) {
        const auto h = sorted(r.hashes);
        const mapdb::bucket_plan plan = mapdb::plan_buckets(h, 4096, default_capacity, 40 * h.size());
        EXPECT_EQ(plan.fits, r.fits) << r.what;
        EXPECT_EQ(plan.block_size, r.block) << r.what;
        if (!r.fits) {
            EXPECT_EQ(plan.crowd.keys, r.crowd) << r.what;
            EXPECT_EQ(plan.crowd.bits, r.bits) << r.what;
            EXPECT_TRUE(mapdb::in_crowd(r.hashes.back(), plan.crowd)) << r.what;
        }
    }
    // A library that tells nothing of its buckets keeps its own choice.
    EXPECT_TRUE(mapdb::plan_buckets(sorted(too_many), 4096, 0, 1000).fits);
}

TEST(BucketPlan, TheChosenBlockHoldsWhatThePlanCounts)
{
    temp_dir dir;
    mapdb::ndbm_map map = mapdb::ndbm_map::create(dir.file("m"));
    ASSERT_TRUE(map);
    EXPECT_EQ(map.bucket_capacity(), default_capacity);
    ASSERT_TRUE(map.recreate(mapdb::largest_block_size));
    EXPECT_EQ(map.block_size(), mapdb::largest_block_size);
    EXPECT_EQ(map.bucket_capacity(), largest_capacity);
    // A crowd that fills the largest bucket the library makes fits, one more does not.
    std::vector<std::uint32_t> crowd(map.bucket_capacity(), 5);
    EXPECT_EQ(mapdb::plan_buckets(crowd, 4096, default_capacity, 0).block_size, mapdb::largest_block_size);
    crowd.push_back(5);
    EXPECT_FALSE(mapdb::plan_buckets(crowd, 4096, default_capacity, 0).fits);
}

// An alias map with ordinary aliases and crowd more whose addresses share
// one hash; the expected reverse entries go into want.
std::string crowded_input(const temp_dir& dir, std::size_t crowd, map_entries& want)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "user" + std::to_string(i), address = name + "@example.org";
        entries.emplace_back(z(name), z(address));
        want[z(address)] = z(name);
    }
    const std::size_t pairs = colliding::pairs_for(crowd);
    for (std::size_t i = 0; i < crowd; ++i) {
        const std::string name = "crowd" + std::to_string(i);
        const std::string address = colliding::key("", i, pairs, "@crowd.example");
        entries.emplace_back(z(name), z(address));
        want[z(address)] = z(name);
    }
    const std::string in = dir.file("aliases");
    make_map(in, entries);
    return in;
}

TEST(CrowdedHash, RavenetBuildsAMapWithEveryAddressOfACrowd)
{
    for (const std::size_t crowd : {default_capacity + 1, largest_capacity}) {
        temp_dir dir;
        map_entries want;
        const std::string in = crowded_input(dir, crowd, want);
        const std::string out = dir.file("rev");
        const run_result r = run_program({ravenet_bin, in, out}, run_options().time_limit(30));
        EXPECT_EQ(r.out, "") << crowd;
        EXPECT_EQ(r.err, "") << crowd;
        ASSERT_EQ(r.status, 0) << crowd;
        map_entries got = read_map(out);
        got.erase("QD_LAST_MODIFIED");
        got.erase("QD_MASTER_NAME");
        EXPECT_EQ(got, want) << crowd;
        // The map it made reads as any other, ravenet's own input included.
        EXPECT_EQ(run_program({ravenet_bin, out, dir.file("again")}).status, 0);
    }
}

TEST(CrowdedHash, RavenetRefusesACrowdNoBucketHoldsAndKeepsTheOldMap)
{
    temp_dir dir;
    map_entries want;
    const std::string in = crowded_input(dir, largest_capacity + 1, want);
    const std::string out = dir.file("rev");
    dir.write("rev.dir", "old dir");
    dir.write("rev.pag", "old pag");
    const run_result r = run_program({ravenet_bin, in, out}, run_options().time_limit(30));
    EXPECT_EQ(r.out, "Unable to write output database " + out + "\n");
    const std::string reason = "ravenet: " + out + ": " + std::to_string(largest_capacity + 1) +
                               " addresses share one hash, more than a map can hold; among them ";
    EXPECT_EQ(r.err.rfind(reason, 0), 0u) << r.err;
    const std::string example = r.err.substr(std::min(r.err.size(), reason.size()));
    EXPECT_TRUE(example.ends_with("@crowd.example\n")) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(map_files(out), old_files);
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
}

// An aliases text of ordinary names and crowd names that share one hash.
std::string crowded_text(const temp_dir& dir, std::size_t crowd, map_entries& want)
{
    std::string text;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "user" + std::to_string(i);
        text += name + ": " + name + "@example.org\n";
        want[z(name)] = z(" " + name + "@example.org");
    }
    const std::size_t pairs = colliding::pairs_for(crowd);
    for (std::size_t i = 0; i < crowd; ++i) {
        const std::string name = colliding::key("c", i, pairs, "");
        text += name + ": x@crowd.example\n";
        want[z(name)] = z(" x@crowd.example");
    }
    return dir.write("aliases.txt", text);
}

TEST(CrowdedHash, AliasmapLoadsEveryNameOfACrowd)
{
    for (const std::size_t crowd : {default_capacity + 1, largest_capacity}) {
        temp_dir dir;
        map_entries want;
        const std::string text = crowded_text(dir, crowd, want);
        const std::string map = dir.file("map");
        const run_result r = run_program({aliasmap_bin, "load", text, map}, run_options().time_limit(30));
        EXPECT_EQ(r.err, "") << crowd;
        ASSERT_EQ(r.status, 0) << crowd;
        EXPECT_EQ(read_map(map), want) << crowd;
    }
}

TEST(CrowdedHash, AliasmapRefusesACrowdNoBucketHoldsAndKeepsTheOldMap)
{
    temp_dir dir;
    map_entries want;
    const std::string text = crowded_text(dir, largest_capacity + 1, want);
    const std::string map = dir.file("map");
    dir.write("map.dir", "old dir");
    dir.write("map.pag", "old pag");
    const run_result r = run_program({aliasmap_bin, "load", text, map}, run_options().time_limit(30));
    const std::string reason = "aliasmap: " + map + ": " + std::to_string(largest_capacity + 1) +
                               " alias names share one hash, more than a map can hold; among them c";
    EXPECT_EQ(r.err.rfind(reason, 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(map_files(map), old_files);
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
}

}  // namespace
