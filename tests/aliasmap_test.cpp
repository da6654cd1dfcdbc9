// SPDX-License-Identifier: ISC
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "aliases_file.h"
#include "dump.h"
#include "stamp.h"
#include "ravenet_map_util.h"
#include "run_program.h"

using namespace std::string_literals;
using namespace testing_support;

namespace {

// Tests how an aliases text becomes a map, in process and from outside. The in-process tests pass
// a text through parse(), which calls the reader and the reporter and hands back the kept entries
// and the warnings as plain strings, so that both can be compared whole. The command tests run the
// built programs in a fresh temporary folder and compare exit status, both output streams and the
// files left behind. Most of them load a text first, then read the map back directly, through dump
// or get, or through the second program, which turns it into a map from address to alias.
// Preparing steps are asserted rather than expected, since what follows has no meaning without
// their files.
const std::string aliasmap_bin = ALIASMAP_BIN;
const std::string ravenet_bin = RAVENET_BIN;

// n aliases a0, a1, ... each to its own remote address.
std::string numbered_aliases(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i) {
        // Room for the largest int: ten digits printed twice make a line of 41 characters with its
        // newline, so snprintf never cuts one short. A cut line would lose its newline and run
        // into the next.
        char line[64];
        std::snprintf(line, sizeof line, "a%d: user%d@host.example\n", i, i);
        text += line;
    }
    return text;
}

// The result of one reading in a form that compares with ==: pairs of name and expansion, and the
// warnings as one text, byte for byte as the reporter wrote them.
struct parsed {
    std::vector<std::pair<std::string, std::string>> aliases;
    std::string warnings;
};

// The entries kept, in the order of their lines, and the lines reported.
parsed parse(std::string text)
{
    // open_memstream sets buf and len on a flush or a close, not at each write. That is why the
    // stream is closed before the text is copied out, and why the buffer, which the library
    // allocates, is freed here afterwards.
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* warn = open_memstream(&buf, &len);
    parsed p;
    aliasmap::aliases_read read = aliasmap::read_aliases(text);
    // Puts the entries in the order of the text, so that the expected lists can be written in that
    // order whatever order the reader returns. No two entries share a line, so the sort has no
    // ties to settle.
    std::sort(read.entries.begin(), read.entries.end(),
              [](const aliasmap::alias& a, const aliasmap::alias& b) { return a.line < b.line; });
    // Added up from the stored forms of name and expansion, not from the texts compared by the
    // tests. An earlier entry replaced by a repeated name is not in the list, so a reader that
    // still counted its bytes would fail here, in whichever test called parse().
    std::size_t stored_bytes = 0;
    for (const aliasmap::alias& a : read.entries) {
        p.aliases.emplace_back(a.name_text(), a.expansion_text());
        stored_bytes += a.stored_name().size() + a.stored_expansion().size();
    }
    // What the map's plan is told it will hold: the entries kept, no more.
    EXPECT_EQ(read.stored_bytes, stored_bytes);
    // The second argument is the name put before the line number, which gives warnings such as
    // "aliasmap: aliases:6: not an alias line, skipped".
    aliasmap::report(read.notices, "aliases", warn);
    std::fclose(warn);
    p.warnings.assign(buf, len);
    std::free(buf);
    return p;
}

// Everything after the colon is kept, leading blanks included. A continuation is joined with its
// own leading blanks and without the line end between, so "alice," then "\tbob," then "  carol"
// become "alice,\tbob,  carol". The line of three blanks is neither a continuation nor a fault,
// and the last line counts without its newline.
TEST(AliasesFile, ReadsEntriesContinuationsAndComments)
{
    const parsed p = parse("# comment\n"
                           "\n"
                           "support: ops@host\n"
                           "staff:alice,\n"
                           "\tbob,\n"
                           "  carol\n"
                           "   \n"
                           "pipe: \"|/bin/x\"\r\n"
                           "last:  x@y");
    EXPECT_EQ(p.aliases, (std::vector<std::pair<std::string, std::string>>{
                             {"support", " ops@host"},
                             {"staff", "alice,\tbob,  carol"},
                             {"pipe", " \"|/bin/x\""},
                             {"last", "  x@y"},
                         }));
    EXPECT_EQ(p.warnings, "");
}

