// SPDX-License-Identifier: ISC
// A map is replaced whole or not at all: builds that are killed, run side
// by side or read while they run, and the names and modes they leave.
#include <chrono>
#include <ctime>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "map_writer.h"
#include "ravenet_map_util.h"
#include "run_program.h"

using namespace testing_support;

namespace {

const std::string ravenet = RAVENET_BIN;
const std::string aliasmap = ALIASMAP_BIN;

map_entries without_build_time(map_entries m)
{
    m.erase("QD_LAST_MODIFIED");
    return m;
}

// A program left running, its output thrown away.
pid_t start(const std::vector<std::string>& argv) { return start_program(argv, "/dev/null", "/dev/null"); }

// The size of the temporary .pag that the build by pid writes in folder, or -1.
long temporary_pag_size(const std::string& folder, pid_t pid)
{
    const std::string mark = ".new-" + std::to_string(pid) + "-";
    for (const std::string& name : temporaries_in(folder))
        if (name.find(mark) != std::string::npos && name.ends_with(".pag")) {
            struct stat st;
            if (::stat((folder + "/" + name).c_str(), &st) == 0)
                return static_cast<long>(st.st_size);
        }
    return -1;
}

// A 200,000-alias input, half of them simple remote addresses, its reverse
// map built once whole, and a small input that makes the "old" map.
class BigBuild : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        shared = new temp_dir;
        std::vector<std::pair<std::string, std::string>> big, small;
        for (int i = 0; i < 200000; ++i) {
            // Built by append: g++ 12 warns falsely on a literal + to_string here.
            const std::string a = std::string("a").append(std::to_string(i));
            big.emplace_back(z(a), z(std::string(a).append(i % 2 ? "@mail.example.org" : ", x@y")));
        }
        for (int i = 0; i < 300; ++i)
            small.emplace_back(z(std::string("old").append(std::to_string(i))),
                               z(std::string("old").append(std::to_string(i)).append("@before.example.org")));
        make_map(shared->file("big"), big);
        make_map(shared->file("small"), small);
        const std::string whole = shared->file("whole");
        if (run_program({ravenet, shared->file("big"), whole}).status != 0)
            throw std::runtime_error("the reference build failed");
        new_entries = new map_entries(without_build_time(read_map(whole)));
        new_pag_size = static_cast<long>(std::filesystem::file_size(whole + ".pag"));
    }
    static void TearDownTestSuite()
    {
        delete shared;
        delete new_entries;
    }

    // Builds the old map at out and returns its entries.
    static map_entries make_old_map(const std::string& out)
    {
        if (run_program({ravenet, shared->file("small"), out}).status != 0)
            throw std::runtime_error("the old map could not be built");
        return read_map(out);
    }

    static std::string big() { return shared->file("big"); }
    static std::string small() { return shared->file("small"); }

    static temp_dir* shared;
    static map_entries* new_entries;
    static long new_pag_size;
};

temp_dir* BigBuild::shared = nullptr;
map_entries* BigBuild::new_entries = nullptr;
long BigBuild::new_pag_size = 0;

// How a run killed by sig ends: by the signal, through whatever handled it
// before the writer. In a sanitizer build that is, for the crash signals, the
// sanitizer's own report, which exits with status 1.
int status_after(int sig)
{
#if defined(__SANITIZE_ADDRESS__)
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE)
        return 1;
#endif
    return 128 + sig;
}

