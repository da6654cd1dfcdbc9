// SPDX-License-Identifier: ISC
// What a map writer decides before it builds, so that the renames cannot
// fail for a cause it could have seen: what stands at the output's names,
// the folder it writes in, and names long enough to crowd its temporaries.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "map_writer.h"
#include "ravenet_map_util.h"
#include "run_program.h"

using namespace testing_support;

namespace {

// Checks refusals and successes from outside, by running ravenet and aliasmap as separate programs
// on maps in a fresh folder and comparing their exact output, exit status and the files left
// behind. The refusal tests take a snapshot first and compare it after the run, so a refusal that
// touched the old map or left a temporary fails. Two tests use the writer inside this process
// instead, because they must change the folder between its opening and its commit, or read the
// temporary's name.
const std::string ravenet = RAVENET_BIN;
const std::string aliasmap = ALIASMAP_BIN;

// The inode and bytes of a file, to tell that it was left alone.
std::pair<ino_t, std::string> identity(const std::string& path)
{
    // Zeroed first, so a path that lstat cannot find gives inode 0 rather than stray bytes.
    struct stat st = {};
    ::lstat(path.c_str(), &st);
    // The inode tells a file replaced by one with equal bytes from a file left alone. Whatever is
    // not a regular file, a missing one included, reads as "(folder)".
    return {st.st_ino, std::filesystem::is_regular_file(path) ? read_file(path) : std::string("(folder)")};
}

TEST(MapReplacement, AFolderAtAMapsFileIsRefusedBeforeBuilding)
{
    for (const char* folder_at : {".pag", ".dir"}) {
        temp_dir dir;
        const std::string in = dir.file("aliases"), out = dir.file("reverse");
        make_map(in, {{z("help"), z("desk@host")}});
        make_map(out, {{z("old@host"), z("old")}});
        const std::string folder = out + folder_at;
        // The map's own file must go first, as no folder can be made at a name already taken. The
        // file then written inside keeps the folder from being removed as an empty one.
        std::filesystem::remove(folder);
        std::filesystem::create_directory(folder);
        dir.write(std::string("reverse") + folder_at + "/inside", "x");
        // Taken after the swap, so one of the pair is the folder and the other is still the old
        // map's file; both must survive the refusal.
        const auto dir_before = identity(out + ".dir"), pag_before = identity(out + ".pag");
        const run_result r = run_program({ravenet, in, out});
        EXPECT_EQ(r.out, "Unable to open output database " + out + "\n") << folder_at;
        EXPECT_EQ(r.err, "ravenet: " + folder + ": Is a directory (a map's files are plain files)\n") << folder_at;
        EXPECT_EQ(r.status, 1) << folder_at;
        EXPECT_EQ(identity(out + ".dir"), dir_before) << folder_at;
        EXPECT_EQ(identity(out + ".pag"), pag_before) << folder_at;
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>()) << folder_at;
        // aliasmap must give the same reason for the same folder, behind its own prefix.
        const run_result a = run_program({aliasmap, "load", dir.write("text", "a: b@c\n"), out});
        EXPECT_EQ(a.err, "aliasmap: " + out + ": cannot create map: Is a directory (a map's files are plain files)\n");
        EXPECT_EQ(a.status, 1);
    }
}

TEST(MapReplacement, AFolderThatCannotTakeTheMapIsRefusedBeforeBuilding)
{
    // Run as another user than the old map's owner. Write-only for others,
    // the map could be renamed in, but the folder could not be flushed
    // after, nor swept of dead runs' temporaries; sticky, others' files
    // cannot be replaced.
    const int nobody = unprivileged_user();
    if (nobody < 0)
        GTEST_SKIP() << why_no_unprivileged_user();
    // at_fault is relative to the temporary folder: the first row blames the folder itself, the
    // second the old map's .dir in it.
    struct row {
        mode_t mode;
        std::string at_fault, reason;
    };
    // To a user who is neither owner nor in the group, 0733 gives write and search but no read,
    // while 01777 gives all three, with only the sticky bit in the way.
    const row rows[] = {
        {0733, "drop", "Permission denied (the output's folder must be readable and writable)"},
        {01777, "drop/reverse.dir", "Operation not permitted (a sticky folder lets only the file's owner replace it)"},
    };
    for (const row& r : rows) {
        temp_dir dir;
        const std::string in = dir.file("aliases"), folder = dir.file("drop"), out = folder + "/reverse";
        make_map(in, {{z("help"), z("desk@host")}});
        std::filesystem::create_directory(folder);
        // The old map goes in before the mode is set. The chmod after it sets the bits exactly,
        // where a mode given at creation would be cut by the umask.
        make_map(out, {{z("old@host"), z("old")}});
        ::chmod(folder.c_str(), r.mode);
        const auto before = map_files(out);
        const run_result got = run_program({ravenet, in, out}, run_options().as_user(nobody));
        // Stops here if the program never ran as that user, since the checks below would then
        // blame the writer for it.
        ASSERT_NE(got.status, 126) << "could not run as nobody";
        EXPECT_EQ(got.out, "Unable to open output database " + out + "\n") << r.at_fault;
        EXPECT_EQ(got.err, "ravenet: " + dir.file(r.at_fault) + ": " + r.reason + "\n");
        EXPECT_EQ(got.status, 1) << r.at_fault;
        EXPECT_TRUE(map_files(out) == before) << r.at_fault << ": the old map was changed";
        EXPECT_EQ(temporaries_in(folder), std::vector<std::string>()) << r.at_fault;
    }
}

