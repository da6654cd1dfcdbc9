// SPDX-License-Identifier: ISC
// examples/rebuild-aliases, the cron recipe of the README, run as cron runs
// it: an empty environment and cron's PATH, which has no sbin folder, so the
// programs are reached only through the paths the script is given.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "run_program.h"

using namespace testing_support;

namespace {

const std::string script = SOURCE_DIR "/examples/rebuild-aliases";
const std::string aliases_example = SOURCE_DIR "/examples/aliases";

// The paths of one installation, in a folder of the test's own.
struct setup {
    temp_dir dir;
    std::string text = dir.file("aliases");
    std::string map = dir.file("aliases");
    std::string reverse = dir.file("aliases.rev");
    std::string aliasmap = ALIASMAP_BIN;
    std::string ravenet = RAVENET_BIN;

    setup() { dir.write("aliases", read_file(aliases_example)); }

    std::vector<std::string> cron_command() const
    {
        return {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "ALIASMAP=" + aliasmap, "RAVENET=" + ravenet,
                "ALIASES_TEXT=" + text, "ALIAS_MAP=" + map, "REVERSE_MAP=" + reverse, script};
    }

    run_result run(const run_options& opt = {}) const { return run_program(cron_command(), opt); }

    std::string dump(const std::string& map_name) const
    {
        const run_result r = run_program({aliasmap, "dump", map_name});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

// A map's file is replaced by a rename when the map is built, so its inode
// tells whether a run built it.
ino_t inode(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct inodes {
    ino_t map, reverse;
    bool operator==(const inodes&) const = default;
};

inodes inodes_of(const setup& s) { return {inode(s.map + ".pag"), inode(s.reverse + ".pag")}; }

void expect_silent_success(const run_result& r, const char* when)
{
    EXPECT_EQ(r.status, 0) << when;
    EXPECT_EQ(r.out, "") << when;
    EXPECT_EQ(r.err, "") << when;
}

TEST(CronRecipe, BuildsSilentlyAndAgainOnlyWhenTheTextChanges)
{
    setup s;
    expect_silent_success(s.run(), "first run");
    EXPECT_NE(s.dump(s.reverse).find("ops@noc.example.org\\x00\tops\\x00\n"), std::string::npos);
    const inodes built = inodes_of(s);
    ASSERT_NE(built.map, 0u);
    ASSERT_NE(built.reverse, 0u);

    expect_silent_success(s.run(), "unchanged text");
    EXPECT_EQ(inodes_of(s), built) << "rebuilt with nothing changed";

    // Saved again, same content, newer time: nothing to do.
    const auto first_time = std::filesystem::last_write_time(s.text);
    std::filesystem::last_write_time(s.text, first_time + std::chrono::hours(1));
    expect_silent_success(s.run(), "text saved unchanged");
    EXPECT_EQ(inodes_of(s), built) << "rebuilt for a newer time alone";

    // Changed, and put back to its old time, as cp -p or rsync -t would.
    s.dir.write("aliases", read_file(aliases_example) + "newhire: n.hire@branch.example.org\n");
    std::filesystem::last_write_time(s.text, first_time - std::chrono::hours(1));
    expect_silent_success(s.run(), "text changed under an older time");
    const inodes rebuilt = inodes_of(s);
    EXPECT_NE(rebuilt.map, built.map);
    EXPECT_NE(rebuilt.reverse, built.reverse);
    EXPECT_NE(s.dump(s.reverse).find("n.hire@branch.example.org\\x00\tnewhire\\x00\n"), std::string::npos);

    // A map removed by hand is built again, though the text is the same.
    std::filesystem::remove(s.reverse + ".dir");
    expect_silent_success(s.run(), "reverse map removed");
    EXPECT_NE(inode(s.reverse + ".dir"), 0u);
}

bool has_line_starting(const std::string& text, const std::string& start)
{
    return ("\n" + text).find("\n" + start) != std::string::npos;
}

// A failure says why on standard error (the program's reason, then the
// script's line), exits 1, leaves the maps built before as they were, and is
// tried again by the next run, silently once the cause is gone.
TEST(CronRecipe, AFailedLoadKeepsTheOldMapsAndIsTriedAgain)
{
    setup s;
    expect_silent_success(s.run(), "first run");
    const std::string old_map = s.dump(s.map), old_reverse = s.dump(s.reverse);
    s.dir.write("aliases", read_file(aliases_example) + "newhire: n.hire@branch.example.org\n");

    // A file size limit fails the writes as a full file system would.
    const run_result r = s.run(run_options().limit_file_size(4096));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has_line_starting(r.err, "aliasmap: " + s.map + ": ")) << r.err;
    EXPECT_NE(r.err.find("File too large\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nrebuild-aliases: " + s.map + ": not rebuilt; both maps are left as they were\n"))
        << r.err;
    EXPECT_EQ(s.dump(s.map), old_map);
    EXPECT_EQ(s.dump(s.reverse), old_reverse);

    expect_silent_success(s.run(), "the cause gone");
    EXPECT_NE(s.dump(s.reverse).find("n.hire@branch.example.org"), std::string::npos);
}

// The alias map built but not its reverse: the next run builds both again,
// though the text has not changed since.
TEST(CronRecipe, AFailedReverseMapIsTriedAgainForTheSameText)
{
    setup s;
    std::filesystem::create_directory(s.reverse + ".pag");
    const run_result r = s.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to open output database " + s.reverse + "\n");
    EXPECT_TRUE(r.err.starts_with("ravenet: " + s.reverse)) << r.err;
    EXPECT_TRUE(r.err.ends_with(
        "\nrebuild-aliases: " + s.reverse + ": not rebuilt; it is left as it was\n"))
        << r.err;

    std::filesystem::remove(s.reverse + ".pag");
    expect_silent_success(s.run(), "the cause gone");
    EXPECT_NE(s.dump(s.reverse).find("ops@noc.example.org"), std::string::npos);
}

// The failure that started it all: a program cron cannot find.
TEST(CronRecipe, AProgramNotFoundIsNamed)
{
    setup s;
    s.aliasmap = s.dir.file("no-such-aliasmap");
    const run_result r = s.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rebuild-aliases: " + s.aliasmap + ": not found (set its path at the top of " + script + ")\n");
    EXPECT_EQ(inode(s.map + ".pag"), 0u);
}

// A run that starts while another holds the lock leaves the work to it.
TEST(CronRecipe, ARunOverlappingAnotherLeavesTheWorkToIt)
{
    setup s;
    std::vector<std::string> held = {"/usr/bin/flock", s.reverse + ".lock"};
    for (const std::string& word : s.cron_command())
        held.push_back(word);
    expect_silent_success(run_program(held), "run under a held lock");
    EXPECT_EQ(inode(s.map + ".pag"), 0u) << "built although another run held the lock";

    expect_silent_success(s.run(), "run once the lock is free");
    EXPECT_NE(inode(s.reverse + ".pag"), 0u);
}

}  // namespace