TEST(AliasesFile, DropsTheCarriageReturnOfCrLfLineEnds)
{
    // A file saved with CR LF ends, continuation, comment and blank lines
    // included, and a last line without its LF. A CR anywhere else is data.
    const parsed p = parse("# list\r\n"
                           "\r\n"
                           "support: ops@host\r\n"
                           "staff: alice,\r\n"
                           "\tbob\r\n"
                           "bad line\r\n"
                           "odd: a\rb\r\r\n"
                           "last: x@y\r");
    // One CR is dropped at a line's end and no more: "a\rb\r\r\n" loses its LF and the CR before
    // it, and keeps "a\rb\r". The CR that is left is not a blank either, so no warning of trailing
    // blanks follows.
    EXPECT_EQ(p.aliases, (std::vector<std::pair<std::string, std::string>>{
                             {"support", " ops@host"},
                             {"staff", " alice,\tbob"},
                             {"odd", " a\rb\r"},
                             {"last", " x@y"},
                         }));
    EXPECT_EQ(p.warnings, "aliasmap: aliases:6: not an alias line, skipped\n");
}

TEST(AliasesFile, DropsTrailingBlanksAndTabsWithAWarning)
{
    // Never meant and never seen at a line's end; inside the text, and at
    // its start, blanks are data.
    const parsed p = parse("trailing:  trail@example.test   \n"
                           "tabbed: t@h\t \t\n"
                           "crlf: c@h \r\n"
                           "staff: alice, \n"
                           "\tbob\t\n"
                           "inner: a b@h\n"
                           "empty:   \n"
                           "# comment   \n"
                           "last: l@h ");
    // Blanks are dropped line by line before the lines are joined: "alice, " and "\tbob\t" give "
    // alice,\tbob", and both lines are reported. On the crlf line the CR goes first, which is what
    // brings the blank before it to the end.
    EXPECT_EQ(p.aliases, (std::vector<std::pair<std::string, std::string>>{
                             {"trailing", "  trail@example.test"},
                             {"tabbed", " t@h"},
                             {"crlf", " c@h"},
                             {"staff", " alice,\tbob"},
                             {"inner", " a b@h"},
                             {"empty", ""},
                             {"last", " l@h"},
                         }));
    EXPECT_EQ(p.warnings,
              "aliasmap: aliases:1: trailing blanks dropped\n"
              "aliasmap: aliases:2: trailing blanks dropped\n"
              "aliasmap: aliases:3: trailing blanks dropped\n"
              "aliasmap: aliases:4: trailing blanks dropped\n"
              "aliasmap: aliases:5: trailing blanks dropped\n"
              "aliasmap: aliases:7: trailing blanks dropped\n"
              "aliasmap: aliases:7: alias empty has an empty expansion\n"
              "aliasmap: aliases:9: trailing blanks dropped\n");
}

TEST(AliasesFile, ReportsBadLinesAndKeepsTheLastOfARepeatedName)
{
    // The text is a std::string literal (the s at its end) because it holds a NUL byte; from a
    // plain literal the string would end at "x" and the last warning would never arise.
    const parsed p = parse(" orphan continuation\n"
                           "a: one\n"
                           "no colon here\n"
                           " lost continuation\n"
                           ":empty name\n"
                           "a: two\n"
                           " more\n"
                           "nul: x\0y\n"s);
    EXPECT_EQ(p.aliases, (std::vector<std::pair<std::string, std::string>>{{"a", " two more"}}));
    EXPECT_EQ(p.warnings,
              "aliasmap: aliases:1: continuation line without an alias, skipped\n"
              "aliasmap: aliases:3: not an alias line, skipped\n"
              "aliasmap: aliases:4: continuation line without an alias, skipped\n"
              "aliasmap: aliases:5: not an alias line, skipped\n"
              "aliasmap: aliases:6: alias a given again, the last one is kept\n"
              "aliasmap: aliases:8: NUL byte in line, skipped\n");
}

// Each kind of entry that a lookup would not find as meant, mended where
// the meaning is beyond doubt, and look-alikes that are not at fault.
const std::string doubtful_text = "sales-eu : sales@eu.example.com\n"
                                  "payroll: payroll@hr.example.com  # moved in March\n"
                                  "Support: desk@example.com\n"
                                  "support: help@example.com\n"
                                  "ben.nair: BEN.NAIR@LABS.EXAMPLE.NET\n"
                                  "jdoe:\n"
                                  "staff: alice,\n"
                                  "  # bob left in May\n"
                                  "\tcarol@example.com # the new one\n"
                                  "Sales: s1@example.com\n"
                                  "SALES: s2@example.com\n"
                                  "help : h@example.com\n"
                                  "help: h2@example.com\n"
                                  "tag: a#b@example.com\n"
                                  "prog: \"|/usr/bin/filter --mark #1\"\n"
                                  "Mixed: John.Smith@Example.com\n"
                                  "list: A@X.EXAMPLE, B@Y.EXAMPLE\n"
                                  "relay: GW!BEN\n"
                                  "gone: # left in June\n";

