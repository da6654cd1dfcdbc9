// SPDX-License-Identifier: ISC
// The built tollern, run as a user would run it.
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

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
[[maybe_unused]] std::string typical_groups()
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

[[maybe_unused]] std::string one_member_per_group()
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

}  // namespace
