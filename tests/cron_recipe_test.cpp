// SPDX-License-Identifier: ISC
// examples/rebuild-aliases, the cron recipe of the README, run as cron runs
// it: an empty environment and cron's PATH, which has no sbin folder, so the
// programs are reached only through the paths the script is given.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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
    std::string lock = dir.file("lock");
    std::string aliasmap = ALIASMAP_BIN;
    std::string ravenet = RAVENET_BIN;
    std::vector<std::string> settings;  // more of the script's settings, as NAME=value

    setup() { dir.write("aliases", read_file(aliases_example)); }

    std::vector<std::string> cron_command() const
    {
        std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "ALIASMAP=" + aliasmap,
                                         "RAVENET=" + ravenet, "ALIASES_TEXT=" + text, "ALIAS_MAP=" + map,
                                         "REVERSE_MAP=" + reverse, "LOCK=" + lock,
                                         "STATE_DIR=" + dir.file("state")};
        argv.insert(argv.end(), settings.begin(), settings.end());
        argv.push_back(script);
        return argv;
    }

    run_result run(const run_options& opt = {}) const { return run_program(cron_command(), opt); }

    std::string dump(const std::string& map_name) const
    {
        const run_result r = run_program({ALIASMAP_BIN, "dump", map_name});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // A program standing in for one of ours: a shell script of the lines given.
    std::string stand_in(const std::string& name, const std::string& lines) const
    {
        const std::string path = dir.write(name, "#!/bin/sh\n" + lines);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    // Every name in the folder, hidden ones included, with the bytes of each
    // file of both maps.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> all;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().string();
            const bool of_a_map = name.starts_with(map + ".") || name.starts_with(reverse + ".");
            all[name] = of_a_map && e.is_regular_file() ? read_file(name) : "";
        }
        return all;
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

const std::string newhire = "newhire: n.hire@branch.example.org\n";

// A failure says why on standard error (the program's reason, then the
// script's line), exits 1, leaves both maps built before as they were, byte
// for byte and no staging file beside them, and is tried again by the next
// run, silently once the cause is gone.
TEST(CronRecipe, AFailedLoadKeepsTheOldMapsAndIsTriedAgain)
{
    setup s;
    expect_silent_success(s.run(), "first run");
    s.dir.write("aliases", read_file(aliases_example) + newhire);
    const auto before = s.files();

    // A file size limit fails the writes as a full file system would.
    const run_result r = s.run(run_options().limit_file_size(4096));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has_line_starting(r.err, "aliasmap: " + s.dir.file(".aliases.staged") + ": ")) << r.err;
    EXPECT_NE(r.err.find("File too large\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nrebuild-aliases: " + s.map + ": not rebuilt; both maps are left as they were\n"))
        << r.err;
    EXPECT_EQ(s.files(), before);

    expect_silent_success(s.run(), "the cause gone");
    EXPECT_NE(s.dump(s.reverse).find("n.hire@branch.example.org"), std::string::npos);
}

// Strict by default: a line the load reports keeps yesterday's maps, and
// says why, at every run until it is mended; STRICT=no builds without it.
TEST(CronRecipe, ALineTheLoadReportsKeepsYesterdaysMapsUnlessStrictIsOff)
{
    setup s;
    expect_silent_success(s.run(), "first run");
    const std::string good = read_file(aliases_example) + newhire;
    s.dir.write("aliases", good + "sales team\n");
    const std::string line = std::to_string(std::count(good.begin(), good.end(), '\n') + 1);
    const auto before = s.files();
    for (const char* when : {"first run after the change", "the next run"}) {
        const run_result r = s.run();
        EXPECT_EQ(r.status, 1) << when;
        EXPECT_TRUE(r.err.starts_with("aliasmap: " + s.text + ":" + line + ": ")) << when << ": " << r.err;
        EXPECT_TRUE(r.err.ends_with("\nrebuild-aliases: " + s.map + ": not rebuilt; both maps are left as they were\n"))
            << when << ": " << r.err;
        EXPECT_EQ(s.files(), before) << when;
    }

    s.settings = {"STRICT=no"};
    const run_result r = s.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.starts_with("aliasmap: " + s.text + ":" + line + ": ")) << r.err;
    EXPECT_EQ(r.err.find("rebuild-aliases"), std::string::npos) << r.err;
    EXPECT_NE(s.dump(s.reverse).find("n.hire@branch.example.org"), std::string::npos);
}

