// SPDX-License-Identifier: ISC
// The reverse pass reads the alias map whole and stores in an order of its
// choosing: the order must never change what the map holds or what the
// trace says.
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "alias_table.h"
#include "ravenet_map_util.h"
#include "reverse_pass.h"
#include "run_program.h"

using namespace std::string_literals;
using namespace testing_support;

namespace {

// Compares what the reverse pass and its alias table give with answers worked out here by hand,
// over real ndbm files in a temp_dir. The store-order test makes one alias map, replays its walk
// to get the wanted map and trace, then runs build on the same files and compares both. The
// alias_table tests read a map through a walking and a fetching handle and look names up in
// batches through answers. Names, addresses and traces are kept without NULs here, and z() adds
// the NUL where a key or value is stored.
struct expectation {
    std::string address, target, trace;
};

// Runs the pass over the map at in into out; returns the trace.
std::string build(const std::string& in, const std::string& out)
{
    // The position of an ndbm walk belongs to its handle, so the walk and the fetches each get a
    // handle of their own on the same files.
    auto lookup = mapdb::ndbm_map::open_read(in);
    auto walk = mapdb::ndbm_map::open_read(in);
    auto map = mapdb::ndbm_map::create(out);
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* trace = open_memstream(&buf, &len);
    std::string refusal;
    const auto result = ravenet::build_reverse_map(lookup, walk, map, trace, refusal);
    // open_memstream settles buf and len only at a flush or close, so the stream is closed before
    // they are read. The buffer is then the caller's to free.
    std::fclose(trace);
    std::string text(buf, len);
    std::free(buf);
    // An ASSERT cannot stand here, as it returns without a value and this function returns a
    // string.
    EXPECT_EQ(result, ravenet::pass_result::done);
    return text;
}

TEST(StoreOrder, TheBucketOrderStoresWhatTheWalksOrderWouldAndTracesTheWalk)
{
    temp_dir dir;
    std::vector<std::pair<std::string, std::string>> entries;
    std::map<std::string, expectation> expected;  // by stored alias key
    for (int i = 0; i < 4000; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
        case 0: {  // a plain address
            // For i = 8 the alias a8 holds u8@host1, so the reverse map must give u8@host1 the
            // target a8.
            const std::string addr = "u" + n + "@host" + std::to_string(i % 7);
            entries.emplace_back(z("a" + n), z(addr));
            expected[z("a" + n)] = {addr, "a" + n, "a" + n + " --> " + addr + "\n"};
            break;
        }
        case 1: {  // its user's own alias leads back to it
            // For i = 5, l5 leads to lu5@h and lu5 leads back to l5, so the target is lu5 and not
            // l5. The space stored before l5 must not show in the trace. The alias lu5 has no
            // expectation, so it must add neither an entry nor a trace line.
            const std::string addr = "lu" + n + "@h";
            entries.emplace_back(z("l" + n), z(addr));
            entries.emplace_back(z("lu" + n), z(" l" + n));
            expected[z("l" + n)] = {addr, "lu" + n, "lu" + n + " --> l" + n + " --> " + addr + "\n"};
            break;
        }
        case 2: {  // many aliases share one address: the last walked keeps it
            // The 1000 aliases of this case share 25 addresses, 40 to each: d2, d102, d202 and so
            // on all hold shared2@h.
            const std::string addr = "shared" + std::to_string(i % 50) + "@h";
            entries.emplace_back(z("d" + n), z(addr));
            expected[z("d" + n)] = {addr, "d" + n, "d" + n + " --> " + addr + "\n"};
            break;
        }
        default:  // stored without NULs; and a list, never turned around
            // The key and value lack their NULs here, yet the reverse entry is expected with them,
            // as the replay below stores through z().
            entries.emplace_back("r" + n, "r" + n + "!x");
            expected["r" + n] = {"r" + n + "!x", "r" + n, "r" + n + " --> r" + n + "!x\n"};
            entries.emplace_back(z("list" + n), z("a@b, c@d"));
        }
    }
    const std::string in = dir.file("aliases");
    make_map(in, entries);

