// SPDX-License-Identifier: ISC
// Hostile inputs and machine faults, end to end: each row states the exact
// status and message, and that nothing crashes or hangs.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ravenet_map_util.h"
#include "run_program.h"
#include "user_table.h"

using namespace std::string_literals;
using namespace testing_support;

namespace {

const std::string tollern = TOLLERN_BIN;
const std::string ravenet = RAVENET_BIN;
const std::string aliasmap = ALIASMAP_BIN;

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Runs as a user who cannot get past permissions: "nobody" when we are
// root, ourselves otherwise. Skips when such a run cannot be arranged.
#define SKIP_IF_UNABLE_TO_RUN_AS_OTHER(r)                                                          \
    if ((r).status == 126 || (r).status == 127 || (geteuid() == 0 && unprivileged_user() < 0))      \
    GTEST_SKIP() << "cannot run the program as an unprivileged user here (status " << (r).status \
                 << "): " << why_no_unprivileged_user()

run_options unprivileged() { return run_options().as_user(unprivileged_user()); }

TEST(TollernFaults, UnreadableFile)
{
    temp_dir dir;
    const std::string file = dir.write("group", "g:*:1:a\n");
    ::chmod(file.c_str(), 0);
    const run_result r = run_program({tollern, file}, unprivileged());
    SKIP_IF_UNABLE_TO_RUN_AS_OTHER(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, file + ": Permission denied\n");
    EXPECT_EQ(r.status, 1);
}

TEST(TollernFaults, TwentyMegabyteLine)
{
    temp_dir dir;
    const std::string name(20 << 20, 'x');
    const std::string file = dir.write("group", "big:*:7:" + name + ",bob\nsmall:*:8:bob\n");
    const run_result r = run_program({tollern, file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == name + " 7\nbob            7,8\n") << "listing of " << r.out.size() << " bytes";
}

TEST(TollernFaults, RandomBinaryBytes)
{
    temp_dir dir;
    const std::regex warning("tollern: WARNING: (line [0-9]+ is not a valid group entry, skipped|user .* is in group -?[0-9]+ more than once)\\.");
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const std::string file = dir.write("group", random_bytes(1 << 20, seed));
        const run_result r = run_program({tollern, "-v", file});
        EXPECT_EQ(r.status, 0);
        std::istringstream err(r.err);
        std::string line, last;
        for (int n = 0; std::getline(err, line); ++n, last = line)
            if (!line.starts_with("Buckets: ") && !line.starts_with("Collisions: ")) {
                EXPECT_TRUE(std::regex_match(line, warning)) << line;
            }
        EXPECT_TRUE(last.starts_with("Collisions: Average is ")) << last;
    }
}

TEST(TollernFaults, NulBytes)
{
    temp_dir dir;
    struct row {
        std::string content, err;
    };
    const row rows[] = {
        {std::string(1 << 20, '\0'), "tollern: WARNING: line 1 is not a valid group entry, skipped.\n"},
        {"\0\n\0\n"s, "tollern: WARNING: line 1 is not a valid group entry, skipped.\n"
                      "tollern: WARNING: line 2 is not a valid group entry, skipped.\n"},
        {"a:*:1:x\0y\nb:*:2:z\n"s, "tollern: WARNING: line 1 is not a valid group entry, skipped.\n"},
    };
    for (const row& r : rows) {
        const run_result got = run_program({tollern, dir.write("group", r.content)});
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, r.content.starts_with("a:") ? "z              2\n" : "");
    }
}

TEST(TollernFaults, NamesHoldingEveryByteValue)
{
    // Every byte but the line and member separators passes through whole.
    temp_dir dir;
    std::string members;
    std::vector<std::string> names;
    for (int b = 1; b < 256; ++b) {
        if (b == '\n' || b == ',')
            continue;
        names.push_back("n"s + static_cast<char>(b) + "\xff");
        members += names.back() + ",";
    }
    const run_result r = run_program({tollern, dir.write("group", "g:*:9:" + members + "\n")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> expected;
    for (int bucket = 0; bucket < tollern::bucket_count; ++bucket)
        for (const auto& n : names)
            if (tollern::hash_user(n) == bucket)
                expected.push_back(n + std::string(15 - n.size(), ' ') + "9\n");
    std::string listing;
    for (const auto& line : expected)
        listing += line;
    EXPECT_EQ(r.out, listing);
}

// A valid alias map to damage.
std::string good_map(const temp_dir& dir)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 3000; ++i)
        entries.emplace_back(z(std::string("u").append(std::to_string(i))),
                             z(std::string("u").append(std::to_string(i)).append("@remote.example.org")));
    const std::string map = dir.file("good");
    make_map(map, entries);
    return map;
}