// The alias map is built first, but goes live only with its reverse map: a
// reverse map that cannot be made, or put in place, leaves the old alias map
// too. Tried again for the same text once the cause is gone.
TEST(CronRecipe, AReverseMapNotMadeOrNotPutInPlaceKeepsTheOldAliasMap)
{
    struct fault {
        const char* what;
        std::function<void(setup&)> make, mend;
        std::string reason;  // a line of what the run writes on standard error
    };
    const std::vector<fault> faults = {
        {"ravenet on a full disk",
         [](setup& s) { s.ravenet = s.stand_in("full-ravenet", "ulimit -f 8\nexec " RAVENET_BIN " \"$@\"\n"); },
         [](setup& s) { s.ravenet = RAVENET_BIN; }, "File too large"},
        // Found at the last rename, once the new alias map is in place.
        {"a folder in the reverse map's place",
         [](setup& s) {
             std::filesystem::remove(s.reverse + ".pag");
             std::filesystem::create_directory(s.reverse + ".pag");
         },
         [](setup& s) { std::filesystem::remove(s.reverse + ".pag"); }, "cannot overwrite directory"},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        setup s;
        expect_silent_success(s.run(), "first run");
        s.dir.write("aliases", read_file(aliases_example) + newhire);
        f.make(s);
        const auto before = s.files();
        const ino_t map_inode = inode(s.map + ".pag");

        const run_result r = s.run();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(f.reason), std::string::npos) << r.err;
        EXPECT_TRUE(has_line_starting(r.err, "rebuild-aliases: " + s.reverse + ": not rebuilt"));
        EXPECT_TRUE(r.err.ends_with("; both maps are left as they were\n")) << r.err;
        EXPECT_EQ(s.files(), before);
        EXPECT_EQ(inode(s.map + ".pag"), map_inode);

        f.mend(s);
        expect_silent_success(s.run(), "the cause gone");
        EXPECT_NE(s.dump(s.map).find("n.hire@branch.example.org"), std::string::npos);
        EXPECT_NE(s.dump(s.reverse).find("n.hire@branch.example.org"), std::string::npos);
    }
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
    std::vector<std::string> held = {"/usr/bin/flock", s.lock};
    for (const std::string& word : s.cron_command())
        held.push_back(word);
    expect_silent_success(run_program(held), "run under a held lock");
    EXPECT_EQ(inode(s.map + ".pag"), 0u) << "built although another run held the lock";

    expect_silent_success(s.run(), "run once the lock is free");
    EXPECT_NE(inode(s.reverse + ".pag"), 0u);
}

// A run that hangs keeps the lock, and every later run out in silence; but
// once the lock is held longer than a build takes, the runs it keeps out say
// so, at most once an hour, with its pid. Stopped, it ends its program and
// leaves nothing behind, and the live maps were never touched.
TEST(CronRecipe, AHungRunIsReportedOnceAnHourAndStoppedLeavesNothingBehind)
{
    setup s;
    expect_silent_success(s.run(), "first run");
    s.dir.write("aliases", read_file(aliases_example) + newhire);
    const std::string started = s.dir.file("ravenet-started");
    const std::string stuck_ravenet = s.stand_in("stuck-ravenet", ": >" + started + "\nexec sleep 120\n");
    const auto before = s.files();

    std::vector<std::string> hung = s.cron_command();
    for (std::string& word : hung)
        if (word.starts_with("RAVENET="))
            word = "RAVENET=" + stuck_ravenet;
    const pid_t pid = start_program(hung, s.dir.file("hung.out"), s.dir.file("hung.err"));
    for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i)
        usleep(10000);
    ASSERT_TRUE(std::filesystem::exists(started)) << read_file(s.dir.file("hung.err"));
    EXPECT_TRUE(std::filesystem::exists(s.dir.file(".aliases.staged.pag")));
    std::filesystem::remove(started);

    expect_silent_success(s.run(), "the lock held a short while");
    const auto two_hours_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    std::filesystem::last_write_time(s.lock, two_hours_ago);
    const std::string report_start = "rebuild-aliases: " + s.lock + ": held since ";
    const std::string holder = " by pid " + std::to_string(pid) + ", longer than a build takes; ";
    for (const char* when : {"held two hours", "reported an hour ago"}) {
        const run_result r = s.run();
        EXPECT_EQ(r.status, 1) << when;
        EXPECT_TRUE(r.err.starts_with(report_start)) << when << ": " << r.err;
        EXPECT_NE(r.err.find(holder), std::string::npos) << when << ": " << r.err;
        EXPECT_TRUE(r.err.ends_with("(if that run is stuck, end it: kill " + std::to_string(pid) + ")\n") &&
                    r.err.find('\n') == r.err.size() - 1)
            << r.err;
        expect_silent_success(s.run(), "reported a moment ago");
        std::filesystem::last_write_time(s.dir.file("state/lock-reported"), two_hours_ago);
    }

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_program(pid), 128 + SIGTERM);
    std::filesystem::remove(s.dir.file("hung.out"));
    std::filesystem::remove(s.dir.file("hung.err"));
    EXPECT_EQ(s.files(), before);

    expect_silent_success(s.run(), "the lock let go");
    EXPECT_NE(s.dump(s.reverse).find("n.hire@branch.example.org"), std::string::npos);
}

}  // namespace