TEST_F(BigBuild, AKilledBuildLeavesTheOldMap)
{
    temp_dir dir;
    const std::string out = dir.file("reverse");
    map_entries old = make_old_map(out);
    auto old_files = map_files(out);
    struct row {
        int sig;
        double at;         // how far the temporary has grown, against the whole map
        int then_ms = 0;   // and how long after that
    };
    // Every signal whose default ends the process ends the run the same way,
    // its temporaries gone; those that dump core are kept from dumping here.
    const row rows[] = {
        {SIGKILL, 0},    {SIGKILL, 0.25},  {SIGKILL, 0.6},  {SIGTERM, 0},    {SIGTERM, 0.25}, {SIGTERM, 0.6},
        {SIGINT, 0.4},   {SIGHUP, 0.4},    {SIGPIPE, 0.3},  {SIGQUIT, 0.3},  {SIGALRM, 0},    {SIGUSR1, 0.3},
        {SIGUSR2, 0.3},  {SIGXCPU, 0.3},   {SIGVTALRM, 0.3}, {SIGPROF, 0.3}, {SIGABRT, 0.3},  {SIGSEGV, 0.3},
        {SIGBUS, 0, 20}, {SIGBUS, 0.3},    {SIGRTMIN, 0.3}, {SIGRTMAX, 0},
    };
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (const row& r : rows) {
        const std::string what = std::string(strsignal(r.sig)) + " at " + std::to_string(r.at);
        const long threshold = static_cast<long>(r.at * static_cast<double>(new_pag_size));
        // The temporary grows in bursts, and a late point can be passed in
        // the build's last moments, between two looks: a build that ends
        // first is run again on a fresh old map, a few times at most.
        pid_t pid = -1;
        bool exited = true;
        for (int attempt = 0; attempt < 4 && exited; ++attempt) {
            if (attempt > 0) {
                old = make_old_map(out);
                old_files = map_files(out);
            }
            pid = start({ravenet, big(), out});
            int ws = 0;
            exited = false;
            while (temporary_pag_size(dir.path(), pid) < std::max(threshold, 0L) && !exited) {
                exited = waitpid(pid, &ws, WNOHANG) == pid;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            // (A SIGBUS sent while the input is read meets the read's own
            // handler first, which must hand it on.)
            std::this_thread::sleep_for(std::chrono::milliseconds(r.then_ms));
        }
        ASSERT_FALSE(exited) << what << ": the build ended before it could be interrupted, four times";
        kill(pid, r.sig);
        EXPECT_EQ(wait_program(pid), status_after(r.sig)) << what;
        EXPECT_TRUE(map_files(out) == old_files) << what << ": the old map was changed";
        EXPECT_EQ(read_map(out), old) << what;
        // Only SIGKILL leaves its temporaries; they, and any left by the
        // killed run before, go at the start of the next run.
        EXPECT_EQ(temporaries_in(dir.path()).size(), r.sig == SIGKILL ? 2u : 0u) << what;
    }
    ASSERT_EQ(run_program({ravenet, big(), out}).status, 0);
    EXPECT_EQ(without_build_time(read_map(out)), *new_entries);
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
}

TEST_F(BigBuild, TwoBuildsAtOnceBothLeaveAWholeMap)
{
    temp_dir dir;
    const std::string out = dir.file("reverse");
    make_old_map(out);
    const pid_t first = start({ravenet, big(), out});
    const pid_t second = start({ravenet, big(), out});
    EXPECT_EQ(wait_program(first), 0);
    EXPECT_EQ(wait_program(second), 0);
    EXPECT_EQ(without_build_time(read_map(out)), *new_entries);
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
}

TEST_F(BigBuild, SignalsIgnoredWhenTheRunStartsStayIgnored)
{
    temp_dir dir;
    const std::string out = dir.file("reverse");
    make_old_map(out);
    const int ignored[] = {SIGHUP, SIGPIPE, SIGUSR1, SIGTERM};
    const pid_t pid = fork();
    if (pid == 0) {
        // As nohup leaves them: ignored across the exec.
        for (int sig : ignored)
            signal(sig, SIG_IGN);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        exec_program({ravenet, big(), out});
    }
    while (temporary_pag_size(dir.path(), pid) < new_pag_size / 3)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (int sig : ignored)
        kill(pid, sig);
    EXPECT_EQ(wait_program(pid), 0);
    EXPECT_EQ(without_build_time(read_map(out)), *new_entries);
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
}

TEST_F(BigBuild, ATraceCutOffByAClosedPipeEndsTheRunAndItsTemporaries)
{
    // ravenet -v IN OUT | head -1
    temp_dir dir;
    const std::string out = dir.file("reverse");
    make_old_map(out);
    const auto old_files = map_files(out);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 2);
        exec_program({ravenet, "-v", big(), out});
    }
    close(fds[1]);
    std::string first;
    for (char c = 0; c != '\n' && read(fds[0], &c, 1) == 1;)
        first += c;
    close(fds[0]);
    EXPECT_TRUE(first.ends_with("@mail.example.org\n")) << first;
    EXPECT_EQ(wait_program(pid), 128 + SIGPIPE);
    EXPECT_TRUE(map_files(out) == old_files) << "the old map was changed";
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
}

