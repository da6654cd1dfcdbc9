// SPDX-License-Identifier: ISC
// An input map whose .dir or .pag is not a plain file (a FIFO, which an
// open would wait on for ever, a socket, a device, a folder) is refused at
// once with what it is; and the files checked are the ones the library
// reads, whatever is put at their names after the check.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "db.h"
#include "process_state.h"
#include "ravenet_map_util.h"
#include "run_program.h"

using namespace testing_support;

namespace {

const std::string ravenet = RAVENET_BIN;
const std::string aliasmap = ALIASMAP_BIN;

void make_socket(const std::string& path)
{
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot make a socket at " + path);
    close(s);
}

TEST(OddInputFile, IsRefusedAtOnceWithWhatItIs)
{
    struct row {
        const char* kind;
        void (*make)(const std::string&);
    };
    const row rows[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        {"a socket", make_socket},
        {"a character device", [](const std::string& p) { std::filesystem::create_symlink("/dev/null", p); }},
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
    };
    for (const row& r : rows)
        for (const char* ext : {".pag", ".dir"}) {
            SCOPED_TRACE(std::string(r.kind) + " at " + ext);
            temp_dir dir;
            const std::string map = dir.file("aliases"), out = dir.file("reverse");
            make_map(map, {{z("a"), z("b@c")}});
            std::filesystem::remove(map + ext);
            r.make(map + ext);
            const std::string reason = map + ext + ": " + r.kind + ", not a plain file (a map is two plain files)\n";
            const run_options quick = run_options().time_limit(10);
            const run_result rav = run_program({ravenet, map, out}, quick);
            EXPECT_EQ(rav.status, 1);
            EXPECT_EQ(rav.out, "Unable to open input database " + map + "\n");
            EXPECT_EQ(rav.err, "ravenet: " + reason);
            EXPECT_FALSE(std::filesystem::exists(out + ".pag"));
            const run_result dump = run_program({aliasmap, "dump", map}, quick);
            EXPECT_EQ(dump.status, 1);
            EXPECT_EQ(dump.out, "");
            EXPECT_EQ(dump.err, "aliasmap: " + map + ext + ": cannot open map: " + std::string(r.kind) +
                                    ", not a plain file (a map is two plain files)\n");
        }
}

TEST(OddInputFile, WhatIsPutAtTheNamesAfterTheCheckIsNeverOpened)
{
    temp_dir dir, links;
    const std::string map = dir.file("aliases");
    make_map(map, {{z("a"), z("b@c")}});
    // In a child: a FIFO that the library opened would hold it until the
    // alarm; the folder of links to the files checked is gone after.
    const std::string answer = in_child([&]() -> std::string {
        setenv("TMPDIR", links.path().c_str(), 1);
        alarm(10);
        std::string found;
        {
            const mapdb::input_files files(map);
            for (const char* ext : {".pag", ".dir"}) {
                const std::string fifo = dir.file(std::string("fifo") + ext);
                if (mkfifo(fifo.c_str(), 0644) != 0 || rename(fifo.c_str(), (map + ext).c_str()) != 0)
                    return "cannot put a FIFO in place";
            }
            mapdb::ndbm_map m = mapdb::ndbm_map::open_read(files);
            if (!m)
                return "the map checked did not open";
            if (const auto v = m.fetch(z("a")); !v || *v != z("b@c"))
                found = "the map read is not the one checked";
        }
        if (!std::filesystem::is_empty(links.path()))
            found += "links left behind";
        return found;
    });
    EXPECT_EQ(answer, "");
}

}  // namespace