TEST(MapReplacement, AnyOutputNameThatFitsWorks)
{
    temp_dir dir;
    const std::string in = dir.file("aliases"), text = dir.write("text", "a: b@c\n");
    make_map(in, {{z("help"), z("desk@host")}});
    // The longest base name leaves room for ".pag" in a 255-byte name.
    for (const std::size_t length : {220u, 231u, 240u, 245u, 250u, 251u}) {
        // A temporary adds a leading dot, ".new-", the pid, a dash, six characters and the
        // extension: 17 bytes and the pid. With 220 that fits even a ten-digit pid, 247 in all;
        // with 240 it is 257 before any pid digit, so the writer has to shorten the name.
        const std::string out = dir.file(std::string(length, 'r'));
        for (int run = 0; run < 2; ++run) {  // a new map, then one replaced
            const run_result r = run_program({ravenet, in, out});
            EXPECT_EQ(r.out, "") << length;
            EXPECT_EQ(r.err, "") << length;
            EXPECT_EQ(r.status, 0) << length;
        }
        // ravenet's map is the reverse one, so the address is the key; aliasmap's below is keyed
        // by the alias.
        EXPECT_EQ(read_map(out).count(z("desk@host")), 1u) << length;
        const std::string loaded = dir.file(std::string(length, 'l'));
        EXPECT_EQ(run_program({aliasmap, "load", text, loaded}).status, 0) << length;
        EXPECT_EQ(read_map(loaded).count(z("a")), 1u) << length;
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>()) << length;
    }
    // 252 and the four bytes of ".dir" make 256, one too many.
    const std::string too_long = dir.file(std::string(252, 'r'));
    const run_result r = run_program({ravenet, in, too_long});
    EXPECT_EQ(r.out, "Unable to open output database " + too_long + "\n");
    EXPECT_EQ(r.err, "ravenet: " + too_long + ".dir: File name too long\n");
    EXPECT_EQ(r.status, 1);
}

TEST(MapWriter, ASecondRenameThatFailsPutsTheOldDirBack)
{
    // With an old map its .dir must come back; without one, the new .dir already renamed in must
    // go again.
    for (const bool had_map : {true, false}) {
        temp_dir dir;
        const std::string out = dir.file("reverse");
        if (had_map)
            make_map(out, {{z("old@host"), z("old")}});
        const auto dir_before = identity(out + ".dir");
        mapdb::map_writer w(out);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w.map().store(z("new@host"), z("new")));
        // Something that no rename replaces comes at the .pag once the
        // writer has looked.
        std::filesystem::remove(out + ".pag");
        // The remove above does nothing when there was no old map, so the same steps serve both
        // rounds.
        std::filesystem::create_directory(out + ".pag");
        dir.write("reverse.pag/inside", "x");
        EXPECT_FALSE(w.commit()) << had_map;
        EXPECT_EQ(w.failure(), out + ".pag: Is a directory") << had_map;
        EXPECT_EQ(std::filesystem::exists(out + ".dir"), had_map);
        if (had_map) {
            EXPECT_EQ(identity(out + ".dir"), dir_before) << "the old .dir was not put back";
        }
        // The writer is still alive here, so commit itself must have cleared the temporaries, not
        // the destructor.
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>()) << had_map;
    }
}

TEST(MapWriter, LongNamesKeepTheSweepOfDeadRunsTemporaries)
{
    temp_dir dir;
    const std::string out = dir.file(std::string(251, 'n'));
    std::string prefix;
    {
        mapdb::map_writer w(out);
        ASSERT_TRUE(w);
        // The name without its extension, hence the 4 added below. With a five-digit pid, for
        // example, it may be at most 246 bytes: 246 - 5 + 10 + 4 = 255.
        const std::string name = std::filesystem::path(w.temp_path()).filename().string();
        // It fits with ".dir" whatever the pid, up to ten digits.
        EXPECT_LE(name.size() - std::to_string(getpid()).size() + 10 + 4, 255u) << name;
        ASSERT_NE(name.find(".new-"), std::string::npos) << name;
        // Cut just after ".new-", before the pid. A later writer for the same output must arrive
        // at this same prefix, or it could not recognise what a dead run left.
        prefix = name.substr(0, name.find(".new-") + 5);
        EXPECT_TRUE(prefix.starts_with(std::string(".").append(200, 'n'))) << prefix;
    }
    // A child that exits at once and is waited for gives a pid that no longer names a process;
    // before the wait it still would.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    wait_program(gone);
    // The parent's pid stands for another run still going. Both endings have six characters, as a
    // real temporary's does.
    const std::string dead = prefix + std::to_string(gone) + "-AbC123", alive = prefix + std::to_string(getppid()) + "-Alive1";
    for (const std::string& n : {dead, alive})
        for (const char* ext : {".dir", ".pag"})
            dir.write(n + ext, "");
    {
        // Opened and dropped without a commit: that alone must sweep the dead run's files.
        mapdb::map_writer w(out);
        ASSERT_TRUE(w);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file(dead + ".dir")));
    EXPECT_FALSE(std::filesystem::exists(dir.file(dead + ".pag")));
    EXPECT_TRUE(std::filesystem::exists(dir.file(alive + ".dir")));
    EXPECT_TRUE(std::filesystem::exists(dir.file(alive + ".pag")));
}


