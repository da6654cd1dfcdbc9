// SPDX-License-Identifier: ISC
// The built tollern, run as a user would run it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "run.h"
#include "run_program.h"
#include "thread_policy.h"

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
    const run_result r = run_program({tollern, fixture});
    EXPECT_EQ(r.out, fixture_listing);
    EXPECT_EQ(r.err, fixture_warnings);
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

TEST(TollernCli, ThreadsSettingTakesOnlyAPlainNumberUpToTheCores)
{
    const unsigned cores = thread_policy::available_cores();
    const unsigned fallback = thread_policy::default_threads();
    EXPECT_EQ(tollern::thread_count(nullptr), fallback);
    const std::pair<std::string, unsigned> cases[] = {
        {"", fallback}, {"1", 1}, {"2", std::min(2u, cores)}, {std::to_string(cores), cores}, {"-1", fallback},
        {" -1", fallback}, {"0", fallback}, {"+2", fallback}, {"2 ", fallback}, {"0x2", fallback},
        {"two", fallback}, {std::to_string(cores + 1), fallback}, {"99999999999999999999", fallback},
        {"4294967297", fallback},
    };
    for (const auto& [setting, want] : cases)
        EXPECT_EQ(tollern::thread_count(setting.c_str()), want) << "\"" << setting << "\"";
}

TEST(TollernCli, TheProgramStartsASaneNumberOfThreads)
{
    // Two megabytes through a pipe that stays open: the program reads past
    // its first window, so it runs on threads, and then waits for more
    // input with every thread it started, which are counted.
    std::string text;
    char line[80];
    for (int i = 0; text.size() < (2u << 20); ++i) {
        std::snprintf(line, sizeof line, "g%d:*:%d:u%d,v%d\n", i, i % 500, i % 7000, i % 3000);
        text += line;
    }
    // The threads seen once the input is in and their number is settled
    // (the same for 100 ms), or after ten seconds.
    auto threads_with = [&](const std::string& setting) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[0], STDIN_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            setenv("TOLLERN_THREADS", setting.c_str(), 1);
            testing_support::exec_program({tollern});
        }
        close(fds[0]);
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        int seen = threads_of(pid), same = 0;
        for (int waited = 0; same < 20 && waited < 2000; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const int now = threads_of(pid);
            same = now == seen ? same + 1 : 0;
            seen = now;
        }
        close(fds[1]);
        EXPECT_EQ(testing_support::wait_program(pid), 0) << setting;
        return seen;
    };
    // A runtime may add threads of its own: those of a run on one thread
    // are not the program's, nor ThreadSanitizer's, which it starts along
    // with the second.
    const int own_runtime = threads_with("1") - 1;
#ifdef __SANITIZE_THREAD__
    const int with_threads = 1;
#else
    const int with_threads = 0;
#endif
    const unsigned fallback = thread_policy::default_threads();
    const std::pair<std::string, unsigned> cases[] = {
        {"-1", fallback}, {" -1", fallback}, {"0", fallback}, {"99999999999999999999", fallback},
        {"lots", fallback}, {"2", std::min(2u, thread_policy::available_cores())},
    };
    for (const auto& [setting, want] : cases)
        EXPECT_EQ(threads_with(setting) - own_runtime - (want > 1 ? with_threads : 0), static_cast<int>(want))
            << "TOLLERN_THREADS=" << setting;
}

}  // namespace