    // The map stored as the walk meets the aliases, one store each.
    std::string want_trace;
    {
        auto walk_map = mapdb::ndbm_map::create(dir.file("walk"));
        for (const std::string& key : walk_order(in))
            if (const auto e = expected.find(key); e != expected.end()) {
                // A trace line is wanted even for an alias whose entry a later one replaces, so
                // the trace has more lines than the map has entries.
                want_trace += e->second.trace;
                ASSERT_TRUE(walk_map.store(z(e->second.address), z(e->second.target)));
            }
    }
    // The block above has ended, so the map being written is let go before its files are read
    // back.
    const map_entries walk = read_map(dir.file("walk"));

    EXPECT_EQ(build(in, dir.file("bucket")), want_trace);
    const map_entries bucket = read_map(dir.file("bucket"));
    EXPECT_EQ(bucket.size(), walk.size());
    // A plain truth check keeps a mismatch from printing thousands of entries.
    EXPECT_TRUE(bucket == walk);
}

// The table's answers for a list of names, each the alias's key and value,
// or "-" when not found.
std::vector<std::string> answers(const ravenet::alias_table& table, const std::vector<std::string>& names)
{
    std::vector<ravenet::alias_table::name_query> queries;
    for (const std::string& n : names)
        queries.push_back({n});
    table.find_names(queries);
    std::vector<std::string> got;
    for (const auto& q : queries) {
        // The marker is no index into the table, so it must be ruled out before table[q.found].
        if (q.found == ravenet::alias_table::not_found) {
            got.push_back("-");
            continue;
        }
        const auto a = table[q.found];
        got.push_back(std::string(a.key) + "=" + (a.value ? std::string(*a.value) : "(none)"));
    }
    return got;
}

// The two maps differ by the key gone, which the walk meets but the fetch cannot find: it stays in
// the table without a value. A name matches only a key made of that name and one NUL, so raw fails
// for want of a NUL and emb because its key goes on after it.
TEST(AliasTable, FindsExactlyTheNameAndItsNul)
{
    temp_dir dir;
    make_map(dir.file("walked"), {{z("alice"), z("x")}, {"raw"s, "v"s}, {"emb\0tail"s, z("e")}, {z("a"), z("1")},
                                  {z("ab"), z("2")}, {""s + '\0', z("empty")}, {z("gone"), z("g")}});
    make_map(dir.file("looked"), {{z("alice"), z("x")}, {"raw"s, "v"s}, {"emb\0tail"s, z("e")}, {z("a"), z("1")},
                                  {z("ab"), z("2")}, {""s + '\0', z("empty")}});
    auto walk = mapdb::ndbm_map::open_read(dir.file("walked"));
    auto lookup = mapdb::ndbm_map::open_read(dir.file("looked"));
    ravenet::alias_table table;
    ASSERT_TRUE(table.read(lookup, walk));
    EXPECT_EQ(table.size(), 7u);
    // The last name already ends in a NUL, so it would need a key with two. The empty name finds
    // the key that is a lone NUL.
    EXPECT_EQ(answers(table, {"alice", "raw", "emb", "a", "ab", "abc", "", "gone", "alic", "alice\0"s}),
              (std::vector<std::string>{z("alice") + "=" + z("x"), "-", "-", z("a") + "=" + z("1"),
                                        z("ab") + "=" + z("2"), "-", z("") + "=" + z("empty"),
                                        z("gone") + "=(none)", "-", "-"}));
}

TEST(AliasTable, FindsEveryNameOfALargeMapAndNoOther)
{
    temp_dir dir;
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 20000; ++i) {
        const std::string n = std::to_string(i);
        entries.emplace_back(z("n" + n), z("v" + n));
    }
    make_map(dir.file("m"), entries);
    auto walk = mapdb::ndbm_map::open_read(dir.file("m"));
    auto lookup = mapdb::ndbm_map::open_read(dir.file("m"));
    ravenet::alias_table table;
    ASSERT_TRUE(table.read(lookup, walk));
    std::vector<std::string> names, want;
    for (int i = 0; i < 20000; ++i) {
        const std::string n = std::to_string(i);
        names.push_back("n" + n);
        want.push_back(z("n" + n) + "=" + z("v" + n));
        // Each m name is as long as the n name before it, so only its content can tell it from a
        // stored key.
        names.push_back("m" + n);
        want.push_back("-");
    }
    EXPECT_TRUE(answers(table, names) == want);
}

}  // namespace