// The folder's listing, to tell that nothing was made in it.
std::vector<std::string> listing(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // The iterator gives names in no set order, so two listings compare equal only once sorted. It
    // does include hidden names, which a stray .dir or .pag would be, but does not go into
    // subfolders.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MapReplacement, AnOutputThatNamesNoMapIsRefused)
{
    // With no name after the last '/', the map's files would be the hidden
    // DIR/.dir and DIR/.pag, which no administrator would look for.
    struct row {
        // shown is how the reason's line prints the output: the same text, but '' for an empty
        // name. The line on standard output has it as given.
        std::string output, shown, reason;
    };
    const std::string hint = " (give the map's name, as DIR/NAME for DIR/NAME.dir and DIR/NAME.pag)";
    const row rows[] = {
        {"maps/", "maps/", "no map name after the folder" + hint},
        {"", "''", "no map name" + hint},
        {".", ".", "names a folder, not a map" + hint},
        {"maps/..", "maps/..", "names a folder, not a map" + hint},
    };
    for (const row& r : rows) {
        temp_dir dir;
        const std::string in = dir.file("aliases"), text = dir.write("text", "a: b@c\n");
        make_map(in, {{z("help"), z("desk@host")}});
        // The folder exists, so "maps/" and "maps/.." are refused for their form and not for a
        // missing folder.
        std::filesystem::create_directory(dir.file("maps"));
        const auto before = listing(dir.path());
        // The outputs are relative, so the run starts in the temporary folder; "." would otherwise
        // mean the folder the tests run in.
        const run_result got = run_program({ravenet, in, r.output}, run_options().start_in(dir.path()));
        EXPECT_EQ(got.out, "Unable to open output database " + r.output + "\n") << r.shown;
        EXPECT_EQ(got.err, "ravenet: " + r.shown + ": " + r.reason + "\n");
        EXPECT_EQ(got.status, 1) << r.shown;
        const run_result a = run_program({aliasmap, "load", text, r.output}, run_options().start_in(dir.path()));
        EXPECT_EQ(a.err, "aliasmap: " + r.shown + ": cannot create map: " + r.reason + "\n");
        EXPECT_EQ(a.status, 1) << r.shown;
        EXPECT_EQ(listing(dir.path()), before) << r.shown;
        // Looked at separately, as the listing above shows only the name "maps", not what was made
        // in it.
        EXPECT_EQ(listing(dir.file("maps")), std::vector<std::string>()) << r.shown;
    }
}

TEST(MapReplacement, AnOutputNamedLikeAMapsFileIsBuiltAsNamedWithARemark)
{
    for (const std::string ext : {".pag", ".dir"}) {
        temp_dir dir;
        const std::string in = dir.file("aliases"), out = dir.file("reverse" + ext);
        make_map(in, {{z("help"), z("desk@host")}});
        // For "reverse.pag" the files named are "reverse.pag.dir" and "reverse.pag.pag": the
        // extension is added to the whole name, not swapped for the one there.
        const auto remark = [&](const std::string& map) {
            return map + ": the map is built as " + map + ".dir and " + map +
                   ".pag; a map's name is usually given without " + ext + "\n";
        };
        const run_result r = run_program({ravenet, in, out});
        EXPECT_EQ(r.out, "") << ext;
        // Only a remark: it goes to standard error, yet standard output stays empty and the status
        // is 0, unlike a refusal.
        EXPECT_EQ(r.err, "ravenet: " + remark(out));
        EXPECT_EQ(r.status, 0) << ext;
        EXPECT_EQ(read_map(out).count(z("desk@host")), 1u) << ext;
        const std::string loaded = dir.file("aliases" + ext);
        const run_result a = run_program({aliasmap, "load", dir.write("text", "a: b@c\n"), loaded});
        EXPECT_EQ(a.err, "aliasmap: " + remark(loaded));
        EXPECT_EQ(a.status, 0) << ext;
        EXPECT_EQ(read_map(loaded).count(z("a")), 1u) << ext;
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>()) << ext;
    }
}

}  // namespace
