// SPDX-License-Identifier: ISC
// What the map layer takes from the process it runs in (descriptors, locks,
// signal dispositions) it gives back on every path, failures included.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "bus_error_guard.h"
#include "db.h"
#include "held_writer.h"
#include "map_writer.h"
#include "process_state.h"
#include "ravenet_map_util.h"
#include "run_program.h"

using namespace testing_support;

namespace {

// Whether another open of the file could take an exclusive lock on it now.
bool lockable(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

TEST(NdbmMap, ClosingAMapGivesBackItsDescriptorsAndLocks)
{
    temp_dir dir;
    const std::string path = dir.file("m");
    const fd_table before = open_descriptors();
    {
        mapdb::ndbm_map m = mapdb::ndbm_map::create(path);
        ASSERT_TRUE(m);
        ASSERT_TRUE(m.store("k", "v"));
        EXPECT_GE(open_descriptors().size(), before.size() + 1);
        m.close();
        EXPECT_EQ(open_descriptors(), before) << "after close()";
        m.close();  // a second close is harmless
    }
    {
        mapdb::ndbm_map m = mapdb::ndbm_map::open_read(path);
        ASSERT_TRUE(m);
        EXPECT_EQ(m.fetch("k"), "v");
    }
    EXPECT_EQ(open_descriptors(), before) << "after a reader went";
    {
        mapdb::ndbm_map m = mapdb::ndbm_map::open_read(path);
        ASSERT_TRUE(m);
        m = mapdb::ndbm_map::open_read(path);  // the first is closed by the assignment
        ASSERT_TRUE(m);
        mapdb::ndbm_map other = std::move(m);
        EXPECT_FALSE(m);
    }
    EXPECT_EQ(open_descriptors(), before) << "after a move and an assignment";
    EXPECT_TRUE(lockable(path + ".dir"));
    EXPECT_TRUE(lockable(path + ".pag"));
    // And a map that cannot be opened takes nothing either.
    EXPECT_FALSE(mapdb::ndbm_map::open_read(dir.file("missing")));
    dir.write("junk.dir", "");
    dir.write("junk.pag", std::string(4096, 'x'));
    EXPECT_FALSE(mapdb::ndbm_map::open_read(dir.file("junk")));
    EXPECT_FALSE(mapdb::ndbm_map::create(dir.file("no/such")));
    EXPECT_EQ(open_descriptors(), before) << "after opens that failed";
}

// A read cut short by a bus error is a failed read, and so is the next
// one: the guard leaves the process as it found it, SIGBUS open and handled
// as before, each time.
TEST(BusErrorGuard, EachReadCutShortReturnsFalseAndTheProcessGoesOn)
{
    temp_dir dir;
    const std::string path = dir.write("shrinks", std::string(2 * 4096, 'x'));
    // In a child: a SIGBUS left blocked after the first would end it.
    const std::string answer = in_child([&]() -> std::string {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        void* const mapped = fd < 0 ? MAP_FAILED : mmap(nullptr, 2 * 4096, PROT_READ, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED)
            return "cannot map the file";
        const volatile char* const page = static_cast<const char*>(mapped);
        if (ftruncate(fd, 0) != 0)
            return "cannot cut the file short";
        const std::vector<std::string> signals_before = signal_state();
        std::string wrong;
        for (int read = 1; read <= 3; ++read) {
            int reached = 0;
            const bool whole = mapdb::catching_bus_error([&] {
                reached = 1;
                (void)page[4096];
                reached = 2;
            });
            if (whole || reached != 1)
                wrong += "read " + std::to_string(read) + " was not cut short\n";
            wrong += changes(signals_before, signal_state());
        }
        // And one that meets no fault runs to its end.
        int reached = 0;
        if (!mapdb::catching_bus_error([&] { reached = 1; }) || reached != 1)
            wrong += "a read with no fault failed\n";
        munmap(mapped, 2 * 4096);
        close(fd);
        return wrong;
    });
    EXPECT_EQ(answer, "");
}

// The ways a writer's life can end.
enum class ending { commit, abandon, destroy, failed_commit, two_overlapping };

const char* name_of(ending e)
{
    switch (e) {
    case ending::commit: return "commit";
    case ending::abandon: return "abandon";
    case ending::destroy: return "destroy";
    case ending::failed_commit: return "failed commit";
    case ending::two_overlapping: return "two overlapping";
    }
    return "?";
}

// Standard input closed while it lives, so that the lowest descriptor, 0,
// is the next one opened; put back when it goes.
class stdin_closed {
public:
    stdin_closed() : saved_(fcntl(0, F_DUPFD_CLOEXEC, 10)) { close(0); }
    ~stdin_closed()
    {
        dup2(saved_, 0);
        close(saved_);
    }
    stdin_closed(const stdin_closed&) = delete;
    stdin_closed& operator=(const stdin_closed&) = delete;

private:
    int saved_;
};

TEST(MapWriter, GivesBackEveryDescriptorLockAndSignalItTook)
{
    // Each way, and each again with descriptor 0 free for the writer's files.
    for (const bool without_stdin : {false, true}) {
        for (const ending e : {ending::commit, ending::abandon, ending::destroy, ending::failed_commit,
                               ending::two_overlapping}) {
            SCOPED_TRACE(std::string(name_of(e)) + (without_stdin ? ", standard input closed" : ""));
            std::optional<stdin_closed> no_stdin;
            if (without_stdin)
                no_stdin.emplace();
            temp_dir dir;
            const std::string out = dir.file("reverse");
            // The sweep of what a dead run left opens files too.
            leave_dead_run(out);
            ASSERT_EQ(temporaries_of(dir.path(), "reverse").size(), 2u);
            caller_signals callers;
            const fd_table fds_before = open_descriptors();
            const std::vector<std::string> signals_before = signal_state();
            {
                mapdb::map_writer w(out);
                ASSERT_TRUE(w);
                ASSERT_TRUE(w.map().store(z("a@host"), z("a")));
                // A later run tells a live temporary by its lock.
                EXPECT_FALSE(lockable(w.temp_path() + ".dir"));
                switch (e) {
                case ending::commit:
                    EXPECT_TRUE(w.commit());
                    EXPECT_TRUE(lockable(out + ".dir")) << "the committed map is still locked";
                    break;
                case ending::abandon:
                    w.abandon();
                    break;
                case ending::destroy:
                    break;
                case ending::failed_commit:
                    // A folder put at the name once the writer has started: the
                    // rename over it fails.
                    std::filesystem::create_directory(out + ".pag");
                    EXPECT_FALSE(w.commit());
                    break;
                case ending::two_overlapping: {
                    mapdb::map_writer second(dir.file("other"));
                    ASSERT_TRUE(second);
                    EXPECT_TRUE(w.commit());
                    EXPECT_TRUE(second.commit());
                    break;
                }
                }
                if (e != ending::destroy) {
                    EXPECT_EQ(open_descriptors(), fds_before) << "descriptors left open before the writer went";
                    EXPECT_EQ(changes(signals_before, signal_state()), "") << "before the writer went";
                }
            }
            EXPECT_EQ(open_descriptors(), fds_before);
            EXPECT_EQ(changes(signals_before, signal_state()), "");
            EXPECT_EQ(temporaries_of(dir.path(), "reverse"), std::vector<std::string>());
        }
    }
}

// A writer that cannot start, for each reason it may meet.
struct start_failure {
    const char* what;
    int expected_errno;
    std::function<std::string(const temp_dir&)> prepare;  // returns the output path
    long file_size_limit = -1;
    bool as_nobody = false;
};

TEST(MapWriter, AWriterThatFailsToStartClosesNothingOfTheCallers)
{
    const start_failure rows[] = {
        {"folder missing", ENOENT, [](const temp_dir& d) { return d.file("missing/reverse"); }},
        {"folder is a file", ENOTDIR,
         [](const temp_dir& d) { return d.write("file", "x") + "/reverse"; }},
        // The temporaries are made, then the library cannot write the new map.
        {"no room for the new map", EFBIG, [](const temp_dir& d) { return d.file("reverse"); }, 0},
        {"folder not writable", EACCES, [](const temp_dir& d) { return d.file("reverse"); }, -1, true},
    };
    for (const start_failure& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.as_nobody && unprivileged_user() < 0) {
            std::printf("skipped '%s': cannot run as another user here\n", row.what);
            continue;
        }
        temp_dir dir;
        const std::string out = row.prepare(dir);
        const std::string answer = in_child([&]() -> std::string {
            std::string wrong;
            // Descriptors of the caller's own, standard input closed among
            // them: the writer's files take the lowest free numbers.
            close(0);
            int p[2];
            if (pipe(p) != 0)
                return "pipe failed";
            const int null = open("/dev/null", O_RDWR);
            const int file = open(dir.write("callers", "mine").c_str(), O_RDONLY);
            if (null < 0 || file < 0)
                return "cannot open the caller's files";
            if (row.file_size_limit >= 0) {
                const rlim_t lim = static_cast<rlim_t>(row.file_size_limit);
                const struct rlimit rl = {lim, lim};
                if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
                    return "setrlimit failed";
            }
            if (row.as_nobody && (setgid(static_cast<gid_t>(unprivileged_user())) != 0 ||
                                  setuid(static_cast<uid_t>(unprivileged_user())) != 0))
                return "cannot become nobody";
            caller_signals callers;
            const fd_table fds_before = open_descriptors();
            const std::vector<std::string> signals_before = signal_state();
            {
                mapdb::map_writer w(out);
                const int err = errno;
                if (w)
                    return "the writer started\n";
                if (err != row.expected_errno)
                    wrong += "errno " + std::string(std::strerror(err)) + "\n";
                if (open_descriptors() != fds_before)
                    wrong += "descriptors changed while the failed writer lives\n";
                // Nor a handler: it would remove temporaries that are not ours.
                if (const std::string held = changes(signals_before, signal_state()); !held.empty())
                    wrong += "while the failed writer lives: " + held;
            }
            if (open_descriptors() != fds_before)
                wrong += "descriptors changed\n";
            wrong += changes(signals_before, signal_state());
            char buf[8] = {};
            if (pread(file, buf, sizeof buf - 1, 0) != 4 || std::string(buf) != "mine")
                wrong += "the caller's file is no longer readable\n";
            if (write(p[1], "x", 1) != 1)
                wrong += "the caller's pipe is gone\n";
            return wrong;
        });
        EXPECT_EQ(answer, "");
        const std::string folder = std::filesystem::path(out).parent_path().string();
        if (std::filesystem::is_directory(folder)) {
            EXPECT_EQ(temporaries_of(folder, "reverse"), std::vector<std::string>());
        }
    }
}

}  // namespace
