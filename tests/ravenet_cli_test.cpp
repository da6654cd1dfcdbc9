// SPDX-License-Identifier: ISC
// The built ravenet, run as a user would run it, its maps read back entry by entry.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include "ravenet_map_util.h"
#include "reverse_pass.h"
#include "run_program.h"
#include "stamp.h"

using namespace std::string_literals;
using namespace testing_support;

namespace {

// Runs the built program on maps made in temporary folders and checks its exit status, what it
// prints and the map it writes. The usual path is make_map, run_program, then read_map, with
// without_stamps taking out the two entries that depend on the clock and the host. Tests of failed
// writes start from old_map, take its bytes with map_files before the run and compare them
// afterwards. The ReversePass tests call build_reverse_map directly instead, because only there
// can the walk and the lookups be given different maps. Ordinary keys and values carry the
// trailing NUL that z adds, while the QD_ stamps do not.
const std::string ravenet = RAVENET_BIN;

// Removes the reserved entries after checking them, and returns the rest.
map_entries without_stamps(map_entries m, std::time_t before, std::time_t after)
{
    // at() throws when a stamp is missing, so a map without one fails the calling test here, even
    // where the caller expects an otherwise empty map.
    const std::string stamp = m.at("QD_LAST_MODIFIED");
    EXPECT_GE(stamp.size(), 10u);
    EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) << stamp;
    // The digits are checked first, but EXPECT does not stop the function: a stamp with no leading
    // number makes stoll throw, which also fails the test.
    const long long t = std::stoll(stamp);
    // The stamp counts whole seconds, so the bounds are inclusive: a run that starts and ends
    // within one second has before, stamp and after all equal.
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(m.at("QD_MASTER_NAME"), ravenet::host_name());
    EXPECT_FALSE(ravenet::host_name().empty());
    // Stored without a NUL: a key that holds one finds nothing.
    EXPECT_EQ(m.count(z("QD_LAST_MODIFIED")), 0u);
    EXPECT_EQ(m.count(z("QD_MASTER_NAME")), 0u);
    // m is a copy, so erasing here leaves a caller's own map as it was. What remains can be
    // compared exactly, which also catches an unexpected extra entry.
    m.erase("QD_LAST_MODIFIED");
    m.erase("QD_MASTER_NAME");
    return m;
}

// Verbose lines come out in the order the map is walked, which follows the library's hashing and
// not the order of insertion. Sorting both sides lets a test state the lines without relying on
// that order.
std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(RavenetCli, TurnsTheAliasAroundOrBackToTheLocalUser)
{
    temp_dir dir;
    const std::string in = dir.file("aliases"), out = dir.file("reverse");
    // Two cases in one map. support leads to ops@host, and the local user ops has an alias leading
    // back to support, so the address is given to ops and the trace shows the whole chain. help
    // leads to desk@host, but desk leads to "someone else" and not back to help, so help keeps the
    // address. The blank before ops@host must be gone from both the trace and the key.
    make_map(in, {{z("support"), z(" ops@host")}, {z("ops"), z("support")},
                  {z("help"), z("desk@host")}, {z("desk"), z("someone else")}});
    // The clock is read on both sides of the run so that without_stamps can hold the time stamp
    // between the two readings.
    const std::time_t before = std::time(nullptr);
    const run_result r = run_program({ravenet, "-v", in, out});
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{"help --> desk@host", "ops --> support --> ops@host"}));
    EXPECT_EQ(without_stamps(read_map(out), before, after),
              (map_entries{{z("ops@host"), z("ops")}, {z("desk@host"), z("help")}}));
}