// Writes the bytes over the file at path in place: emptied first, then
// written again, as an editor or a careless copy does.
void rewrite_in_place(const std::string& path, std::string_view bytes, int flags = O_TRUNC)
{
    const int fd = ::open(path.c_str(), O_WRONLY | flags);
    if (fd < 0)
        return;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// A 200,000-alias input, large enough that reading it takes a while, and
// an old output that a failed run must leave as it was.
class InputRewrittenWhileRead : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        shared = new temp_dir;
        std::vector<std::pair<std::string, std::string>> entries;
        for (int i = 0; i < 200000; ++i) {
            const std::string a = std::string("a").append(std::to_string(i));
            entries.emplace_back(z(a), z(std::string(a).append("@mail.example.org")));
        }
        make_map(shared->file("big"), entries);
        // Another map, of more aliases under other names.
        entries.clear();
        for (int i = 0; i < 250000; ++i) {
            const std::string a = std::string("b").append(std::to_string(i));
            entries.emplace_back(z(a), z(std::string(a).append("@other.example.org")));
        }
        make_map(shared->file("other"), entries);
    }
    static void TearDownTestSuite() { delete shared; }

    void SetUp() override
    {
        pag = read_file(shared->file("big.pag"));
        in = dir.file("aliases");
        std::filesystem::copy_file(shared->file("big.dir"), in + ".dir");
        dir.write("aliases.pag", pag);
        out = dir.file("reverse");
        make_map(out, {{z("old@host"), z("old")}, {"QD_MASTER_NAME", "before"}});
        old_files = map_files(out);
    }

    // The output as a failed run leaves it, and no temporary.
    void expect_old_output(const std::string& what)
    {
        EXPECT_TRUE(map_files(out) == old_files) << what << ": the old map was changed";
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>()) << what;
    }

    static temp_dir* shared;
    temp_dir dir;
    std::string pag, in, out;
    std::pair<std::string, std::string> old_files;
};

temp_dir* InputRewrittenWhileRead::shared = nullptr;

