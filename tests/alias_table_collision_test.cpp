// SPDX-License-Identifier: ISC
// The alias table finds a name among keys of the same hash by their bytes:
// keys of equal hash are made here, by search, and the table must never take
// one for another, nor a key for a name it begins or ends.
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alias_table.h"
#include "ravenet_map_util.h"
#include "run_program.h"

using namespace std::string_literals;
using namespace testing_support;
using ravenet::alias_table;

namespace {

// What the table answers for each name: the found key's value, or "-".
std::vector<std::string> answers(const alias_table& table, const std::vector<std::string>& names)
{
    std::vector<alias_table::name_query> queries;
    for (const std::string& n : names)
        queries.push_back({n});
    table.find_names(queries);
    std::vector<std::string> got;
    for (const auto& q : queries)
        got.push_back(q.found == alias_table::not_found ? "-" : std::string(table[q.found].value.value_or("(none)")));
    return got;
}

// The table read from a map holding the entries.
struct table_of {
    temp_dir dir;
    alias_table table;
    explicit table_of(const std::vector<std::pair<std::string, std::string>>& entries)
    {
        make_map(dir.file("m"), entries);
        auto walk = mapdb::ndbm_map::open_read(dir.file("m"));
        auto lookup = mapdb::ndbm_map::open_read(dir.file("m"));
        if (!table.read(lookup, walk))
            throw std::runtime_error("cannot read the map");
    }
};

// Names whose stored keys (with their NUL) share a hash, in pairs: a birthday
// search over generated names, about 4.6 pairs expected among 200,000.
std::vector<std::pair<std::string, std::string>> names_of_equal_hash()
{
    std::unordered_map<std::uint32_t, std::string> seen;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 200000; ++i) {
        const std::string name = std::string("user").append(std::to_string(i));
        const auto [it, added] = seen.try_emplace(alias_table::hash_of(z(name)), name);
        if (!added)
            pairs.emplace_back(it->second, name);
    }
    return pairs;
}

TEST(AliasTableCollisions, NamesOfEqualHashAreToldApartByTheirBytes)
{
    const auto pairs = names_of_equal_hash();
    ASSERT_GE(pairs.size(), 2u) << "too few names of equal hash to test with";
    std::vector<std::pair<std::string, std::string>> both, first_only;
    std::vector<std::string> names, want_both, want_first;
    for (const auto& [a, b] : pairs) {
        ASSERT_EQ(alias_table::hash_of(z(a)), alias_table::hash_of(z(b)));
        both.push_back({z(a), z("value of " + a)});
        both.push_back({z(b), z("value of " + b)});
        first_only.push_back({z(a), z("value of " + a)});
        names.insert(names.end(), {a, b});
        want_both.insert(want_both.end(), {z("value of " + a), z("value of " + b)});
        want_first.insert(want_first.end(), {z("value of " + a), "-"});
    }
    const table_of with_both(both), with_first(first_only);
    EXPECT_EQ(answers(with_both.table, names), want_both);
    // The second name has the first one's hash, and no key of its own.
    EXPECT_EQ(answers(with_first.table, names), want_first);
}

// A copy of the table's hash, taken a byte at a time: the search below runs
// it along one long text, which a hash of whole keys could not do in time.
// Its results are checked against the table's own hash before use.
struct running_hash {
    std::uint64_t h = 0xcbf29ce484222325u;
    void add(unsigned char c) { h = (h ^ c) * 0x100000001b3u; }
    static std::uint32_t finish(std::uint64_t h)
    {
        h ^= h >> 32;
        return static_cast<std::uint32_t>((h * 0x9e3779b97f4a7c15u) >> 32);
    }
    std::uint32_t key() const { return finish(h); }
    std::uint32_t name() const { return finish(h * 0x100000001b3u); }  // then a NUL
};

struct prefix_collision {
    std::string key;   // a stored key, without a NUL
    std::string name;  // a name whose key (with its NUL) has the same hash
};

// Keys that begin a name, or names that begin a key, of equal hash: along
// one text, the hash of each beginning as a key is met against the hash of
// each beginning as a name. Among 200,000 beginnings of each, about nine
// pairs are expected, either way round.
std::vector<prefix_collision> prefixes_of_equal_hash(const std::string& text)
{
    std::unordered_map<std::uint32_t, std::size_t> name_at;  // hash -> length of the name
    std::vector<std::uint32_t> key_hash(text.size() + 1);
    running_hash h;
    for (std::size_t n = 0;; ++n) {
        key_hash[n] = h.key();
        name_at.emplace(h.name(), n);
        if (n == text.size())
            break;
        h.add(static_cast<unsigned char>(text[n]));
    }
    std::vector<prefix_collision> found;
    for (std::size_t k = 0; k <= text.size(); ++k)
        if (const auto it = name_at.find(key_hash[k]); it != name_at.end() && it->second != k)
            found.push_back({text.substr(0, k), text.substr(0, it->second)});
    return found;
}

