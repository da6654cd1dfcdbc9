// SPDX-License-Identifier: ISC
// The built tollern, run as a user would run it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "run.h"
#include "run_program.h"

using testing_support::run_program;
using testing_support::run_options;
using testing_support::run_result;
using testing_support::temp_dir;

namespace {

const std::string tollern = TOLLERN_BIN;
const std::string fixture = FIXTURES "/group";

const std::string fixture_listing =
    "alice          20,100\n"
    "root           0\n"
    "bob            20,100\n"
    "carol          100\n";
const std::string fixture_warnings =
    "tollern: WARNING: line 7 is not a valid group entry, skipped.\n"
    "tollern: WARNING: user alice is in group 20 more than once.\n";
const std::string fixture_stats =
    "Buckets: used 4 of 8209 (0.05%)\n"
    "Collisions: Average is 1 with high of 1\n";

TEST(TollernCli, ListsTheFixtureExactly)
{
    // Standard input closed or not: the file opened may take its place.
    for (const run_options& how : {run_options(), run_options().close_stdin()}) {
        const run_result r = run_program({tollern, fixture}, how);
        EXPECT_EQ(r.out, fixture_listing) << how.stdin_closed;
        EXPECT_EQ(r.err, fixture_warnings) << how.stdin_closed;
        EXPECT_EQ(r.status, 0) << how.stdin_closed;
    }
}

TEST(TollernCli, WarningsComeBeforeTheListingInOneFile)
{
    const run_result r = run_program({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&1", tollern, fixture});
    EXPECT_EQ(r.out, fixture_warnings + fixture_listing);
    EXPECT_EQ(r.status, 0);
}

TEST(TollernCli, CommandLineChoosesInputAndReport)
{
    const std::string stdin_group = "g:*:7:zed\n";
    const std::string stdin_listing = "zed            7\n";
    const std::string stdin_stats = "Buckets: used 1 of 8209 (0.01%)\nCollisions: Average is 1 with high of 1\n";
    struct row {
        std::vector<std::string> args;
        std::string out, err;
    };
    const row rows[] = {
        {{}, stdin_listing, ""},
        {{"-v"}, stdin_listing, stdin_stats},
        {{"-v", fixture}, fixture_listing, fixture_warnings + fixture_stats},
        {{fixture, "-v"}, fixture_listing, fixture_warnings},
        {{"-v", "a", "b"}, stdin_listing, stdin_stats},
        {{"-v", fixture, "b"}, stdin_listing, stdin_stats},
    };
    for (const row& r : rows) {
        std::vector<std::string> argv{tollern};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        const run_result got = run_program(argv, run_options().stdin_text(stdin_group));
        EXPECT_EQ(got.out, r.out) << ::testing::PrintToString(r.args);
        EXPECT_EQ(got.err, r.err) << ::testing::PrintToString(r.args);
        EXPECT_EQ(got.status, 0) << ::testing::PrintToString(r.args);
    }
}

TEST(TollernCli, AnInputThatCannotBeOpenedOrReadEndsTheRun)
{
    temp_dir dir;
    const std::string missing = dir.file("nothing");
    struct row {
        std::string arg, err;
    };
    const row rows[] = {
        {missing, missing + ": No such file or directory\n"},
        {"-x", "-x: No such file or directory\n"},
        {"-vx", "-vx: No such file or directory\n"},
        {dir.path(), dir.path() + ": Is a directory\n"},
    };
    for (const row& r : rows) {
        const run_result got = run_program({tollern, r.arg}, run_options().stdin_text("g:*:1:a\n"));
        EXPECT_EQ(got.out, "") << r.arg;
        EXPECT_EQ(got.err, r.err) << r.arg;
        EXPECT_EQ(got.status, 1) << r.arg;
    }
}

TEST(TollernCli, ADashIsAFileName)
{
    temp_dir dir;
    dir.write("-", "g:*:3:dash\n");
    const run_result r = run_program({tollern, "-"}, run_options().stdin_text("g:*:1:stdin\n").start_in(dir.path()));
    EXPECT_EQ(r.out, "dash           3\n");
    EXPECT_EQ(r.status, 0);
}

TEST(TollernCli, AListingThatCannotBeWrittenFails)
{
    const run_result r = run_program({tollern, "-v", fixture}, run_options().stdout_to("/dev/full"));
    EXPECT_EQ(r.err, fixture_warnings + "stdout: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

TEST(TollernCli, EmptyInputListsNothingAndReportsZeroes)
{
    const run_result r = run_program({tollern, "-v"}, run_options().stdin_text("# nothing\n\n"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Buckets: used 0 of 8209 (0.00%)\nCollisions: Average is 0 with high of 0\n");
    EXPECT_EQ(r.status, 0);
}

TEST(TollernCli, ReadsOnPastBadLinesAndHugeNames)
{
    // An invalid line no longer ends the reading, and a name whose byte sum
    // is beyond the table's modulus is listed instead of ending the run.
    const std::string huge(85, 'a');
    const run_result r = run_program({tollern}, run_options().stdin_text("g:*:1:bob\ng:*:1x:a\nh:*:2:" + huge + ",,bob\n"));
    EXPECT_EQ(r.out, huge + " 2\nbob            1,2\n");
    EXPECT_EQ(r.err, "tollern: WARNING: line 2 is not a valid group entry, skipped.\n");
    EXPECT_EQ(r.status, 0);
}

// Group files of a few megabytes, in shapes that grow different tables.
std::string typical_groups()
{
    std::string text;
    std::uint64_t seed = 7;
    const auto next = [&seed](std::uint64_t n) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return (seed >> 33) % n;
    };
    char line[64];
    for (int g = 0; g < 20000; ++g) {
        std::snprintf(line, sizeof line, "group%d:*:%d:", g, g);
        text += line;
        // Most groups small, a few of thousands.
        const std::uint64_t members = g % 1000 == 0 ? 3000 : 2 + next(30);
        for (std::uint64_t m = 0; m < members; ++m) {
            std::snprintf(line, sizeof line, "%suser%llu", m ? "," : "", static_cast<unsigned long long>(next(60000)));
            text += line;
        }
        text += '\n';
    }
    return text;
}

std::string one_member_per_group()
{
    std::string text;
    char line[64];
    for (int g = 0; text.size() < (4u << 20); ++g) {
        std::snprintf(line, sizeof line, "g%d:*:%d:u%d\n", g, g * 7 + 100000, g % 50000);
        text += line;
    }
    return text;
}

TEST(TollernCli, StaysWithinTwelveTimesItsInputOfAddressSpace)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no limit can be set under them";
#else
    temp_dir dir;
    // What the program needs whatever its input (code, libraries, stack,
    // first allocations): the least address space, in whole MiB, in which
    // it lists a one-line group file.
    const std::string tiny = dir.write("tiny", "g:*:1:a\n");
    const std::string tiny_listing = "a              1\n";
    long fixed = 0;
    for (long mib = 2; mib <= 512 && fixed == 0; ++mib) {
        const run_result r = run_program({tollern, tiny}, run_options().limit_address_space(mib << 20));
        if (r.status == 0 && r.out == tiny_listing)
            fixed = mib << 20;
    }
    ASSERT_GT(fixed, 0) << "tollern does not run in 512 MiB of address space";
    // About 11 MiB today, mostly the C++ runtime and the C library: a table
    // reserved at full size whatever the input would show here.
    EXPECT_LE(fixed, 32l << 20) << "listing one line takes " << (fixed >> 20) << " MiB of address space";

    // Above that, every byte of input may cost twelve bytes, the bound the
    // program keeps to. Address space is counted, not pages touched: it is
    // what a reservation that is never written still takes from the limit.
    for (const auto& [shape, text] : {std::pair{"typical", typical_groups()},
                                      std::pair{"one member per group", one_member_per_group()}}) {
        SCOPED_TRACE(shape);
        const std::string groups = dir.write("groups", text);
        const long limit = fixed + 12 * static_cast<long>(text.size());
        const run_result free_run = run_program({tollern, groups});
        ASSERT_EQ(free_run.status, 0);
        const run_result bounded = run_program({tollern, groups}, run_options().limit_address_space(limit));
        EXPECT_EQ(bounded.status, 0) << "input " << text.size() << " bytes, limit " << limit << " bytes: "
                                     << bounded.err.substr(0, 200);
        EXPECT_TRUE(bounded.out == free_run.out) << "the listing differs under the limit";
    }
#endif
}

// The most memory a run of tollern on file held at once, in bytes; -1 if it
// failed.
long peak_of_run(const std::string& file)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        testing_support::exec_program({tollern, file});
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss * 1024;
}

TEST(TollernCli, ALineOfOneNameRepeatedPeaksWithinFourTimesItsSize)
{
    // Every repeat is a warning, held until the line's are written: they
    // are held by place alone, not as their text.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own memory would be counted";
#endif
    temp_dir dir;
    const long least = peak_of_run(dir.write("tiny", "g:*:1:a\n"));
    ASSERT_GT(least, 0);
    std::string text = "g:*:1:abcde";
    while (text.size() < (16u << 20))
        text += ",abcde";
    const long peak = peak_of_run(dir.write("repeats", text + "\n"));
    ASSERT_GT(peak, 0);
    EXPECT_LE(peak - least, 4 * static_cast<long>(text.size())) << "peak " << (peak >> 20) << " MiB";
}

TEST(TollernCli, ALargeFileListsOnThreadsAsOnOne)
{
    // A file of several megabytes, named or on standard input, is shared
    // among threads and lists as on one.
    temp_dir dir;
    const std::string text = typical_groups() + one_member_per_group();
    ASSERT_GE(text.size(), 4u << 20);
    const std::string groups = dir.write("groups", text);
    auto listing = [&](const std::string& how) {
        return run_program({"/bin/sh", "-c", how, tollern, groups});
    };
    const run_result one = listing("TOLLERN_THREADS=1 exec \"$0\" \"$1\"");
    ASSERT_EQ(one.status, 0);
    ASSERT_FALSE(one.out.empty());
    for (const std::string how : {"TOLLERN_THREADS=2 exec \"$0\" \"$1\"", "TOLLERN_THREADS=2 exec \"$0\" < \"$1\""}) {
        const run_result r = listing(how);
        EXPECT_EQ(r.status, 0) << how;
        EXPECT_TRUE(r.out == one.out) << how;
        EXPECT_EQ(r.err, one.err) << how;
    }
}

TEST(TollernCli, ASetuidCopyRunByAnotherUserListsALargeFileOnce)
{
    // Run by another user, a setuid program gets no tuning of its heap from
    // the environment: it must list the file as it is, in the process it
    // was started in, on every thread it may take.
    const int nobody = testing_support::unprivileged_user();
    if (nobody < 0)
        GTEST_SKIP() << "only root can make a setuid copy run by another user";
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string copy = dir.write("tollern", testing_support::read_file(tollern));
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    if (run_program({copy, "/dev/null"}, run_options().as_user(nobody)).status == 127)
        GTEST_SKIP() << "nobody cannot reach " << dir.path();
    const std::string text = typical_groups() + one_member_per_group();
    const std::string groups = dir.write("groups", text);
    ASSERT_EQ(chmod(groups.c_str(), 0644), 0);
    const run_result as_root = run_program({tollern, groups});
    ASSERT_EQ(as_root.status, 0);
    const run_result r = run_program({copy, groups}, run_options().as_user(nobody).time_limit(20));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == as_root.out) << r.out.size() << " bytes listed";
    EXPECT_EQ(r.err, as_root.err);
}

// The threads a process runs now.
int threads_of(pid_t pid)
{
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (const dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The first n processors of those this thread may run on; nothing when
// there are fewer.
std::optional<cpu_set_t> first_cpus(unsigned n)
{
    cpu_set_t all, some;
    CPU_ZERO(&some);
    if (sched_getaffinity(0, sizeof all, &all) != 0)
        return std::nullopt;
    for (unsigned cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &some);
            ++taken;
        }
    if (static_cast<unsigned>(CPU_COUNT(&some)) < n)
        return std::nullopt;
    return some;
}

TEST(TollernCli, ThreadsSettingTakesOnlyAPlainNumberUpToTheCores)
{
    // One per processor of the affinity mask, eight at most; a setting only
    // from 1 to the processors of the mask.
    struct row {
        unsigned cpus;
        const char* setting;  // nullptr: unset
        unsigned want;
    };
    const row rows[] = {
        {1, nullptr, 1}, {1, "1", 1}, {1, "2", 1},
        {3, nullptr, 3}, {3, "", 3}, {3, "2", 2}, {3, "3", 3}, {3, "4", 3}, {3, "-1", 3}, {3, " -1", 3},
        {3, "0", 3}, {3, "+2", 3}, {3, "2 ", 3}, {3, "0x2", 3}, {3, "two", 3}, {3, "99999999999999999999", 3},
        {3, "4294967297", 3},
        {8, nullptr, 8}, {9, nullptr, 8}, {12, nullptr, 8}, {12, "2", 2}, {12, "9", 9}, {12, "12", 12}, {12, "13", 8},
    };
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    for (const row& r : rows) {
        ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
        const std::optional<cpu_set_t> cpus = first_cpus(r.cpus);
        if (!cpus)
            continue;  // not so many processors here
        ASSERT_EQ(sched_setaffinity(0, sizeof *cpus, &*cpus), 0);
        EXPECT_EQ(tollern::thread_count(r.setting), r.want) << r.cpus << " processors, \"" << (r.setting ? r.setting : "(unset)") << "\"";
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

// Lines of short groups, about bytes in all.
std::string short_groups(std::size_t bytes)
{
    std::string text;
    char line[80];
    for (int i = 0; text.size() < bytes; ++i) {
        std::snprintf(line, sizeof line, "g%d:*:%d:u%d,v%d\n", i, i % 500, i % 7000, i % 3000);
        text += line;
    }
    return text;
}

// A group file of about bytes whose listing is larger: long gids, short names.
std::string long_gids(std::size_t bytes)
{
    std::string text;
    char name[16];
    for (int g = 0; text.size() < bytes; ++g) {
        text += "g:*:" + std::to_string(100000000 + g) + ":";
        for (int m = 0; m < 100; ++m) {
            std::snprintf(name, sizeof name, "%su%d", m ? "," : "", (g * 37 + m * 101) % 20000);
            text += name;
        }
        text += '\n';
    }
    return text;
}

// The threads of tollern run on text through a pipe, on cpus, with
// TOLLERN_THREADS set to setting, once their number has settled (the same
// for 100 ms, or after ten seconds). It is held there either waiting for
// more input, the pipe left open, or, the input written in small chunks and
// closed, writing a listing that nothing reads yet.
int threads_seen(const std::string& text, const cpu_set_t& cpus, const std::string& setting, bool input_left_open)
{
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(input_left_open ? null : out[1], STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        for (const int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        setenv("TOLLERN_THREADS", setting.c_str(), 1);
        if (sched_setaffinity(0, sizeof cpus, &cpus) != 0)
            _exit(126);
        testing_support::exec_program({tollern});
    }
    close(in[0]);
    close(out[1]);
    const std::size_t chunk = input_left_open ? text.size() : 4096;
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = write(in[1], text.data() + at, std::min(chunk, text.size() - at));
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
        if (!input_left_open)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!input_left_open)
        close(in[1]);
    int seen = threads_of(pid), same = 0;
    for (int waited = 0; same < 20 && waited < 2000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int now = threads_of(pid);
        same = now == seen ? same + 1 : 0;
        seen = now;
    }
    if (input_left_open)
        close(in[1]);
    char buf[1 << 16];
    while (read(out[0], buf, sizeof buf) > 0) {
    }
    close(out[0]);
    EXPECT_EQ(testing_support::wait_program(pid), 0) << setting;
    return seen;
}

TEST(TollernCli, TheProgramStartsASaneNumberOfThreads)
{
    // Two megabytes through a pipe that stays open: the program reads past
    // its first window, so it runs on threads, and then waits for more
    // input with every thread it started, which are counted. A small input
    // that comes whole in its first megabyte, however slowly, takes one: it
    // is counted while listing, its listing longer than the threads would
    // write ahead of a reader.
    const std::string text = short_groups(2u << 20);
    const std::string small = long_gids(900u << 10);
    const std::optional<cpu_set_t> one_cpu = first_cpus(1);
    ASSERT_TRUE(one_cpu);
    // A runtime may add threads of its own: those of a run on one thread
    // are not the program's, nor ThreadSanitizer's, which it starts along
    // with the second.
    const int own_runtime = threads_seen(text, *one_cpu, "1", true) - 1;
#ifdef __SANITIZE_THREAD__
    const int with_threads = 1;
#else
    const int with_threads = 0;
#endif
    struct row {
        unsigned cpus;
        std::string setting;
        bool small;
        int want;
    };
    const row rows[] = {
        {12, "-1", false, 8}, {12, " -1", false, 8}, {12, "0", false, 8}, {12, "99999999999999999999", false, 8},
        {3, "lots", false, 3}, {12, "2", false, 2}, {1, "2", false, 1}, {12, "", true, 1}, {12, "4", true, 1},
    };
    for (const row& r : rows) {
        const std::optional<cpu_set_t> cpus = first_cpus(r.cpus);
        if (!cpus)
            continue;  // not so many processors here
        const int seen = threads_seen(r.small ? small : text, *cpus, r.setting, !r.small);
        EXPECT_EQ(seen - own_runtime - (r.want > 1 ? with_threads : 0), r.want)
            << "TOLLERN_THREADS=" << r.setting << " on " << r.cpus << " processors" << (r.small ? ", a small input" : "");
    }
}

}  // namespace
