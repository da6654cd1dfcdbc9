// SPDX-License-Identifier: ISC
// A commit whose renames fail, made to fail here by this program's own
// rename calls, which the writer's resolve to: the commit fails, the old map
// stays byte for byte and no temporary is left; and a folder whose flush
// fails, through fsync, once the map is in. And what a writer leaves of its
// caller's signal dispositions, and a healthy map's failure reason.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "map_writer.h"
#include "process_state.h"
#include "ravenet_map_util.h"
#include "run_program.h"

using namespace testing_support;

namespace {

// The name a rename into which fails with EIO, "" for none.
std::string failing_target;

bool fails(const char* to) { return !failing_target.empty() && failing_target == to; }

}  // namespace

extern "C" int rename(const char* from, const char* to)
{
    if (fails(to)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)
{
    if (fails(to)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

// Whether a flush of a folder fails with EIO.
bool folder_flush_fails = false;

extern "C" int fsync(int fd)
{
    struct stat st;
    if (folder_flush_fails && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

TEST(MapWriterRenames, AFolderThatDoesNotFlushAfterTheRenamesIsACaveat)
{
    // The new map is in place, and readers see it: the commit succeeded,
    // and says what may not last.
    temp_dir dir;
    const std::string out = dir.file("map");
    make_map(out, {{z("old"), z("map")}});
    mapdb::map_writer w(out);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w.map().store(z("new"), z("map")));
    folder_flush_fails = true;
    EXPECT_TRUE(w.commit());
    folder_flush_fails = false;
    EXPECT_EQ(w.caveat(), dir.path() + ": the new map is in place, but its folder could not be flushed to disk: " +
                              std::strerror(EIO));
    EXPECT_EQ(read_map(out), (map_entries{{z("new"), z("map")}}));
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
}

TEST(MapWriterRenames, AFailedRenameFailsTheCommitAndLeavesTheOldMap)
{
    for (const char* ext : {".dir", ".pag"}) {
        SCOPED_TRACE(std::string("the rename into ") + ext + " fails");
        temp_dir dir;
        const std::string out = dir.file("map");
        make_map(out, {{z("old"), z("map")}});
        const auto old_files = map_files(out);
        {
            mapdb::map_writer w(out);
            ASSERT_TRUE(w);
            ASSERT_TRUE(w.map().store(z("new"), z("map")));
            failing_target = out + ext;
            EXPECT_FALSE(w.commit());
            failing_target.clear();
            EXPECT_EQ(w.failure(), out + ext + ": " + std::strerror(EIO));
        }
        EXPECT_TRUE(map_files(out) == old_files) << "the old map was changed";
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
    }
}

void on_a_caller_signal(int) {}

TEST(MapWriterRenames, WritersOneAfterAnotherLeaveTheCallersOtherHandlers)
{
    // Signals that do not end a run are the caller's alone: a writer must
    // never touch them, however many come and go, committed or not.
    const std::string answer = in_child([] {
        struct sigaction own = {};
        own.sa_handler = on_a_caller_signal;
        sigemptyset(&own.sa_mask);
        for (int sig : {SIGCHLD, SIGWINCH, SIGTERM})
            sigaction(sig, &own, nullptr);
        const auto before = signal_state();
        temp_dir dir;
        for (int round = 0; round < 3; ++round) {
            mapdb::map_writer w(dir.file("map"));
            if (!w || (round != 1 && !w.commit()))
                return std::string("a writer failed");
        }
        {
            mapdb::map_writer outer(dir.file("outer"));
            mapdb::map_writer inner(dir.file("inner"));
            if (!inner.commit() || !outer.commit())
                return std::string("a writer failed");
        }
        return changes(before, signal_state());
    });
    EXPECT_EQ(answer, "");
}

TEST(MapWriterRenames, AMapWithNoFailureHasNoReason)
{
    temp_dir dir;
    mapdb::ndbm_map m = mapdb::ndbm_map::create(dir.file("map"));
    ASSERT_TRUE(m);
    ASSERT_TRUE(m.store(z("a"), z("b")));
    EXPECT_EQ(m.failure_reason(), "");
    EXPECT_EQ(m.read_failure_reason(), "");
}

}  // namespace