// Starts ravenet on the input, and returns once it is about to read it: its
// output's temporaries appear once the input is open.
pid_t start_about_to_read(const std::vector<std::string>& argv, const temp_dir& dir)
{
    const pid_t pid = start_program(argv, dir.file("stdout"), dir.file("stderr"));
    int ws = 0;
    bool exited = false;
    while (temporaries_in(dir.path()).empty() && !exited) {
        exited = waitpid(pid, &ws, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (exited)
        throw std::runtime_error("the run ended before its input could be changed");
    return pid;
}

TEST_F(InputRewrittenWhileRead, ACutAtTheReadIsAReadFailureNotACrash)
{
    // The output's temporaries appear once the input is open, just before
    // it is read: the input is cut then, under the read.
    for (const double keep : {0.0, 0.25, 0.5}) {
        const std::string what = "input cut to " + std::to_string(keep);
        dir.write("aliases.pag", pag);
        const pid_t pid = start_about_to_read({ravenet, in, out}, dir);
        rewrite_in_place(in + ".pag", std::string_view(pag).substr(0, static_cast<std::size_t>(keep * pag.size())));
        EXPECT_EQ(wait_program(pid), 1) << what;
        EXPECT_EQ(read_file(dir.file("stdout")), "Unable to read input database " + in + "\n") << what;
        EXPECT_EQ(read_file(dir.file("stderr")),
                  "ravenet: " + in +
                      ": a page of the map could not be read: another program cut it short (rewriting it in "
                      "place?), or the disk failed; run again once it is whole\n")
            << what;
        expect_old_output(what);
    }
}

TEST_F(InputRewrittenWhileRead, AnotherMapWrittenOverItSaysWhatHappened)
{
    // Written over in place without a cut, and longer: no read goes past
    // the end, and gdbm finds the bytes are not the map it opened. Its
    // words come after what it means, and they are the first error's, not
    // that the map "needs recovery", which points at a repair tool.
    const std::string other = read_file(shared->file("other.pag"));
    ASSERT_GT(other.size(), pag.size());
    for (int run = 0; run < 3; ++run) {
        dir.write("aliases.pag", pag);
        const pid_t pid = start_about_to_read({ravenet, in, out}, dir);
        rewrite_in_place(in + ".pag", other, 0);
        EXPECT_EQ(wait_program(pid), 1) << run;
        EXPECT_EQ(read_file(dir.file("stdout")), "Unable to read input database " + in + "\n") << run;
        const std::string err = read_file(dir.file("stderr"));
        EXPECT_TRUE(err.starts_with("ravenet: " + in +
                                    ": the map is damaged, or changed while it was read (another program writing "
                                    "it?): ") &&
                    err.ends_with("\n") && err.find('\n') == err.size() - 1)
            << err;
        EXPECT_EQ(err.find("recovery"), std::string::npos) << err;
        expect_old_output("run " + std::to_string(run));
    }
}

TEST_F(InputRewrittenWhileRead, RunsAgainstAWriterInALoopNeverCrash)
{
    const pid_t writer = fork();
    if (writer == 0) {
        // Rewrites the input in place, whole, then half, again and again,
        // leaving it whole for a moment: long enough for a run to open it,
        // too short for it to be read to the end.
        for (;;) {
            rewrite_in_place(in + ".pag", pag);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            rewrite_in_place(in + ".pag", std::string_view(pag).substr(0, pag.size() / 2));
        }
    }
    struct stop_at_end {
        pid_t pid;
        ~stop_at_end()
        {
            kill(pid, SIGKILL);
            wait_program(pid);
        }
    } stop{writer};
    // Each reader of the map: ravenet, and aliasmap dump, which prints the
    // map only once it is read whole.
    struct reader {
        std::vector<std::string> argv;
        std::vector<std::string> failures;  // its lines on standard output when it fails
        std::vector<std::string> reason_starts;  // of its line on standard error
    };
    // Caught between the cut and the write, the .pag is empty, and named.
    const reader readers[] = {
        {{ravenet, in, out},
         {"Unable to open input database " + in + "\n", "Unable to read input database " + in + "\n"},
         {"ravenet: " + in + ": ", "ravenet: " + in + ".pag: empty beside aliases.dir "}},
        {{aliasmap, "dump", in}, {""},
         {"aliasmap: " + in + ": cannot ", "aliasmap: " + in + ".pag: cannot open map: empty beside aliases.dir "}},
    };
    for (const reader& rd : readers) {
        SCOPED_TRACE(rd.argv[0]);
        int failed = 0;
        for (int run = 0; run < 30; ++run) {
            const run_result r = run_program(rd.argv, run_options().time_limit(30));
            const std::string what = "run " + std::to_string(run);
            ASSERT_TRUE(r.status == 0 || r.status == 1) << what << ": status " << r.status << ", " << r.err;
            if (r.status == 0)
                continue;  // the whole input was read: not our case
            ++failed;
            EXPECT_NE(std::find(rd.failures.begin(), rd.failures.end(), r.out), rd.failures.end())
                << what << ": " << r.out.substr(0, 200);
            EXPECT_TRUE(std::any_of(rd.reason_starts.begin(), rd.reason_starts.end(),
                                    [&](const std::string& start) { return r.err.starts_with(start); }) &&
                        r.err.find('\n') == r.err.size() - 1)
                << what << ": " << r.err;
            EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>()) << what;
        }
        EXPECT_GT(failed, 0) << "no run met the input being rewritten";
    }
}

TEST(RavenetFaults, DamagedInputMaps)
{
    temp_dir dir;
    const std::string good = good_map(dir);
    const std::string pag = read_file(good + ".pag"), dirf = read_file(good + ".dir");
    const std::string damaged = "the map is damaged, or changed while it was read (another program writing it?): ";
    const std::string both = " (a map is its two files: copy both together, or build the map again)";
    struct row {
        std::string name, pag, dir;
        bool has_dir;
        std::string err;  // after "ravenet: ", with IN for the input; a start when it ends with ": "
    };
    const row rows[] = {
        {"random", random_bytes(pag.size(), 7), dirf, true, "IN: not a map gdbm can read"},
        {"random-dir", pag, random_bytes(dirf.size(), 8), true, "IN: not a map gdbm can read"},
        {"half", pag.substr(0, pag.size() / 2), dirf, true, "IN: " + damaged},
        {"header-only", pag.substr(0, 512), dirf, true, "IN: "},
        {"empty", "", "", true, "IN: not a map gdbm can read"},
        {"empty-pag", "", dirf, true,
         "IN.pag: empty beside empty-pag.dir (another program writing it? run again once it is whole, or build the "
         "map again)"},
        {"empty-dir", pag, "", true, "IN.dir: empty beside empty-dir.pag" + both},
        {"no-dir", pag, "", false, "IN.dir: missing beside no-dir.pag" + both},
    };
    for (const row& r : rows) {
        const std::string in = dir.file(r.name), out = dir.file(r.name + "-out");
        dir.write(r.name + ".pag", r.pag);
        if (r.has_dir)
            dir.write(r.name + ".dir", r.dir);
        const run_result got = run_program({ravenet, in, out}, run_options().time_limit(30));
        EXPECT_EQ(got.status, 1) << r.name;
        EXPECT_TRUE(got.out == "Unable to open input database " + in + "\n" ||
                    got.out == "Unable to read input database " + in + "\n")
            << r.name << ": " << got.out;
        EXPECT_EQ(std::filesystem::exists(in + ".dir"), r.has_dir) << r.name << ": the input folder was changed";
        EXPECT_EQ(std::filesystem::file_size(in + ".pag"), r.pag.size()) << r.name << ": the input was changed";
        // And why, on standard error: the file at fault, and what it has.
        const std::string want = "ravenet: " + std::regex_replace(r.err, std::regex("^IN"), in);
        if (want.ends_with(": ")) {
            EXPECT_TRUE(got.err.starts_with(want) && got.err.ends_with("\n") && got.err.size() > want.size() + 4)
                << r.name << ": " << got.err;
            EXPECT_EQ(got.err.find("recovery"), std::string::npos) << r.name << ": " << got.err;
        } else {
            EXPECT_EQ(got.err, want + "\n") << r.name;
        }
    }
}

TEST(RavenetFaults, OutputFolderNotWritable)
{
    temp_dir dir;
    const std::string in = good_map(dir);
    const std::string locked = dir.file("locked");
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    // The folder by the path that reaches it, however the output gave it:
    // cron mail does not say where the job ran.
    const std::string folder = std::filesystem::canonical(locked).string();
    struct row {
        std::string output, cwd;
    };
    const row rows[] = {{locked + "/reverse", ""}, {"reverse", locked}, {"./reverse", locked}};
    for (const row& w : rows) {
        const run_result r = run_program({ravenet, in, w.output}, unprivileged().start_in(w.cwd));
        SKIP_IF_UNABLE_TO_RUN_AS_OTHER(r);
        EXPECT_EQ(r.out, "Unable to open output database " + w.output + "\n");
        EXPECT_EQ(r.err, "ravenet: " + folder + ": Permission denied (the output's folder must be readable and writable)\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(RavenetFaults, ATraceThatCannotBeWrittenFails)
{
    temp_dir dir;
    const std::string in = good_map(dir);
    const run_result r = run_program({ravenet, "-v", in, dir.file("reverse")}, run_options().stdout_to("/dev/full"));
    EXPECT_EQ(r.err, "ravenet: stdout: No space left on device\n");
    EXPECT_EQ(r.status, 1);
    // Known before the renames: no new map is put in place for a run that fails.
    EXPECT_FALSE(std::filesystem::exists(dir.file("reverse.pag")));
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
}

TEST(RavenetFaults, TwoHundredThousandAliases)
{
    temp_dir dir;
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 200000; ++i) {
        const std::string a = std::string("a").append(std::to_string(i));
        entries.emplace_back(z(a), z(i % 2 ? std::string(a).append("@mail.example.org") : std::string(a).append(", x@y")));
    }
    const std::string in = dir.file("aliases"), out = dir.file("reverse");
    make_map(in, entries);
    const run_result r = run_program({ravenet, in, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const map_entries rev = read_map(out);
    EXPECT_EQ(rev.size(), 100000u + 2);
    EXPECT_EQ(rev.at(z("a1@mail.example.org")), z("a1"));
    EXPECT_EQ(rev.at(z("a199999@mail.example.org")), z("a199999"));
}

}  // namespace