TEST(RavenetCli, WritesOnlySimpleRemoteAddresses)
{
    temp_dir dir;
    const std::string in = dir.file("aliases"), out = dir.file("reverse");
    // Each row tries one rule alone. Leading blanks go from alias and address, while trailing
    // blanks of an address stay: "  padded" with "\t p@h" gives p@h to padded, but "t@h  " keeps
    // its two blanks. In the emb row the comma lies after the first NUL, so the value counts as
    // one address and not as a list. An alias starting with QD_ is left out even when blanks
    // precede it, as " QD_y" shows.
    make_map(in, {
        // turned around
        {z("bang"), z("hostA!hostB!buser")},
        {z("trailing"), z("t@h  ")},
        {z("  padded"), z("\t p@h")},
        {"raw"s, "r@h"s},                       // stored without NULs
        {z("emb"), "e@h\0garbage, x@y\0"s},     // text ends at the first NUL
        {z("Case"), z("C@H")},
        // never written
        {z("list"), z("a@b, c@d")},
        {z("pipe"), z("|/usr/bin/filter")},
        {z("incl"), z(":include:/etc/list")},
        {z("bare"), z("localuser")},
        {z("file"), z("/var/mail/x")},
        {z("port"), z("u@h:25")},
        {z("blank"), z("   ")},
        {z("@"), z("catch@all")},
        {z("@dom"), z("d@h")},
        {z("QD_x"), z("q@h")},
        {z(" QD_y"), z("q2@h")},
    });
    const std::time_t before = std::time(nullptr);
    const run_result r = run_program({ravenet, in, out});
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The raw entry went in without NULs and is expected back with them: the output form does not
    // depend on how the input was stored.
    EXPECT_EQ(without_stamps(read_map(out), before, after), (map_entries{
                                                                {z("hostA!hostB!buser"), z("bang")},
                                                                {z("t@h  "), z("trailing")},
                                                                {z("p@h"), z("padded")},
                                                                {z("r@h"), z("raw")},
                                                                {z("e@h"), z("emb")},
                                                                {z("C@H"), z("Case")},
                                                            }));
}

TEST(RavenetCli, TheLastAliasWalkedKeepsASharedAddress)
{
    temp_dir dir;
    const std::string in = dir.file("aliases"), out = dir.file("reverse");
    make_map(in, {{z("a1"), z("x@host")}, {z("a2"), z("x@host")}});
    // Which alias comes last depends on hashing, so the test asks for the walk order of this very
    // map instead of assuming a2. Both aliases store under the same key, and the later store
    // replaces the earlier one.
    const auto order = walk_order(in);
    ASSERT_EQ(run_program({ravenet, in, out}).status, 0);
    EXPECT_EQ(read_map(out).at(z("x@host")), order.back());
}

