// SPDX-License-Identifier: ISC
// The reverse pass at its edges: the input's memory maps once the pass is
// over, and every map size over a range where the store's look-ahead meets
// the end.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ravenet_map_util.h"
#include "reverse_pass.h"
#include "run_program.h"

using namespace testing_support;

namespace {

std::string numbered(const char* prefix, int i) { return std::string(prefix).append(std::to_string(i)); }

// Whether this process maps the file at path.
bool mapped(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // address perms offset dev inode [path]
        std::istringstream fields(line);
        std::string address, perms, offset, dev;
        unsigned long inode = 0;
        fields >> address >> perms >> offset >> dev >> inode;
        if (inode == st.st_ino && line.find(std::filesystem::path(path).filename().string()) != std::string::npos)
            return true;
    }
    return false;
}

TEST(ReversePassEdges, TheInputIsNoLongerMappedOnceThePassIsOver)
{
    // Past the pass, a read of the input is out of the bus-error guard: a
    // map cut short under it must not be reached through a memory map.
    temp_dir dir;
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 2000; ++i)
        entries.emplace_back(z(numbered("a", i)), z(numbered("u", i).append("@host")));
    make_map(dir.file("in"), entries);
    auto lookup = mapdb::ndbm_map::open_read(dir.file("in"));
    auto walk = mapdb::ndbm_map::open_read(dir.file("in"));
    ASSERT_TRUE(walk && lookup);
    ASSERT_TRUE(mapped(dir.file("in.pag"))) << "the library no longer maps its input: this test shows nothing";
    auto out = mapdb::ndbm_map::create(dir.file("out"));
    std::string refusal;
    ASSERT_EQ(ravenet::build_reverse_map(lookup, walk, out, nullptr, refusal), ravenet::pass_result::done);
    EXPECT_FALSE(mapped(dir.file("in.pag")));
}

TEST(ReversePassEdges, EveryMapSizeOverARangeIsBuiltWhole)
{
    // The store asks for entries ahead of the one it stores: at no size may
    // it reach past the last. Run as a program of its own, whose memory is
    // laid out afresh, so that the entries end where a page ends at some
    // of the sizes.
    temp_dir dir;
    std::vector<std::pair<std::string, std::string>> entries;
    for (int size = 4200; size <= 4330; ++size) {
        SCOPED_TRACE(size);
        while (entries.size() < static_cast<std::size_t>(size))
            entries.emplace_back(z(numbered("a", static_cast<int>(entries.size()))),
                                 z(numbered("u", static_cast<int>(entries.size())).append("@host")));
        const std::string in = dir.file("in" + std::to_string(size)), out = dir.file("out" + std::to_string(size));
        make_map(in, entries);
        const run_result r = run_program({RAVENET_BIN, in, out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const map_entries built = read_map(out);
        ASSERT_EQ(built.size(), static_cast<std::size_t>(size) + 2) << "every address, and the stamp";
        EXPECT_EQ(built.at(z(numbered("u", size - 1).append("@host"))), z(numbered("a", size - 1)));
    }
}

}  // namespace
