// SPDX-License-Identifier: ISC
// aliasmap at the edges of its reads and writes: a text that comes through
// a pipe in pieces, a store that fails, a key that the walk finds and the
// fetch does not.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ravenet_map_util.h"
#include "run_program.h"

using namespace testing_support;

namespace {

const std::string aliasmap = ALIASMAP_BIN;

TEST(AliasmapEdges, APipedTextInPiecesIsReadToItsEnd)
{
    temp_dir dir;
    const std::string fifo = dir.file("aliases"), map = dir.file("map");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid = start_program({aliasmap, "load", fifo, map}, dir.file("out"), dir.file("err"));
    const int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    // A reader that stops early shows as a failed write, not as SIGPIPE.
    const auto pipe_was = signal(SIGPIPE, SIG_IGN);
    // Each piece is in the pipe alone when the program reads: one of them a
    // single byte, and the last a single byte too.
    for (const std::string piece : {"alpha: a@x\nbe", "t", "a: b@y\n", "g", "amma: c@z", "\n"}) {
        EXPECT_EQ(write(w, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    close(w);
    signal(SIGPIPE, pipe_was);
    EXPECT_EQ(wait_program(pid), 0) << read_file(dir.file("err"));
    EXPECT_EQ(read_file(dir.file("err")), "");
    EXPECT_EQ(read_map(map),
              (map_entries{{z("alpha"), z(" a@x")}, {z("beta"), z(" b@y")}, {z("gamma"), z(" c@z")}}));
}

TEST(AliasmapEdges, AFailedStoreIsSaidOnceAndAlone)
{
    temp_dir dir;
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        text.append("alias").append(n).append(": user").append(n).append("@remote.example.org\n");
    }
    const std::string aliases = dir.write("aliases", text), map = dir.file("map");
    // Past 64 KiB the map cannot grow: a store fails, well before the end.
    const run_result r = run_program({aliasmap, "load", aliases, map}, run_options().limit_file_size(64 << 10));
    EXPECT_EQ(r.status, 1);
    const std::string start = "aliasmap: " + map + ": cannot store alias alias", end = ": File too large\n";
    EXPECT_TRUE(r.err.starts_with(start) && r.err.ends_with(end) && r.err.find('\n') == r.err.size() - 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(map + ".pag"));
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
}

TEST(AliasmapEdges, AKeyWalkedButNotFetchedFailsTheDump)
{
    // A stored key changed in the file, and its hash with it, but not its
    // place in the bucket: the walk gives the key as it now reads, and the
    // fetch, which looks where the new hash would have put it, finds
    // nothing, with no error. (The bucket's element: the hash, then the
    // key's first four bytes.)
    temp_dir dir;
    const std::string map = dir.file("map");
    make_map(map, {{z("alpha"), z("one")}, {z("omega"), z("two")}});
    std::string pag = read_file(map + ".pag");
    const auto bytes = [](std::uint32_t h) { return std::string(reinterpret_cast<const char*>(&h), 4); };
    const std::size_t element = pag.find(bytes(mapdb::bucket_hash(z("alpha"))) + "alph");
    const std::size_t key = pag.find(z("alpha"));
    ASSERT_NE(element, std::string::npos);
    ASSERT_NE(key, std::string::npos);
    pag.replace(element, 4, bytes(mapdb::bucket_hash(z("alphz"))));
    pag[key + 4] = 'z';
    dir.write("map.pag", pag);
    const run_result r = run_program({aliasmap, "dump", map});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "aliasmap: " + map +
                         ": cannot read map: the map changed while it was read (another program writing it?); run "
                         "again once it is whole\n");
}

}  // namespace