TEST(RavenetCli, EmptyMapGetsOnlyTheStamps)
{
    temp_dir dir;
    const std::string in = dir.file("aliases"), out = dir.file("reverse");
    make_map(in, {});
    const std::time_t before = std::time(nullptr);
    const run_result r = run_program({ravenet, "-v", in, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The run has already ended when the upper time is read here, so it is a valid bound for the
    // stamp.
    EXPECT_EQ(without_stamps(read_map(out), before, std::time(nullptr)), map_entries{});
}

TEST(RavenetCli, CommandLine)
{
    temp_dir dir;
    const std::string in = dir.file("aliases"), out = dir.file("reverse");
    make_map(in, {{z("help"), z("desk@host")}});
    const std::string usage = "Usage: ravenet <input> <output>\n";
    struct row {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // Only the first letter after the dash counts: -verbose acts as -v, and -xyz reports x alone.
    // A lone dash is reported as an unknown option named "-". An unknown option is told on
    // standard output but does not fail the run. Options end at the first name, so in the row {in,
    // "-v", out} the -v counts as a third name and brings the usage line.
    const row rows[] = {
        {{in, out}, "", 0},
        {{"-v", in, out}, "help --> desk@host\n", 0},
        {{"-vv", in, out}, "help --> desk@host\n", 0},
        {{"-verbose", in, out}, "help --> desk@host\n", 0},
        {{"-x", in, out}, "Unknown option x\n", 0},
        {{"-x", "-v", in, out}, "Unknown option x\nhelp --> desk@host\n", 0},
        {{"-", in, out}, "Unknown option -\n", 0},
        {{"-", "-xyz", in, out}, "Unknown option -\nUnknown option x\n", 0},
        {{in, "-v", out}, usage, 1},
        {{"-v", in}, usage, 1},
        {{"-v", in, out, "extra"}, usage, 1},
        {{}, usage, 1},
    };
    for (const row& r : rows) {
        // The previous row's map must go first, or the existence check below would pass on files
        // this row did not write.
        std::filesystem::remove(out + ".pag");
        std::filesystem::remove(out + ".dir");
        std::vector<std::string> argv{ravenet};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        const run_result got = run_program(argv);
        EXPECT_EQ(got.out, r.out) << ::testing::PrintToString(r.args);
        EXPECT_EQ(got.status, r.status) << ::testing::PrintToString(r.args);
        // Ties the map to the status: a usage error must not leave an output file, and a run that
        // ends with 0 must.
        EXPECT_EQ(std::filesystem::exists(out + ".pag"), r.status == 0) << ::testing::PrintToString(r.args);
    }
}

TEST(RavenetCli, MapsThatCannotBeOpenedSayWhy)
{
    temp_dir dir;
    const std::string in = dir.file("aliases"), out = dir.file("reverse");
    make_map(in, {{z("help"), z("desk@host")}});
    const std::string missing = dir.file("missing"), text = dir.write("aliases.txt", "help: desk@host\n");
    const std::string linked = dir.file("linked");
    make_map(linked, {{z("help"), z("desk@host")}});
    // The second name raises the link count of linked.dir to two, which is enough for the library
    // to refuse a map that is otherwise sound.
    std::filesystem::create_hard_link(linked + ".dir", dir.file("second.dir"));
    const std::string half = dir.file("half");
    make_map(half, {{z("help"), z("desk@host")}});
    // Leaves the .dir alone, so that the message must name the missing half and not just say that
    // the map does not exist.
    std::filesystem::remove(half + ".pag");
    const std::string not_a_map = "not a map (give the map's name, without .dir or .pag; to make a map of an aliases "
                                  "text, use aliasmap load)";
    struct row {
        std::string input, output, out, err;
    };
    // A name already ending in .pag or .dir is taken as a map name like any other, so nothing is
    // found there, and the message adds the name to give instead. For an output in a folder that
    // does not exist, the reason names the folder, since that is what is missing, while the first
    // line still names the map.
    const row rows[] = {
        {missing, out, "Unable to open input database " + missing, missing + ": No such file or directory"},
        {text, out, "Unable to open input database " + text, text + ": " + not_a_map},
        {in + ".pag", out, "Unable to open input database " + in + ".pag",
         in + ".pag: No such file or directory (give the map's name, " + in + ", without .pag)"},
        {in + ".dir", out, "Unable to open input database " + in + ".dir",
         in + ".dir: No such file or directory (give the map's name, " + in + ", without .dir)"},
        {linked, out, "Unable to open input database " + linked,
         linked + ": the map's .dir has other hard links, which gdbm refuses; copy the map, or remove the other links"},
        {half, out, "Unable to open input database " + half,
         half + ".pag: missing beside half.dir (a map is its two files: copy both together, or build the map again)"},
        {in, dir.file("no/such/folder/out"), "Unable to open output database " + dir.file("no/such/folder/out"),
         dir.file("no/such/folder") + ": No such file or directory"},
    };
    for (const row& r : rows) {
        const run_result got = run_program({ravenet, r.input, r.output});
        EXPECT_EQ(got.out, r.out + "\n");
        EXPECT_EQ(got.err, "ravenet: " + r.err + "\n");
        EXPECT_EQ(got.status, 1);
        EXPECT_FALSE(std::filesystem::exists(out + ".pag")) << r.input;
        EXPECT_FALSE(std::filesystem::exists(out + ".dir")) << r.input;
    }
}

TEST(RavenetCli, RefusesToOverwriteItsOwnInput)
{
    temp_dir dir;
    const std::string in = dir.file("aliases");
    make_map(in, {{z("help"), z("desk@host")}, {z("ops"), z("ops@central")}});
    // Read before the runs, since each refused run is judged by whether the input still holds
    // these entries.
    const map_entries original = read_map(in);
    // The same files by another name.
    const std::string alias = dir.file("other");
    // With both halves linked, the output name shares no text with the input name yet leads to the
    // same files. A comparison of names alone would miss this, and would also miss the "/./"
    // spelling tried below.
    std::filesystem::create_symlink(in + ".pag", alias + ".pag");
    std::filesystem::create_symlink(in + ".dir", alias + ".dir");
    for (const std::string& out : {in, alias, dir.path() + "/./aliases"}) {
        const run_result r = run_program({ravenet, in, out});
        EXPECT_EQ(r.out, "Unable to open output database " + out + "\n");
        EXPECT_EQ(r.err, "ravenet: " + out + ": names the input map's own files; give the output another name\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_map(in), original) << out;
    }
}

// The volume matters more than the content. With 20000 entries, the 10000 that have five-digit
// numbers need 39 bytes each for key and value with their NULs, about 390,000 bytes, far beyond
// the 64 KiB limit and the 96k filesystem used below. The write therefore fails partway and not at
// the first block.
std::vector<std::pair<std::string, std::string>> many_aliases(int n)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < n; ++i)
        entries.emplace_back(z("user" + std::to_string(i)), z("user" + std::to_string(i) + "@remote.example.org"));
    return entries;
}

// A map that a failed run must leave as it was.
std::string old_map(const std::string& folder)
{
    // The map is always named "reverse" in the folder given, the same path the tests build with
    // dir.file("reverse"), so a caller may ignore the returned name.
    const std::string out = folder + "/reverse";
    make_map(out, {{z("old@host"), z("old")}, {"QD_MASTER_NAME", "before"}});
    return out;
}

TEST(RavenetCli, AFullDiskIsAFailureNotAShortMap)
{
    temp_dir dir;
    const std::string in = dir.file("aliases"), out = old_map(dir.path());
    const auto before = map_files(out);
    make_map(in, many_aliases(20000));
    // A file size limit: the write fails, and the run is not killed for it.
    const run_result r = run_program({ravenet, in, out}, run_options().limit_file_size(64 * 1024));
    EXPECT_EQ(r.out, "Unable to write output database " + out + "\n");
    EXPECT_EQ(r.err, "ravenet: " + out + ": File too large\n");
    EXPECT_EQ(r.status, 1);
    // Compared through EXPECT_TRUE, so that a failure prints the short message and not the raw
    // bytes of two maps.
    EXPECT_TRUE(map_files(out) == before) << "the old map was changed";
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
}

TEST(RavenetCli, AMapThatCannotBeCreatedIsTheOpenFailure)
{
    // No room at all: the temporaries can be made, empty, but not the map in
    // them. The messages go through pipes, out of the limit's reach, and
    // SIGXFSZ is as the program leaves it. The reason names the output, not
    // the temporary, which is gone, nor "." for the folder.
    for (const bool with_old : {false, true})
        for (const bool relative : {false, true}) {
            SCOPED_TRACE(std::string(with_old ? "over an old map" : "a new map") + (relative ? ", relative" : ""));
            temp_dir dir;
            const std::string in = dir.file("aliases"), out = dir.file("reverse");
            make_map(in, {{z("help"), z("desk@host")}});
            if (with_old)
                old_map(dir.path());
            const auto before = with_old ? map_files(out) : std::pair<std::string, std::string>();
            // The program must repeat the name as it was given. In the relative case it starts
            // inside the folder and is told just "reverse", so a full path in either message would
            // fail the test.
            const std::string named = relative ? "reverse" : out;
            const run_result r = run_program(
                {ravenet, in, named},
                run_options().limit_file_size(0).output_through_pipes().start_in(relative ? dir.path() : ""));
            EXPECT_EQ(r.out, "Unable to open output database " + named + "\n");
            // Only the first line: gdbm leaks a block when it cannot write a
            // new map's first one, which LeakSanitizer then reports.
            EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "ravenet: " + named + ": File too large\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(temporaries_of(dir.path(), "reverse"), std::vector<std::string>());
            if (with_old) {
                EXPECT_TRUE(map_files(out) == before) << "the old map was changed";
            } else {
                // Neither half may remain: a lone .dir or .pag would later be met as a broken map.
                EXPECT_FALSE(std::filesystem::exists(out + ".dir"));
                EXPECT_FALSE(std::filesystem::exists(out + ".pag"));
            }
        }
}

TEST(RavenetCli, EachFailureLineComesBeforeItsReasonOnOneStream)
{
    // Cron mails standard output and error through one pipe. Standard
    // output is buffered there, and in a file: the line written first must
    // still come first.
    temp_dir dir;
    const std::string in = dir.file("aliases"), big = dir.file("big"), out = old_map(dir.path());
    make_map(in, {{z("help"), z("desk@host")}});
    make_map(big, many_aliases(20000));
    const std::string missing = dir.file("missing"), nowhere = dir.file("no/reverse");
    struct row {
        std::vector<std::string> args;
        run_options opt;
        std::string mail;
    };
    // In the rows with an unknown option, that line is already waiting in the output buffer when
    // the failure comes. Each expected text fixes the whole order: option line, failure line, then
    // the reason from standard error.
    const row rows[] = {
        {{"-x", missing, out}, {},
         "Unknown option x\nUnable to open input database " + missing + "\nravenet: " + missing +
             ": No such file or directory\n"},
        {{in, nowhere}, {},
         "Unable to open output database " + nowhere + "\nravenet: " + dir.file("no") + ": No such file or directory\n"},
        {{"-q", big, out}, run_options().limit_file_size(64 * 1024),
         "Unknown option q\nUnable to write output database " + out + "\nravenet: " + out + ": File too large\n"},
    };
    for (const row& r : rows)
        for (const char* through : {"a file", "a pipe"}) {
            SCOPED_TRACE(::testing::PrintToString(r.args) + " through " + through);
            // With sh -c the argument after the script becomes $0 and the rest become "$@", so
            // names reach the program unsplit. Standard error is joined to standard output before
            // the pipe, which puts both in one stream. A file size limit set on the shell is
            // inherited by the program it starts.
            std::vector<std::string> argv{"/bin/sh", "-c",
                                          std::string(through) == "a pipe" ? "\"$0\" \"$@\" 2>&1 | cat"
                                                                           : "exec \"$0\" \"$@\" 2>&1",
                                          ravenet};
            argv.insert(argv.end(), r.args.begin(), r.args.end());
            // Only the text is compared: in the pipe case the shell returns the status of cat, not
            // that of the program.
            EXPECT_EQ(run_program(argv, r.opt).out, r.mail);
        }
}

TEST(RavenetCli, AFullFilesystemIsAFailureNotAShortMap)
{
    temp_dir dir;
    const std::string in = dir.file("aliases"), mnt = dir.file("small");
    std::filesystem::create_directory(mnt);
    // The user is tested first, so mount is tried only as root. A refused mount, as in a
    // container, skips the test as well.
    if (geteuid() != 0 || mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=96k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root); the file size limit test covers the case";
    // The large input stays outside the small filesystem, so that its room is left for the old map
    // and the new one being written.
    make_map(in, many_aliases(20000));
    const std::string out = old_map(mnt);
    const auto before = map_files(out);
    const run_result r = run_program({ravenet, in, out});
    // The files and any leftovers must be read before umount, after which the folder no longer
    // shows them. The checks wait until after it, so that a failed one cannot leave the filesystem
    // mounted.
    const auto after = map_files(out);
    const auto left = temporaries_in(mnt);
    umount(mnt.c_str());
    EXPECT_EQ(r.out, "Unable to write output database " + out + "\n");
    EXPECT_EQ(r.err, "ravenet: " + out + ": No space left on device\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(after == before) << "the old map was changed";
    EXPECT_EQ(left, std::vector<std::string>());
}

TEST(RavenetCli, OtherProgramsReadTheMap)
{
    temp_dir dir;
    const std::string in = dir.file("aliases"), out = dir.file("reverse");
    make_map(in, {{z("help"), z("desk@host")}, {z("support"), z("ops@host")}, {z("ops"), z("support")}});
    ASSERT_EQ(run_program({ravenet, in, out}).status, 0);
    // Opens the map read-only through Perl's own NDBM binding and prints each NUL as the two
    // characters \0, so that the terminators can be seen in the comparison. The time stamp is
    // skipped because its value changes with each run. Sorting is by byte, which puts the capital
    // Q of QD_MASTER_NAME before the lower-case addresses.
    const std::string script =
        "use NDBM_File; use Fcntl;"
        "tie(my %h, 'NDBM_File', $ARGV[0], O_RDONLY, 0) or die \"tie: $!\";"
        "for my $k (sort keys %h) { next if $k =~ /^QD_LAST/; (my $v = $h{$k}) =~ s/\\0/\\\\0/g;"
        " (my $p = $k) =~ s/\\0/\\\\0/g; print \"$p=$v\\n\" }";
    const run_result r = run_program({"/usr/bin/perl", "-e", script, out});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "QD_MASTER_NAME=" + ravenet::host_name() + "\n" +
                         "desk@host\\0=help\\0\n"
                         "ops@host\\0=ops\\0\n");
}

TEST(ReversePass, SkipsAWalkedKeyWhoseValueCannotBeFetched)
{
    // The walk and the lookups see different maps, so one walked key has
    // no value: it is passed over, the others still turned around.
    temp_dir dir;
    make_map(dir.file("walked"), {{z("gone"), z("g@h")}, {z("kept"), z("k@h")}});
    make_map(dir.file("looked"), {{z("kept"), z("k@h")}});
    auto walk = mapdb::ndbm_map::open_read(dir.file("walked"));
    auto lookup = mapdb::ndbm_map::open_read(dir.file("looked"));
    {
        // The inner block destroys the writer before the map is read back. The expected entries
        // hold no stamps, because build_reverse_map does not add them itself.
        auto out = mapdb::ndbm_map::create(dir.file("out"));
        std::string refusal;
        ASSERT_EQ(ravenet::build_reverse_map(lookup, walk, out, nullptr, refusal), ravenet::pass_result::done);
    }
    EXPECT_EQ(read_map(dir.file("out")), (map_entries{{z("k@h"), z("kept")}}));
}

TEST(ReversePass, AReadThatFailsKeepsTheLibrarysFirstWords)
{
    // The walk goes through a whole map, the lookups through a copy whose
    // buckets past the first quarter are overwritten. After its first error gdbm
    // answers every call with "Database needs recovery", which sends the
    // administrator to a repair tool: the reason told is the first error.
    // The aliases' users have no alias of their own: a walk cut short
    // looks each up in the library, which must not bury the first error.
    temp_dir dir;
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 3000; ++i)
        entries.emplace_back(z(std::string("a").append(std::to_string(i))),
                             z(std::string("u").append(std::to_string(i)).append("@host")));
    make_map(dir.file("whole"), entries);
    // The .dir is copied whole and only the .pag is damaged, so the map still opens and the error
    // comes later, during a lookup.
    std::filesystem::copy_file(dir.file("whole.dir"), dir.file("damaged.dir"));
    std::string pag = read_file(dir.file("whole.pag"));
    // The fill starts three quarters of the way in: of a .pag of 400,000 bytes, the first 300,000
    // stay as copied and the last 100,000 become 0xff.
    std::fill(pag.begin() + static_cast<long>(pag.size() * 3 / 4), pag.end(), '\xff');
    dir.write("damaged.pag", pag);
    auto walk = mapdb::ndbm_map::open_read(dir.file("whole"));
    auto lookup = mapdb::ndbm_map::open_read(dir.file("damaged"));
    ASSERT_TRUE(walk && lookup);
    auto out = mapdb::ndbm_map::create(dir.file("out"));
    std::string refusal;
    ASSERT_EQ(ravenet::build_reverse_map(lookup, walk, out, nullptr, refusal), ravenet::pass_result::read_failed);
    // Shows that the read_failed result came from the lookups: the walk over the whole map met no
    // error, so the reason must be taken from lookup.
    EXPECT_FALSE(walk.failed());
    const std::string reason = lookup.read_failure_reason();
    EXPECT_TRUE(reason.starts_with("the map is damaged, or changed while it was read (another program writing it?): "))
        << reason;
    EXPECT_EQ(reason.find("recovery"), std::string::npos) << reason;
}

TEST(ReversePass, AWalkCutShortStillTracesAUserWhoseAliasLeadsBack)
{
    // Each alias aN turns to uN@host, and each user uN's own alias leads
    // back to aN, or, in the second map, elsewhere for odd N. The walk goes
    // through a copy whose last buckets are overwritten, so it ends before
    // it meets every user: those it did not meet are looked up in the
    // library, and the trace is the one a whole walk gives, user first for
    // every alias walked whose user leads back, and only those.
    for (const bool odd_lead_elsewhere : {false, true}) {
        SCOPED_TRACE(odd_lead_elsewhere ? "odd users lead elsewhere" : "every user leads back");
        // In the first round this holds for each n. In the second it holds for even n only, so u4
        // leads to a4 while u3 leads to "elsewhere".
        const auto leads_back = [&](int n) { return !odd_lead_elsewhere || n % 2 == 0; };
        temp_dir dir;
        std::vector<std::pair<std::string, std::string>> entries;
        for (int i = 0; i < 3000; ++i) {
            const std::string n = std::to_string(i);
            entries.emplace_back(z("a" + n), z("u" + n + "@host"));
            entries.emplace_back(z("u" + n), z(leads_back(i) ? "a" + n : "elsewhere"));
        }
        make_map(dir.file("whole"), entries);
        std::filesystem::copy_file(dir.file("whole.dir"), dir.file("damaged.dir"));
        std::string pag = read_file(dir.file("whole.pag"));
        std::fill(pag.begin() + static_cast<long>(pag.size() * 3 / 4), pag.end(), '\xff');
        dir.write("damaged.pag", pag);
        // The roles are the reverse of the previous test: here the lookups see the whole map and
        // the walk sees the damaged one.
        auto lookup = mapdb::ndbm_map::open_read(dir.file("whole"));
        auto walk = mapdb::ndbm_map::open_read(dir.file("damaged"));
        ASSERT_TRUE(walk && lookup);
        auto out = mapdb::ndbm_map::create(dir.file("out"));
        std::FILE* trace = std::tmpfile();
        ASSERT_NE(trace, nullptr);
        std::string refusal;
        ASSERT_EQ(ravenet::build_reverse_map(lookup, walk, out, trace, refusal), ravenet::pass_result::read_failed);
        // The trace was written through this same stream, so it must go back to the start before
        // it can be read.
        std::rewind(trace);
        std::size_t lines = 0, elsewhere = 0;
        for (char buf[256]; std::fgets(buf, sizeof buf, trace) != nullptr; ++lines) {
            const std::string line = buf;
            // The alias: first, or after its user.
            const std::size_t user_end = line.find(" --> a");
            // " --> " is five characters long, so adding 5 lands on the a of the alias. In "u12
            // --> a12 --> u12@host" user_end is 3, a is 8 and n becomes "12". A line that starts
            // with the alias has no " --> a" in it, so user_end is then npos and is not used.
            const std::size_t a = line.starts_with("a") ? 0 : user_end + 5;
            ASSERT_TRUE(line.starts_with("a") || user_end != std::string::npos) << line;
            const std::string n = line.substr(a + 1, line.find(' ', a + 1) - (a + 1));
            const std::string alias = "a" + n + " --> u" + n + "@host\n";
            // The whole line is rebuilt from n alone, so a wrong user, a wrong address or a
            // missing first part shows up. For n = 3 in the second round the line must be "a3 -->
            // u3@host", without u3 in front.
            EXPECT_EQ(line, leads_back(std::stoi(n)) ? "u" + n + " --> " + alias : alias);
            elsewhere += leads_back(std::stoi(n)) ? 0 : 1;
        }
        std::fclose(trace);
        // The uN entries lead to bare local names and give no lines of their own, so a complete
        // walk would give 3000 lines, one for each aN. A count strictly between 0 and 3000 proves
        // that the damage struck in the middle of the walk.
        EXPECT_GT(lines, 0u) << "the walk met no alias before the damage";
        EXPECT_LT(lines, 3000u) << "the walk was not cut short";
        // Guards the second round against passing for nothing: at least one alias whose user leads
        // elsewhere must have been walked, and in the first round there must be none.
        EXPECT_EQ(elsewhere > 0, odd_lead_elsewhere);
    }
}

}  // namespace