TEST(AliasesFile, ReportsEntriesNoLookupWouldFindAndMendsThoseBeyondDoubt)
{
    const parsed p = parse(doubtful_text);
    EXPECT_EQ(p.aliases, (std::vector<std::pair<std::string, std::string>>{
                             {"sales-eu", " sales@eu.example.com"},
                             {"payroll", " payroll@hr.example.com"},
                             {"Support", " desk@example.com"},
                             {"support", " help@example.com"},
                             {"ben.nair", " BEN.NAIR@LABS.EXAMPLE.NET"},
                             {"jdoe", ""},
                             {"staff", " alice,\tcarol@example.com"},
                             {"Sales", " s1@example.com"},
                             {"SALES", " s2@example.com"},
                             {"help", " h2@example.com"},
                             {"tag", " a#b@example.com"},
                             {"prog", " \"|/usr/bin/filter --mark #1\""},
                             {"Mixed", " John.Smith@Example.com"},
                             {"list", " A@X.EXAMPLE, B@Y.EXAMPLE"},
                             {"relay", " GW!BEN"},
                             {"gone", ""},
                         }));
    const std::string fold = " only in case; mail systems fold names to lower case, so one of the two is never reached\n";
    EXPECT_EQ(p.warnings,
              "aliasmap: aliases:1: blanks before the colon dropped\n"
              "aliasmap: aliases:2: comment at the end of the line dropped\n"
              "aliasmap: aliases:4: alias support differs from Support (line 3)" + fold +
                  "aliasmap: aliases:5: address BEN.NAIR@LABS.EXAMPLE.NET of alias ben.nair is in upper case; the "
                  "reverse map finds it in upper case only\n"
                  "aliasmap: aliases:6: alias jdoe has an empty expansion\n"
                  "aliasmap: aliases:8: indented comment not joined to the entry above\n"
                  "aliasmap: aliases:9: comment at the end of the line dropped\n"
                  "aliasmap: aliases:11: alias SALES differs from Sales (line 10)" + fold +
                  "aliasmap: aliases:12: blanks before the colon dropped\n"
                  "aliasmap: aliases:13: alias help given again, the last one is kept\n"
                  "aliasmap: aliases:18: address GW!BEN of alias relay is in upper case; the reverse map finds it "
                  "in upper case only\n"
                  "aliasmap: aliases:19: comment at the end of the line dropped\n"
                  "aliasmap: aliases:19: alias gone has an empty expansion\n");
}

TEST(AliasesFile, NamesAlikeButForCaseAreFoundAmongManyAndEachIsSaidOnce)
{
    // Among others, in every order of hash: each later one of a kind is
    // said once, against the first of its kind in the text.
    const std::string text = numbered_aliases(500) +
                             "Postmaster: a@example.com\n"  // 501
                             "POSTMASTER: b@example.com\n"  // 502
                             "postmaster: c@example.com\n"  // 503
                             "A7: d@example.com\n";         // 504, alike a7 of line 8
    const parsed p = parse(text);
    EXPECT_EQ(p.aliases.size(), 504u);
    const std::string fold = " only in case; mail systems fold names to lower case, so one of the two is never reached\n";
    EXPECT_EQ(p.warnings, "aliasmap: aliases:502: alias POSTMASTER differs from Postmaster (line 501)" + fold +
                              "aliasmap: aliases:503: alias postmaster differs from Postmaster (line 501)" + fold +
                              "aliasmap: aliases:504: alias A7 differs from a7 (line 8)" + fold);
}

TEST(Dump, EscapesEveryByteThatIsNotPrintable)
{
    EXPECT_EQ(aliasmap::escape("a@b\0"s), "a@b\\x00");
    // Space and tilde, the two ends of printable ASCII, pass unchanged, while the bytes just
    // beyond, and 0xff, which is negative where char is signed, become two hex digits. The
    // backslash is printable and escaped all the same: otherwise a stored "\x09" in four
    // characters would look like an escaped tab.
    EXPECT_EQ(aliasmap::escape("\t\\\x7f\xff~ "), "\\x09\\x5c\\x7f\\xff~ ");
}

