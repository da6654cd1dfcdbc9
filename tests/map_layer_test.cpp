// SPDX-License-Identifier: ISC
// What the map layer takes from the process it runs in (descriptors, locks,
// signal dispositions) it gives back on every path, failures included; and a
// new run never takes the files of a run still in progress.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "db.h"
#include "map_writer.h"
#include "ravenet_map_util.h"
#include "run_program.h"

using namespace testing_support;

namespace {

const std::string ravenet = RAVENET_BIN;

// Every descriptor of this process, with the file it refers to.
using fd_table = std::map<int, std::pair<dev_t, ino_t>>;

fd_table open_descriptors()
{
    fd_table fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        throw std::runtime_error("cannot list /proc/self/fd");
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        struct stat st;
        if (fd != own && fstat(fd, &st) == 0)
            fds[fd] = {st.st_dev, st.st_ino};
    }
    closedir(d);
    return fds;
}

// The disposition of every signal that has one (handler, flags, mask),
// then the set of blocked signals, one line each.
std::vector<std::string> signal_state()
{
    const auto bits = [](const sigset_t& set) {
        std::string s;
        for (int sig = 1; sig < NSIG; ++sig)
            s += sigismember(&set, sig) == 1 ? '1' : '0';
        return s;
    };
    std::vector<std::string> all;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0)
            continue;
        // The C library adds its own restorer flag to every disposition it
        // sets, a default put back included: not a difference a caller sees.
        constexpr int restorer = 0x04000000;
        std::ostringstream line;
        line << "signal " << sig << ": handler " << reinterpret_cast<void*>(sa.sa_handler) << " flags " << std::hex
             << (sa.sa_flags & ~restorer) << " mask " << bits(sa.sa_mask);
        all.push_back(line.str());
    }
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    all.push_back("blocked " + bits(blocked));
    return all;
}

// The lines of after that differ from before, "" when none.
std::string changes(const std::vector<std::string>& before, const std::vector<std::string>& after)
{
    std::string out;
    for (std::size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
        const std::string b = i < before.size() ? before[i] : "(none)", a = i < after.size() ? after[i] : "(none)";
        if (a != b)
            out += "was " + b + ", now " + a + "\n";
    }
    return out;
}

void callers_handler(int) {}

// Dispositions a caller may have set before it makes a writer: the writer
// must hand back these, not the defaults. Put back as they were when the
// object goes.
class caller_signals {
public:
    caller_signals()
    {
        for (int sig = 1; sig < NSIG; ++sig)
            saved_ok_[sig] = sigaction(sig, nullptr, &saved_[sig]) == 0;
        sigprocmask(SIG_BLOCK, nullptr, &saved_mask_);
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ign, nullptr);
        sigaction(SIGPIPE, &ign, nullptr);
        struct sigaction own = {};
        own.sa_handler = callers_handler;
        own.sa_flags = SA_RESTART;
        sigemptyset(&own.sa_mask);
        sigaddset(&own.sa_mask, SIGUSR2);
        for (int sig : {SIGTERM, SIGXFSZ, SIGUSR1, SIGALRM})
            sigaction(sig, &own, nullptr);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGQUIT);
        sigprocmask(SIG_BLOCK, &block, nullptr);
    }
    ~caller_signals()
    {
        for (int sig = 1; sig < NSIG; ++sig)
            if (saved_ok_[sig])
                sigaction(sig, &saved_[sig], nullptr);
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    }
    caller_signals(const caller_signals&) = delete;
    caller_signals& operator=(const caller_signals&) = delete;

private:
    struct sigaction saved_[NSIG];
    bool saved_ok_[NSIG] = {};
    sigset_t saved_mask_;
};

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

// Runs check in a child process; its answer ("" when all was well), or how
// the child ended when it could not answer.
std::string in_child(const std::function<std::string()>& check)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        const std::string answer = check();
        if (!answer.empty() && write(p[1], answer.data(), answer.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(p[1]);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFSIGNALED(ws))
        return answer + "child killed by signal " + std::to_string(WTERMSIG(ws));
    if (WEXITSTATUS(ws) != 0)
        return answer + "child exited " + std::to_string(WEXITSTATUS(ws));
    return answer;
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

// A writer in a child process, stopped once its temporaries exist, until
// told to commit (or killed).
struct held_writer {
    pid_t pid = -1;
    int go = -1;       // write 'c' to commit
    std::string temp;  // its temporary map's path
};

held_writer start_held_writer(const std::string& out, const std::string& address)
{
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(go[1]);
        mapdb::map_writer w(out);
        if (!w || !w.map().store(z(address), z("held")))
            _exit(3);
        if (write(ready[1], w.temp_path().data(), w.temp_path().size()) < 0)
            _exit(4);
        close(ready[1]);
        char c = 0;
        if (read(go[0], &c, 1) != 1 || c != 'c')
            _exit(5);
        _exit(w.commit() ? 0 : 6);
    }
    close(ready[1]);
    close(go[0]);
    held_writer h{pid, go[1], {}};
    char buf[4096];
    for (ssize_t n; (n = read(ready[0], buf, sizeof buf)) > 0;)
        h.temp.append(buf, static_cast<std::size_t>(n));
    close(ready[0]);
    return h;
}

int wait_for(pid_t pid)
{
    int ws = 0;
    waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// The temporaries of a run killed while it built, as a later run finds them.
void leave_dead_run(const std::string& out)
{
    const held_writer dead = start_held_writer(out, "dead@host");
    kill(dead.pid, SIGKILL);
    wait_for(dead.pid);
    close(dead.go);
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

TEST(MapWriter, GivesBackEveryDescriptorLockAndSignalItTook)
{
    for (const ending e : {ending::commit, ending::abandon, ending::destroy, ending::failed_commit,
                           ending::two_overlapping}) {
        SCOPED_TRACE(name_of(e));
        temp_dir dir;
        const std::string out = dir.file("reverse");
        if (e == ending::failed_commit)
            std::filesystem::create_directory(out + ".pag");  // the rename over it fails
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