TEST(AliasTableCollisions, AKeyThatBeginsOrExtendsANameOfEqualHashIsNotThatName)
{
    std::string text(200000, ' ');
    std::uint64_t seed = 12345;
    for (char& c : text) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        c = static_cast<char>('a' + (seed >> 33) % 26);
    }
    const auto found = prefixes_of_equal_hash(text);
    std::size_t key_shorter = 0, key_longer = 0;
    for (const prefix_collision& c : found) {
        ASSERT_EQ(alias_table::hash_of(c.key), alias_table::hash_of(z(c.name)))
            << "the table's hash is no longer the one copied here";
        (c.key.size() <= c.name.size() ? key_shorter : key_longer) += 1;
    }
    ASSERT_GE(key_shorter, 1u) << "no key that begins a name of its hash was found";
    ASSERT_GE(key_longer, 1u) << "no name that begins a key of its hash was found";

    // Each key alone, then beside the name's own key: the name finds only
    // its own key, never the other of equal hash.
    for (const prefix_collision& c : found) {
        SCOPED_TRACE("key of " + std::to_string(c.key.size()) + " bytes, name of " + std::to_string(c.name.size()));
        const table_of key_alone({{c.key, z("the key")}});
        EXPECT_EQ(answers(key_alone.table, {c.name}), std::vector<std::string>{"-"});
        const table_of key_and_name({{c.key, z("the key")}, {z(c.name), z("the name")}});
        EXPECT_EQ(answers(key_and_name.table, {c.name}), std::vector<std::string>{z("the name")});
    }
    // And all of them in one table, where they share the index.
    std::vector<std::pair<std::string, std::string>> all;
    std::vector<std::string> names, want;
    for (const prefix_collision& c : found) {
        all.push_back({c.key, z("key " + std::to_string(c.key.size()))});
        all.push_back({z(c.name), z("name " + std::to_string(c.name.size()))});
        names.push_back(c.name);
        want.push_back(z("name " + std::to_string(c.name.size())));
    }
    const table_of together(all);
    EXPECT_EQ(answers(together.table, names), want);
}

// Keys a single step from a name, of the name's hash: found once by an
// exhaustive search (about 2^32 hashes, too slow for a test) against the
// table's hash as it stands. Should the hash change, new ones must be found.
TEST(AliasTableCollisions, AKeyOneStepFromANameOfEqualHashIsNotThatName)
{
    const prefix_collision rows[] = {
        {"uAOs3uU", "uAOs3u"},         // one byte more where the name's NUL would stand
        {"ops\0cxWWmx"s, "ops"},      // the name and its NUL, then more
    };
    for (const prefix_collision& c : rows) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(alias_table::hash_of(c.key), alias_table::hash_of(z(c.name)))
            << "the table's hash changed: these keys no longer share the name's hash";
        const table_of key_alone({{c.key, z("the key")}});
        EXPECT_EQ(answers(key_alone.table, {c.name}), std::vector<std::string>{"-"});
        const table_of key_and_name({{c.key, z("the key")}, {z(c.name), z("the name")}});
        EXPECT_EQ(answers(key_and_name.table, {c.name}), std::vector<std::string>{z("the name")});
    }
}

}  // namespace

namespace {

TEST(AliasTableMisses, ANameAfterEveryKeyIsNotFound)
{
    // A name that sorts after every key of its group ends the search at the
    // group's end, in the last group the end of the index: with as many keys
    // as the index holds room for (a power of two, as it grows), nothing lies
    // past it that a search could read.
    for (const int size : {1, 2, 4, 1024}) {
        SCOPED_TRACE(size);
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<std::string> absent;
        for (int i = 0; i < size; ++i)
            entries.emplace_back(z(std::string("k").append(std::to_string(i))), z("v"));
        for (int i = 0; i < 500; ++i)
            absent.push_back(std::string("absent").append(std::to_string(i)));
        const table_of t(entries);
        EXPECT_EQ(answers(t.table, absent), std::vector<std::string>(absent.size(), "-"));
        EXPECT_EQ(answers(t.table, {"k0"}), std::vector<std::string>{z("v")});
    }
}

}  // namespace