TEST(AliasmapCli, LoadsAMapThatDumpsAsStored)
{
    temp_dir dir;
    const std::string text = dir.write("aliases", "support: ops@host\nops:support\nbad\n");
    const std::string map = dir.file("map");
    run_result r = run_program({aliasmap_bin, "load", text, map});
    // Without -s a skipped line is reported and the load still succeeds with the entries that are
    // left.
    EXPECT_EQ(r.err, "aliasmap: " + text + ":3: not an alias line, skipped\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_map(map), (map_entries{{z("support"), z(" ops@host")}, {z("ops"), z("support")}}));

    r = run_program({aliasmap_bin, "dump", map});
    // Dump gives one entry a line with a tab between key and value. The keys come in sorted order,
    // ops before support, although the text has them the other way round. The NUL stored at the
    // end of each is shown as \x00, so this pins the stored bytes and not just the text.
    EXPECT_EQ(r.out, "ops\\x00\tsupport\\x00\nsupport\\x00\t ops@host\\x00\n");
    EXPECT_EQ(r.status, 0);
}

TEST(AliasmapCli, AnAddressWithTrailingBlanksIsFoundAsWritten)
{
    temp_dir dir;
    const std::string text = dir.write("aliases", "trailing:  trail@example.test   \n");
    const std::string map = dir.file("map"), reverse = dir.file("reverse");
    const run_result r = run_program({aliasmap_bin, "load", text, map});
    EXPECT_EQ(r.err, "aliasmap: " + text + ":1: trailing blanks dropped\n");
    EXPECT_EQ(r.status, 0);
    // The second program reads the map just loaded and writes its addresses as keys. The address
    // must be found there with neither the two blanks before it nor the three after it in the
    // text.
    ASSERT_EQ(run_program({RAVENET_BIN, map, reverse}).status, 0);
    EXPECT_EQ(read_map(reverse).count(z("trail@example.test")), 1u);
}

TEST(AliasmapCli, MendedEntriesAreFoundAsMeant)
{
    temp_dir dir;
    const std::string text = dir.write("aliases", "sales-eu : sales@eu.example.com\n"
                                                  "payroll: payroll@hr.example.com  # moved in March\n"
                                                  "staff: alice@example.com,\n"
                                                  "  # bob left\n"
                                                  "  carol@example.com\n");
    const std::string map = dir.file("map"), reverse = dir.file("reverse");
    ASSERT_EQ(run_program({aliasmap_bin, "load", text, map}).status, 0);
    ASSERT_EQ(run_program({RAVENET_BIN, map, reverse}).status, 0);
    // Both directions are checked, since an entry can look right under its name and still be
    // missed by its address. A missing key makes at() throw, which the test framework reports as a
    // failure of this test.
    const map_entries aliases = read_map(map), addresses = read_map(reverse);
    EXPECT_EQ(aliases.at(z("sales-eu")), z(" sales@eu.example.com"));
    EXPECT_EQ(aliases.at(z("staff")), z(" alice@example.com,  carol@example.com"));
    EXPECT_EQ(addresses.at(z("payroll@hr.example.com")), z("payroll"));
    EXPECT_EQ(addresses.at(z("sales@eu.example.com")), z("sales-eu"));
}

// check reports what load reports, and writes nothing; load -s fails on
// any of it, keeping the old map whole.
TEST(AliasmapCli, CheckAndAStrictLoadFailOnAnyLineReported)
{
    struct row {
        const char* what;
        std::string text;
        std::size_t lines;  // reported
    };
    // The number counts lines, not warnings. The last text gives thirteen warnings, but two of
    // them are for the same line, so twelve is expected.
    const row rows[] = {
        {"clean", "# staff\nsupport: ops@host\nops: support\n\tsupport@host\n", 0},
        {"a line skipped", "support: ops@host\nno colon\n", 1},
        {"a line mended", "support: ops@host \n", 1},
        {"every kind", doubtful_text, 12},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        const std::string text = dir.write("aliases", r.text), old_text = dir.write("old", "old: o@host\n");
        const std::string map = dir.file("map");
        // A map must be in place before the strict load, or "not replaced" would have nothing to
        // prove. Its files are recorded before the other runs and compared afterwards.
        ASSERT_EQ(run_program({aliasmap_bin, "load", old_text, map}).status, 0);
        const auto old_files = map_files(map);
        // The plain load sets the measure for the other two runs: its messages are what check and
        // the strict load must repeat, and its map is what a strict load of a clean text must
        // equal. It writes under another name so that the old map is left alone.
        const run_result plain = run_program({aliasmap_bin, "load", text, dir.file("plain")});
        ASSERT_EQ(plain.status, 0) << plain.err;

        const run_result check = run_program({aliasmap_bin, "check", text});
        EXPECT_EQ(check.err, plain.err);
        EXPECT_EQ(check.out, "");
        EXPECT_EQ(check.status, r.lines == 0 ? 0 : 1);

        const run_result strict = run_program({aliasmap_bin, "load", "-s", text, map});
        EXPECT_EQ(strict.out, "");
        if (r.lines == 0) {
            EXPECT_EQ(strict.err, "");
            EXPECT_EQ(strict.status, 0);
            EXPECT_EQ(read_map(map), read_map(dir.file("plain")));
        } else {
            // A refused strict load prints the same warnings and then one closing line with the
            // count, "1 line of" in the singular and "12 lines of" in the plural.
            EXPECT_EQ(strict.err, plain.err + "aliasmap: " + map + ": not replaced: " + std::to_string(r.lines) +
                                      (r.lines == 1 ? " line of " : " lines of ") + text + " reported\n");
            EXPECT_EQ(strict.status, 1);
            EXPECT_EQ(map_files(map), old_files);
        }
        // Holds for all the runs together: neither a load that finished nor one that was refused
        // may leave a temporary file in the folder.
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
    }
}

TEST(AliasmapCli, GetPrintsEachValueAsDumpDoesWithoutItsNul)
{
    temp_dir dir;
    // The text is called aliases.txt because the map takes the name aliases. The last row passes
    // the text's own path where a map's name belongs.
    const std::string text = dir.write("aliases.txt", "support: ops@host\nops: support\ntabbed: a\tb@host\n");
    const std::string map = dir.file("aliases"), reverse = dir.file("reverse");
    ASSERT_EQ(run_program({aliasmap_bin, "load", text, map}).status, 0);
    ASSERT_EQ(run_program({RAVENET_BIN, map, reverse}).status, 0);
    struct row {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    // A key that is missing does not stop the keys after it: in the third row "nobody" is
    // reported, "ops" is still printed, and the status is 1 in the end. QD_MASTER_NAME is found in
    // the reverse map and not in the aliases map. A key with a control byte is escaped in the
    // message as it would be in a dump.
    const row rows[] = {
        {{map, "support", "tabbed"}, " ops@host\n a\\x09b@host\n", "", 0},
        {{reverse, "ops@host", "QD_MASTER_NAME"}, "ops\n" + ravenet::host_name() + "\n", "", 0},
        {{map, "nobody", "ops", "QD_MASTER_NAME"}, " support\n",
         "aliasmap: " + map + ": no entry for nobody\naliasmap: " + map + ": no entry for QD_MASTER_NAME\n", 1},
        {{map, "sup\x01port"}, "", "aliasmap: " + map + ": no entry for sup\\x01port\n", 1},
        {{text, "support"}, "",
         "aliasmap: " + text + ": cannot open map: not a map (give the map's name, without .dir or .pag; to make "
                               "a map of an aliases text, use aliasmap load)\n",
         1},
    };
    for (const row& r : rows) {
        std::vector<std::string> argv{aliasmap_bin, "get"};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        const run_result got = run_program(argv);
        EXPECT_EQ(got.out, r.out) << ::testing::PrintToString(r.args);
        EXPECT_EQ(got.err, r.err) << ::testing::PrintToString(r.args);
        EXPECT_EQ(got.status, r.status) << ::testing::PrintToString(r.args);
    }
}

TEST(AliasmapCli, HelpAndVersionOnStandardOutput)
{
    // The version is the release's, as the tree's own script reads it.
    const run_result v = run_program({"/bin/sh", SOURCE_DIR "/scripts/version"});
    ASSERT_EQ(v.status, 0);
    const run_result version = run_program({aliasmap_bin, "--version"});
    EXPECT_EQ(version.out, "aliasmap (tollern-ravenet) " + v.out);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);

    const run_result help = run_program({aliasmap_bin, "--help"});
    // The synopsis is fixed word for word at the start; of the text after it, the test asks no
    // more than that it names the manual page.
    EXPECT_TRUE(help.out.starts_with("Usage: aliasmap load [-s] ALIASES MAP\n"
                                     "       aliasmap check ALIASES\n"
                                     "       aliasmap dump MAP\n"
                                     "       aliasmap get MAP KEY...\n"))
        << help.out;
    EXPECT_NE(help.out.find("aliasmap(8)"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.status, 0);
}

TEST(AliasmapCli, Failures)
{
    temp_dir dir;
    const std::string missing = dir.file("missing");
    const std::string text = dir.write("aliases", "a: b@c\n");
    // A real map whose data file was then overwritten with other bytes.
    const std::string damaged = dir.file("damaged");
    ASSERT_EQ(run_program({aliasmap_bin, "load", text, damaged}).status, 0);
    // The 8192 bytes cover the header as well, so this map fails when it is opened. Damage behind
    // a whole header, which shows up during reading, has a test of its own.
    dir.write("damaged.pag", std::string(8192, 'x'));
    // A sound map whose .dir has a second hard link, which gdbm refuses.
    const std::string linked = dir.file("linked");
    ASSERT_EQ(run_program({aliasmap_bin, "load", text, linked}).status, 0);
    std::filesystem::create_hard_link(linked + ".dir", dir.file("other.dir"));
    // A sound map whose .dir was lost, or emptied.
    const std::string no_dir = dir.file("nodir"), empty_dir = dir.file("emptydir");
    ASSERT_EQ(run_program({aliasmap_bin, "load", text, no_dir}).status, 0);
    std::filesystem::remove(no_dir + ".dir");
    ASSERT_EQ(run_program({aliasmap_bin, "load", text, empty_dir}).status, 0);
    dir.write("emptydir.dir", "");
    // Shared by the two rows with a lost or emptied .dir. The message gives the full path of the
    // file at fault and the bare name of the one beside it, as in "missing beside nodir.pag".
    const std::string both = " (a map is its two files: copy both together, or build the map again)\n";
    const std::string usage = "aliasmap: usage: aliasmap load [-s] ALIASES MAP | aliasmap check ALIASES | aliasmap "
                              "dump MAP | aliasmap get MAP KEY...\n";
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    // The rows run from a text that cannot be read, through a map that cannot be created or
    // opened, and a wrong name given for a map, to wrong arguments. In the usage rows -s does not
    // count as an operand, get needs at least one key, and --help and --version take nothing after
    // them. The status is 1 in all of them.
    const row rows[] = {
        {{"load", missing, dir.file("m")}, "aliasmap: " + missing + ": No such file or directory\n"},
        {{"load", dir.path(), dir.file("m")}, "aliasmap: " + dir.path() + ": Is a directory\n"},
        {{"load", text, dir.file("no/m")}, "aliasmap: " + dir.file("no/m") + ": cannot create map: No such file or directory\n"},
        {{"dump", missing}, "aliasmap: " + missing + ": cannot open map: No such file or directory\n"},
        {{"dump", damaged}, "aliasmap: " + damaged + ": cannot open map: not a map gdbm can read\n"},
        {{"dump", linked}, "aliasmap: " + linked + ": cannot open map: the map's .dir has other hard links, which gdbm "
                                                   "refuses; copy the map, or remove the other links\n"},
        {{"dump", no_dir}, "aliasmap: " + no_dir + ".dir: cannot open map: missing beside nodir.pag" + both},
        {{"dump", empty_dir}, "aliasmap: " + empty_dir + ".dir: cannot open map: empty beside emptydir.pag" + both},
        // A text, or a map's file, where the map's name goes.
        {{"dump", text}, "aliasmap: " + text + ": cannot open map: not a map (give the map's name, without .dir or "
                                               ".pag; to make a map of an aliases text, use aliasmap load)\n"},
        {{"dump", linked + ".pag"}, "aliasmap: " + linked + ".pag: cannot open map: No such file or directory (give "
                                                          "the map's name, " + linked + ", without .pag)\n"},
        {{"dump"}, usage},
        {{"--help", "x"}, usage},
        {{"--version", "x"}, usage},
        {{"fetch", "x"}, usage},
        {{"load", text}, usage},
        {{"load", "-s", text}, usage},
        {{"get", text}, usage},
    };
    // The row's arguments are printed with each failed comparison, since the expected text alone
    // would not tell which command was run.
    for (const row& r : rows) {
        std::vector<std::string> argv{aliasmap_bin};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        const run_result got = run_program(argv);
        EXPECT_EQ(got.err, r.err) << ::testing::PrintToString(r.args);
        EXPECT_EQ(got.status, 1) << ::testing::PrintToString(r.args);
    }
}

TEST(AliasmapCli, AStoreThatFailsSaysWhy)
{
    temp_dir dir;
    const std::string aliases = dir.write("aliases", numbered_aliases(3000));
    const std::string map = dir.file("map");
    // A limit of 32768 bytes is too little for 3000 aliases, so the load begins well and then
    // meets a failing write. Which alias that falls on depends on how the library lays out its
    // file, so the message is checked at its start and its end and not in between.
    const run_result r = run_program({aliasmap_bin, "load", aliases, map}, run_options().limit_file_size(32 << 10));
    EXPECT_EQ(r.err.rfind("aliasmap: " + map + ": cannot store alias a", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(": File too large\n")) << r.err;
    EXPECT_EQ(r.status, 1);
}

// A map that cannot be put in place once all is stored says why: here a
// folder made at the map's .pag while the program builds, after the checks
// made before building, as another program might.
TEST(AliasmapCli, ACommitThatFailsAfterTheStoresSaysWhy)
{
    temp_dir dir;
    // The many entries are there for time: the build must last long enough for the loop below to
    // see the temporaries and put a folder in the way before the map is moved into place.
    const std::string aliases = dir.write("aliases", numbered_aliases(200000));
    // A finished map for the second program to read. It is made before the rows run, so that no
    // temporaries of its own are about when the loop starts to look.
    const std::string input = dir.file("input");
    ASSERT_EQ(run_program({aliasmap_bin, "load", aliases, input}).status, 0);
    struct row {
        std::vector<std::string> argv;
        std::string out, err;
    };
    const std::string map = dir.file("map");
    const row rows[] = {
        {{aliasmap_bin, "load", aliases, map}, "", "aliasmap: " + map + ": cannot write map: Is a directory\n"},
        {{ravenet_bin, input, map}, "Unable to write output database " + map + "\n",
         "ravenet: " + map + ".pag: Is a directory\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.argv[0]);
        // Both rows write to the same map name, so the folder made by the row before must go, or
        // the run would meet it at the start and not at the end. On the first row there is nothing
        // to remove, which is no error.
        std::filesystem::remove_all(map + ".pag");
        const pid_t pid = start_program(r.argv, dir.file("out"), dir.file("err"));
        int status = 0;
        bool ended = false;
        // Polls without a pause, to lose as little time as possible. With WNOHANG waitpid gives 0
        // while the program runs and its pid once it has ended, so the loop stops even if no
        // temporary is ever seen.
        while (temporaries_in(dir.path()).empty() && !ended)
            ended = waitpid(pid, &status, WNOHANG) == pid;
        // If the loop saw the program end, it has already collected its status, and waiting for
        // the same pid again below would fail. The assertion leaves the test before that.
        ASSERT_FALSE(ended) << "the run ended before its temporaries were seen";
        std::filesystem::create_directory(map + ".pag");
        EXPECT_EQ(wait_program(pid), 1);
        EXPECT_EQ(read_file(dir.file("out")), r.out);
        EXPECT_EQ(read_file(dir.file("err")), r.err);
        // The map is two files, so a failure at the .pag must not leave a .dir on its own. The
        // temporaries must be gone too; the next row's loop would otherwise take them for its own
        // and stop at once.
        EXPECT_FALSE(std::filesystem::exists(map + ".dir"));
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
    }
}

TEST(AliasmapCli, ADamagedMapDumpsNothingAndFails)
{
    temp_dir dir;
    const std::string aliases = dir.write("aliases", numbered_aliases(3000));
    const std::string good = dir.file("good");
    ASSERT_EQ(run_program({aliasmap_bin, "load", aliases, good}).status, 0);
    const std::string pag = read_file(good + ".pag");
    // With more than 64 KiB, a quarter of the file is beyond 16 KiB and half is beyond 32 KiB. The
    // damage made at those places then leaves the header whole, and the stretch of 8192 bytes from
    // the middle fits within the file.
    ASSERT_GT(pag.size(), 64u << 10);
    // Each opens as a map (its first block, the header, is whole) and fails
    // once read: buckets overwritten, or the file cut short.
    struct row {
        const char* what;
        std::string pag;
        const char* words;  // the library's, for what it found
    };
    // Returns a changed copy and leaves the good bytes alone, so that the rows do not add up. The
    // range is from the first offset up to but not including the second, and both must lie within
    // the file.
    const auto overwritten = [&](std::size_t from, std::size_t to) {
        std::string p = pag;
        std::fill(p.begin() + static_cast<long>(from), p.begin() + static_cast<long>(to), '\xff');
        return p;
    };
    // The directory: where the header's third field says, one block long.
    std::int64_t directory = 0;
    // Copied out with memcpy because the bytes of a string need not be aligned for a 64-bit
    // integer. The number is in the machine's own byte order, which fits since the map was written
    // on the same machine.
    std::memcpy(&directory, pag.data() + 8, sizeof directory);
    // A zero or negative offset would mean that the field was misread; the conversion to an
    // unsigned size below would turn a negative one into a huge offset.
    ASSERT_GT(directory, 0);
    const auto dir_at = static_cast<std::size_t>(directory);
    const row rows[] = {
        {"all past the first quarter overwritten", overwritten(pag.size() / 4, pag.size()), "Malformed bucket header"},
        {"a stretch in the middle overwritten", overwritten(pag.size() / 2, pag.size() / 2 + 8192),
         "Malformed bucket header"},
        {"cut to half", pag.substr(0, pag.size() / 2), "File seek error"},
        {"the directory overwritten", overwritten(dir_at, dir_at + 4096), "Invalid directory entry"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string damaged = dir.file("damaged");
        // The .dir is the good one in each row, so the fault is in the .pag alone. The same name
        // serves for all rows, hence the overwriting.
        std::filesystem::copy_file(good + ".dir", damaged + ".dir", std::filesystem::copy_options::overwrite_existing);
        dir.write("damaged.pag", r.pag);
        const run_result got = run_program({aliasmap_bin, "dump", damaged});
        EXPECT_EQ(got.status, 1);
        // Nothing at all may be printed, even where part of the map can still be read: a dump cut
        // off half way could be taken for a whole one.
        EXPECT_EQ(got.out, "");
        // What happened, then the library's words: its first error's, not
        // that the map needs recovery, nor an errno of its own making.
        EXPECT_EQ(got.err, "aliasmap: " + damaged +
                               ": cannot read map: the map is damaged, or changed while it was read (another "
                               "program writing it?): " +
                               r.words + "\n");
        EXPECT_EQ(got.err.find("recovery"), std::string::npos) << got.err;
        EXPECT_EQ(got.err.find("Invalid argument"), std::string::npos) << got.err;
    }
}

TEST(AliasmapCli, ALoadThatCannotBeDoneNeverReportsSuccess)
{
    const std::string text = "support: ops@host\nops: support\n";
    // The two paths are functions because each row gets a fresh folder inside the loop, after the
    // table is built. One of them also prepares the folder it is given.
    struct row {
        const char* what;
        std::function<std::string(const temp_dir&)> aliases;  // the aliases file to load
        std::function<std::string(const temp_dir&)> map;      // the map to write
        run_options opt;
        std::string err;  // the whole message, or empty to check the start only
    };
    const auto aliases_file = [&](const temp_dir& d) { return d.write("aliases", text); };
    const auto map_in_folder = [](const temp_dir& d) { return d.file("map"); };
    // Negative when there is no such user to run as; the row on permissions is then left out. It
    // needs another user because a superuser may write to a folder whatever its mode.
    const int nobody = unprivileged_user();
    // With a file size limit of 0 not even a message could be written to a regular file, so that
    // row takes its output through pipes. MAP stands for the map's path, which is not known until
    // the row's folder exists.
    std::vector<row> rows = {
        {"standard input closed", [](const temp_dir&) { return std::string("/dev/stdin"); }, map_in_folder,
         run_options().close_stdin(), "aliasmap: /dev/stdin: No such file or directory\n"},
        {"no room for the map", aliases_file, map_in_folder, run_options().limit_file_size(0).output_through_pipes(),
         "aliasmap: MAP: cannot create map: File too large\n"},
        {"a folder where the map's data file goes", aliases_file,
         [](const temp_dir& d) {
             std::filesystem::create_directory(d.file("map.pag"));
             return d.file("map");
         },
         run_options(), ""},
    };
    if (nobody >= 0) {
        rows.push_back({"folder not writable", aliases_file, map_in_folder, run_options().as_user(nobody),
                        "aliasmap: MAP: cannot create map: Permission denied (the output's folder must be readable and writable)\n"});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        // These calls do the preparing as well: the text is written here, and the third row makes
        // its folder at map.pag. They must come before the run.
        const std::string aliases = r.aliases(dir), map = r.map(dir);
        const run_result got = run_program({aliasmap_bin, "load", aliases, map}, r.opt);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, "");
        if (r.err.empty()) {
            EXPECT_EQ(got.err.rfind("aliasmap: " + map + ": ", 0), 0u) << got.err;
        } else {
            // The row's message is copied before the path goes in. The message about /dev/stdin
            // does not name the map, so finding no MAP is normal and leaves it as it is.
            std::string want = r.err;
            if (const auto at = want.find("MAP"); at != std::string::npos)
                want.replace(at, 3, map);
            // Only the message's line: gdbm itself leaks a block when it
            // cannot write a new map's first block, and under LeakSanitizer
            // the report of it follows.
            EXPECT_EQ(got.err.substr(0, got.err.find('\n') + 1), want);
        }
        EXPECT_EQ(temporaries_of(dir.path(), "map"), std::vector<std::string>());
        // Asks for a regular file and not for mere existence, since in the third row a folder of
        // that name is there on purpose and stays.
        EXPECT_FALSE(std::filesystem::is_regular_file(map + ".pag"));
    }
    // Standard input closed does not stop a load from a file: the map's
    // files take the free descriptor, and the map is whole.
    temp_dir dir;
    const std::string map = dir.file("map");
    // A newly opened file gets the lowest free descriptor, here 0, so a program that took 0 to
    // mean "not open" would go wrong in this run. The map is read back because a status of 0 alone
    // would not show that its contents are right.
    const run_result got = run_program({aliasmap_bin, "load", aliases_file(dir), map}, run_options().close_stdin());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_map(map), (map_entries{{z("support"), z(" ops@host")}, {z("ops"), z(" support")}}));
}

}  // namespace