// What a reader loop saw: how many reads, and how many found a map that
// was neither the old nor the new one whole.
struct reads_seen {
    long reads = 0, partial = 0;
};

TEST_F(BigBuild, AReaderSeesTheOldMapOrTheNewNeverAMix)
{
    temp_dir dir;
    const std::string out = dir.file("reverse");
    const std::size_t old_count = make_old_map(out).size(), new_count = new_entries->size() + 1;
    const std::string stop = dir.file("stop");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t reader = fork();
    if (reader == 0) {
        // A separate process, as the mail system's readers are.
        close(pipe_fds[0]);
        reads_seen seen;
        while (access(stop.c_str(), F_OK) != 0) {
            ++seen.reads;
            mapdb::ndbm_map m = mapdb::ndbm_map::open_read(out);
            std::vector<std::string> keys;
            for (auto k = m ? m.first_key() : std::nullopt; k; k = m.next_key())
                keys.emplace_back(*k);
            bool whole = m && !m.failed() && (keys.size() == old_count || keys.size() == new_count);
            for (const auto& k : keys)
                whole = whole && m.fetch(k).has_value();
            seen.partial += whole ? 0 : 1;
        }
        _exit(write(pipe_fds[1], &seen, sizeof seen) == sizeof seen ? 0 : 3);
    }
    close(pipe_fds[1]);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(run_program({ravenet, big(), out}).status, 0);
        EXPECT_EQ(run_program({ravenet, small(), out}).status, 0);
    }
    std::ofstream(stop).put('\n');
    reads_seen seen;
    const bool got = read(pipe_fds[0], &seen, sizeof seen) == sizeof seen;
    close(pipe_fds[0]);
    EXPECT_EQ(wait_program(reader), 0) << "the reader died";
    ASSERT_TRUE(got);
    EXPECT_GT(seen.reads, 0);
    EXPECT_EQ(seen.partial, 0) << "of " << seen.reads << " reads";
}

TEST(MapReplacement, NamesThatAreNotAMapAreReplacedNeverWrittenThrough)
{
    struct row {
        std::string name;
        bool pag_link, dir_link;  // else a plain file of junk, or nothing
        bool dir_junk;
    };
    const row rows[] = {
        {"links at both", true, true, false},
        {"link at the .pag", true, false, false},
        {"a .dir that is not a map's", false, false, true},
    };
    for (const row& r : rows) {
        temp_dir dir;
        const std::string in = dir.file("aliases"), out = dir.file("reverse");
        make_map(in, {{z("help"), z("desk@host")}});
        const std::string victim = dir.write("victim", "not a map at all\n");
        if (r.pag_link)
            std::filesystem::create_symlink(victim, out + ".pag");
        if (r.dir_link)
            std::filesystem::create_symlink(victim, out + ".dir");
        if (r.dir_junk)
            dir.write("reverse.dir", "junk");
        const run_result got = run_program({ravenet, in, out});
        EXPECT_EQ(got.out, "") << r.name;
        EXPECT_EQ(got.status, 0) << r.name;
        EXPECT_EQ(read_file(victim), "not a map at all\n") << r.name;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(out + ".pag"))) << r.name;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(out + ".dir"))) << r.name;
        EXPECT_EQ(read_map(out).count(z("desk@host")), 1u) << r.name;
    }
}

