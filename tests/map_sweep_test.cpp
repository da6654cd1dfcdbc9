// SPDX-License-Identifier: ISC
// A new run removes the temporaries that dead runs left, and never those of
// a run in progress, whatever order the folder lists them in.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "held_writer.h"
#include "ravenet_map_util.h"
#include "run_program.h"

using namespace testing_support;

namespace {

const std::string ravenet = RAVENET_BIN;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Brings the files to the newest places of the folder's listing, in the
// given order, by renaming each away and back (the writers that own them
// are stopped meanwhile).
void move_to_end_of_listing(const std::vector<std::string>& paths)
{
    for (const std::string& p : paths) {
        const std::string aside = p + "~";
        if (rename(p.c_str(), aside.c_str()) != 0 || rename(aside.c_str(), p.c_str()) != 0)
            throw std::runtime_error("cannot move " + p);
    }
}

// Whether the first of the given files in the folder's listing is a live one.
bool live_listed_first(const std::string& folder, const std::vector<std::string>& live_paths,
                       const std::vector<std::string>& dead_paths)
{
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string path = e.path().string();
        if (std::find(live_paths.begin(), live_paths.end(), path) != live_paths.end())
            return true;
        if (std::find(dead_paths.begin(), dead_paths.end(), path) != dead_paths.end())
            return false;
    }
    return false;
}

bool on_tmpfs(const std::string& path)
{
    struct statfs fs;
    return statfs(path.c_str(), &fs) == 0 && fs.f_type == 0x01021994;  // TMPFS_MAGIC
}

// A fresh folder on /dev/shm, or under the temporary folder; removed with
// its contents when the object goes.
struct scratch_folder {
    std::string path;
    std::unique_ptr<temp_dir> elsewhere;
    explicit scratch_folder(bool shm)
    {
        char tmpl[] = "/dev/shm/maplayer.XXXXXX";
        if (shm && mkdtemp(tmpl) != nullptr) {
            path = tmpl;
            return;
        }
        elsewhere = std::make_unique<temp_dir>();
        path = elsewhere->path();
    }
    ~scratch_folder()
    {
        std::error_code ec;
        if (!elsewhere)
            std::filesystem::remove_all(path, ec);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
};

TEST(MapWriter, ARunNeverRemovesTheTemporariesOfALiveRunWhateverTheListingOrder)
{
    // A folder whose listing follows the order the names came in (tmpfs),
    // where there is one, so that both orders are sure to be met.
    const bool shm = on_tmpfs("/dev/shm");
    std::vector<bool> first_listed_live;
    for (const bool live_last_moved : {false, true}) {
        SCOPED_TRACE(live_last_moved ? "live temporaries moved last" : "stale temporaries moved last");
        const scratch_folder scratch(shm);
        const std::string& folder = scratch.path;
        const std::string in = folder + "/aliases", out = folder + "/reverse";
        make_map(in, {{z("alias"), z("user@host")}});

        // Three runs in progress, and three that were killed while they
        // built, their temporaries left behind.
        std::vector<held_writer> live, dead;
        for (int i = 0; i < 3; ++i) {
            live.push_back(start_held_writer(out, "live" + std::to_string(i) + "@host"));
            dead.push_back(start_held_writer(out, "dead" + std::to_string(i) + "@host"));
        }
        for (const held_writer& d : dead) {
            kill(d.pid, SIGKILL);
            EXPECT_EQ(wait_for(d.pid), 128 + SIGKILL);
            close(d.go);
        }
        std::vector<std::string> live_paths, dead_paths;
        for (const held_writer& l : live) {
            ASSERT_FALSE(l.temp.empty());
            live_paths.push_back(l.temp + ".dir");
            live_paths.push_back(l.temp + ".pag");
        }
        for (const held_writer& d : dead) {
            ASSERT_FALSE(d.temp.empty());
            dead_paths.push_back(d.temp + ".pag");  // the .pag first: listed apart from its .dir
            dead_paths.push_back(d.temp + ".dir");
        }
        for (const std::string& p : live_paths)
            ASSERT_TRUE(exists(p)) << p;
        for (const std::string& p : dead_paths)
            ASSERT_TRUE(exists(p)) << p;
        if (live_last_moved) {
            move_to_end_of_listing(dead_paths);
            move_to_end_of_listing(live_paths);
        } else {
            move_to_end_of_listing(live_paths);
            move_to_end_of_listing(dead_paths);
        }
        first_listed_live.push_back(live_listed_first(folder, live_paths, dead_paths));

        const run_result r = run_program({ravenet, in, out});
        EXPECT_EQ(r.status, 0) << r.out;
        for (const std::string& p : live_paths)
            EXPECT_TRUE(exists(p)) << "a live run lost " << p;
        for (const std::string& p : dead_paths)
            EXPECT_FALSE(exists(p)) << "a dead run's file stayed: " << p;

        // Each live run still finishes whole.
        for (const held_writer& l : live) {
            EXPECT_EQ(write(l.go, "c", 1), 1);
            close(l.go);
            EXPECT_EQ(wait_for(l.pid), 0) << "a live run could not commit";
        }
        EXPECT_EQ(read_map(out), (map_entries{{z("live2@host"), z("held")}}));
        EXPECT_EQ(temporaries_of(folder, "reverse"), std::vector<std::string>());
    }
    if (shm) {
        EXPECT_NE(first_listed_live[0], first_listed_live[1]) << "the two listings came in the same order";
    }
}

}  // namespace
