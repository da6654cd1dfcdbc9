// SPDX-License-Identifier: ISC
// Out of memory, each program fails as at any other failure of the step it
// was at: status 1, its line, the map or file it was at named with the
// system's reason, and the old map left as it was. The limit is raised a
// MiB at a time, so that the want of memory strikes at every step in turn.
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "ravenet_map_util.h"
#include "run_program.h"

using namespace testing_support;

namespace {

const std::string ravenet = RAVENET_BIN;
const std::string aliasmap = ALIASMAP_BIN;
const std::string no_memory = ": Cannot allocate memory\n";

// The text when it is one of the lines, else a failure and "".
std::string one_of(const std::string& text, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
        if (text == line)
            return line;
    ADD_FAILURE() << "not one of the lines expected: " << text;
    return "";
}

class MemoryLimit : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        shared = new temp_dir;
        std::string text;
        for (int i = 0; i < 100000; ++i)
            text += "alias" + std::to_string(i) + ": user" + std::to_string(i) + "@remote" + std::to_string(i % 50) +
                    ".example.org\n";
        shared->write("aliases", text);
        shared->write("old", "old: someone@before.example.org\n");
        if (run_program({aliasmap, "load", shared->file("aliases"), shared->file("aliases")}).status != 0 ||
            run_program({aliasmap, "load", shared->file("old"), shared->file("old")}).status != 0)
            throw std::runtime_error("the maps could not be made");
#endif
    }
    static void TearDownTestSuite() { delete shared; }

    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no limit can be set under them";
#endif
    }

    // The least address space, in MiB, in which the program starts and
    // answers a wrong command line.
    static long least_to_start(const std::string& program)
    {
        for (long mib = 1; mib <= 256; ++mib) {
            const run_result r = run_program({program}, run_options().limit_address_space(mib << 20));
            if (r.status == 1 && !(r.out + r.err).empty())
                return mib;
        }
        throw std::runtime_error(program + " does not start in 256 MiB");
    }

    // Runs argv under limits a MiB apart from the least to start until it
    // succeeds; each failure goes to check, which gives the step it names.
    static std::set<std::string> steps_failed(const std::vector<std::string>& argv,
                                              const std::function<std::string(const run_result&)>& check)
    {
        std::set<std::string> steps;
        for (long mib = least_to_start(argv[0]); mib <= 1024; ++mib) {
            SCOPED_TRACE(std::to_string(mib) + " MiB");
            const run_result r = run_program(argv, run_options().limit_address_space(mib << 20));
            if (r.status == 0)
                return steps;
            EXPECT_EQ(r.status, 1) << r.err;
            steps.insert(check(r));
        }
        ADD_FAILURE() << "no success in 1 GiB";
        return steps;
    }

    static temp_dir* shared;
};

temp_dir* MemoryLimit::shared = nullptr;

TEST_F(MemoryLimit, RavenetSaysTheStepItWasAtAndKeepsTheOldMap)
{
    temp_dir dir;
    const std::string input = shared->file("aliases"), out = dir.file("reverse");
    ASSERT_EQ(run_program({ravenet, shared->file("old"), out}).status, 0);
    const auto old_files = map_files(out);
    const auto steps = steps_failed({ravenet, input, out}, [&](const run_result& r) {
        // Each line with the map it names, and the cause naming that map.
        for (const auto& [line, map] : {std::pair{"Unable to open input database ", input},
                                        std::pair{"Unable to read input database ", input},
                                        std::pair{"Unable to open output database ", out},
                                        std::pair{"Unable to write output database ", out}})
            if (r.out == line + map + "\n") {
                EXPECT_EQ(r.err, "ravenet: " + map + no_memory);
                EXPECT_TRUE(map_files(out) == old_files) << "the old map was changed";
                EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
                return std::string(line);
            }
        ADD_FAILURE() << "out: " << r.out << "err: " << r.err;
        return std::string();
    });
    // Reading the input whole and building the map take the most: both
    // are met on the way, and so is the opening, which maps the input.
    for (const char* line :
         {"Unable to open input database ", "Unable to read input database ", "Unable to write output database "})
        EXPECT_EQ(steps.count(line), 1u) << line << "never met";
    const std::string reference = dir.file("reference");
    ASSERT_EQ(run_program({ravenet, input, reference}).status, 0);
    map_entries built = read_map(out), whole = read_map(reference);
    built.erase("QD_LAST_MODIFIED");
    whole.erase("QD_LAST_MODIFIED");
    EXPECT_TRUE(built == whole) << "the map built at last differs from one built without a limit";
}

TEST_F(MemoryLimit, AliasmapLoadNamesTheTextOrTheMapAndKeepsTheOldMap)
{
    temp_dir dir;
    const std::string text = shared->file("aliases"), out = dir.file("aliases");
    ASSERT_EQ(run_program({aliasmap, "load", shared->file("old"), out}).status, 0);
    const auto old_files = map_files(out);
    const auto steps = steps_failed({aliasmap, "load", text, out}, [&](const run_result& r) {
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(map_files(out) == old_files) << "the old map was changed";
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
        return one_of(r.err, {"aliasmap: " + text + no_memory, "aliasmap: " + out + ": cannot write map" + no_memory});
    });
    EXPECT_EQ(steps.size(), 2u) << "the text and the map each fail in their turn";
    EXPECT_TRUE(read_map(out) == read_map(shared->file("aliases"))) << "the map loaded at last differs";
}

TEST_F(MemoryLimit, AliasmapDumpSaysItCannotOpenOrReadAndPrintsNothing)
{
    const std::string map = shared->file("aliases");
    const auto steps = steps_failed({aliasmap, "dump", map}, [&](const run_result& r) {
        EXPECT_EQ(r.out, "");
        return one_of(r.err, {"aliasmap: " + map + ": cannot open map" + no_memory,
                              "aliasmap: " + map + ": cannot read map" + no_memory});
    });
    EXPECT_EQ(steps.size(), 2u) << "the open and the read each fail in their turn";
}

}  // namespace