TEST(MapReplacement, KeepsTheModeAndOwnerOfTheMapItReplaces)
{
    temp_dir dir;
    const std::string in = dir.file("aliases"), text = dir.write("aliases.txt", "help: desk@host\n");
    make_map(in, {{z("help"), z("desk@host")}});
    const int other = unprivileged_user();
    const passwd* pw = other >= 0 ? getpwuid(static_cast<uid_t>(other)) : nullptr;
    for (const bool with_aliasmap : {false, true}) {
        const std::string out = dir.file(with_aliasmap ? "loaded" : "reverse");
        auto build = [&] {
            return with_aliasmap ? run_program({aliasmap, "load", text, out}) : run_program({ravenet, in, out});
        };
        // A new map: 0644 less the umask.
        const mode_t mask = umask(027);
        const int status = build().status;
        umask(mask);
        ASSERT_EQ(status, 0);
        for (const char* ext : {".dir", ".pag"}) {
            struct stat st;
            ASSERT_EQ(stat((out + ext).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u) << out << ext;
        }
        // An existing one keeps its own, and, for root, its owner.
        chmod((out + ".pag").c_str(), 0604);
        chmod((out + ".dir").c_str(), 0600);
        if (pw != nullptr) {
            EXPECT_EQ(chown((out + ".pag").c_str(), pw->pw_uid, pw->pw_gid), 0);
            EXPECT_EQ(chown((out + ".dir").c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        ASSERT_EQ(build().status, 0);
        for (const auto& [ext, mode] : {std::pair{".pag", 0604u}, std::pair{".dir", 0600u}}) {
            struct stat st;
            ASSERT_EQ(stat((out + ext).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode) << out << ext;
            if (pw != nullptr) {
                EXPECT_EQ(st.st_uid, pw->pw_uid) << out << ext;
                EXPECT_EQ(st.st_gid, pw->pw_gid) << out << ext;
            }
        }
    }
    if (pw == nullptr)
        GTEST_SKIP() << "the owner is kept only by root; modes checked, owner not";
}

TEST(MapWriter, AMapNotCommittedLeavesNoTraceAndTheOldMap)
{
    temp_dir dir;
    const std::string out = dir.file("reverse");
    make_map(out, {{z("old@host"), z("old")}});
    const auto before = map_files(out);
    {
        mapdb::map_writer w(out);
        ASSERT_TRUE(w);
        // Beside the output, named for it and for this run.
        const std::string prefix = dir.file(".reverse.new-" + std::to_string(getpid()) + "-");
        EXPECT_TRUE(w.temp_path().starts_with(prefix)) << w.temp_path();
        EXPECT_EQ(w.temp_path().size(), prefix.size() + 6) << w.temp_path();
        ASSERT_TRUE(w.map().store(z("new@host"), z("new")));
        EXPECT_EQ(temporaries_in(dir.path()).size(), 2u);
        EXPECT_TRUE(map_files(out) == before);
    }
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
    EXPECT_TRUE(map_files(out) == before);

    mapdb::map_writer w(out);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w.map().store(z("new@host"), z("new")));
    EXPECT_TRUE(w.commit());
    EXPECT_EQ(read_map(out), (map_entries{{z("new@host"), z("new")}}));
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
}

// Every signal's disposition: handler and flags (but the flag that the C
// library itself adds at any change).
std::vector<std::pair<std::uintptr_t, int>> dispositions()
{
#if defined(__linux__)
    constexpr int library_flags = 0x04000000;  // SA_RESTORER, in the kernel's headers only
#else
    constexpr int library_flags = 0;
#endif
    std::vector<std::pair<std::uintptr_t, int>> all;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa = {};
        const bool got = sigaction(sig, nullptr, &sa) == 0;
        all.emplace_back(got ? reinterpret_cast<std::uintptr_t>(sa.sa_handler) : 1u,
                         got ? sa.sa_flags & ~library_flags : -1);
    }
    return all;
}

// A signal that the kernel sends, from a timer or a CPU-time limit, comes
// with a positive si_code, as a fault of the program's own does; it ends a
// build all the same, by that signal and with the temporaries gone, as one
// sent by kill does.
TEST(MapWriter, ASignalTheKernelSendsEndsTheRunByThatSignal)
{
    struct row {
        int sig;
        void (*arm)();
    };
    const row rows[] = {
        {SIGALRM, [] { ualarm(20000, 0); }},
        {SIGVTALRM,
         [] {
             const struct itimerval t = {{0, 0}, {0, 20000}};
             setitimer(ITIMER_VIRTUAL, &t, nullptr);
         }},
        {SIGPROF,
         [] {
             const struct itimerval t = {{0, 0}, {0, 20000}};
             setitimer(ITIMER_PROF, &t, nullptr);
         }},
        {SIGXCPU,
         [] {
             const struct rlimit one_second = {1, RLIM_INFINITY};
             setrlimit(RLIMIT_CPU, &one_second);
         }},
    };
    for (const row& r : rows) {
        temp_dir dir;
        const std::string out = dir.file("reverse");
        const pid_t pid = fork();
        if (pid == 0) {
            mapdb::map_writer w(out);
            if (!w || !w.map().store(z("a@host"), z("a")))
                _exit(10);
            r.arm();
            // Busy until the signal ends us, or a limit's second signal is
            // due: one that was swallowed lets the run go on to here.
            struct timespec cpu = {};
            while (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0 && cpu.tv_sec * 1000 + cpu.tv_nsec / 1000000 < 1600) {
            }
            _exit(3);
        }
        EXPECT_EQ(wait_program(pid), 128 + r.sig) << strsignal(r.sig);
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>()) << strsignal(r.sig);
        EXPECT_FALSE(std::filesystem::exists(out + ".pag")) << strsignal(r.sig);
    }
}

void callers_handler(int) {}

TEST(MapWriter, RestoresEverySignalDispositionItChanged)
{
    temp_dir dir;
    const std::string out = dir.file("reverse");
    // A caller's own handler and an ignored signal come back as they were.
    struct sigaction mine = {}, old_usr2, old_usr1;
    mine.sa_handler = callers_handler;
    sigaction(SIGUSR2, &mine, &old_usr2);
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ign, &old_usr1);
    const auto before = dispositions();
    for (const int ending : {0, 1, 2}) {  // abandoned, committed, never started
        {
            mapdb::map_writer w(ending == 2 ? dir.file("none/reverse") : out);
            ASSERT_EQ(static_cast<bool>(w), ending != 2);
            const auto during = dispositions();
            if (w) {
                for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR2, SIGXCPU, SIGRTMIN})
                    EXPECT_NE(during[sig - 1], before[sig - 1]) << strsignal(sig) << " is not caught";
                EXPECT_EQ(during[SIGUSR1 - 1], before[SIGUSR1 - 1]) << "an ignored signal was caught";
            }
            if (ending == 1) {
                EXPECT_TRUE(w.commit());
            }
        }
        EXPECT_EQ(dispositions(), before) << ending;
    }
    sigaction(SIGUSR2, &old_usr2, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
}

TEST(MapWriter, RemovesOnlyTheTemporariesOfRunsThatAreGone)
{
    temp_dir dir;
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    wait_program(gone);
    const std::string dead = std::to_string(gone), alive = std::to_string(getppid());
    // One .dir held locked, as a run on another host would hold it.
    const std::string locked = dir.write(".reverse.new-" + dead + "-Locked.dir", "");
    const int lock_fd = open(locked.c_str(), O_RDONLY);
    ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
    struct row {
        std::string name;
        bool removed;
    };
    const row rows[] = {
        {".reverse.new-" + dead + "-AbC123.dir", true},
        {".reverse.new-" + dead + "-AbC123.pag", true},
        {".reverse.new-" + dead + "-OnlyPg.pag", true},
        {".reverse.new-" + alive + "-Alive1.dir", false},
        {".reverse.new-" + alive + "-Alive1.pag", false},
        {".reverse.new-" + dead + "-Locked.dir", false},
        {".reverse.new-" + dead + "-Locked.pag", false},
        {".other.new-" + dead + "-AbC123.pag", false},
        {"reverse.new-" + dead + "-AbC123.pag", false},
        {".reverse.new-" + dead + "-AbC12.pag", false},
        {".reverse.new-" + dead + "-AbC123.pag.keep", false},
        {".reverse.new-x" + dead + "-AbC123.pag", false},
        // Names that only look like a dead run's: a pid with a letter in it,
        // none, or beyond any process's (which, cut to a pid_t, would name
        // no process at all), a random part of other characters, another
        // extension.
        {".reverse.new-" + dead + "a-AbC123.pag", false},
        {".reverse.new--AbC123.pag", false},
        {".reverse.new-0-AbC123.pag", false},
        {".reverse.new-2147483649-AbC123.pag", false},
        {".reverse.new-12345678901-AbC123.pag", false},
        {".reverse.new-" + dead + "-AbC_23.pag", false},
        {".reverse.new-" + dead + "-AbC-23.pag", false},
        {".reverse.new-" + dead + "-AbC123.pog", false},
        {".reverse2.new-" + dead + "-AbC123.pag", false},
    };
    for (const row& r : rows)
        dir.write(r.name, "");
    {
        mapdb::map_writer w(dir.file("reverse"));
        ASSERT_TRUE(w);
        EXPECT_TRUE(w.commit());
    }
    close(lock_fd);
    for (const row& r : rows)
        EXPECT_EQ(std::filesystem::exists(dir.file(r.name)), !r.removed) << r.name;
}

}  // namespace
