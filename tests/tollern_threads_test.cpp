// SPDX-License-Identifier: ISC
// The run on several threads against the run on one: the same listing, the
// same warnings in the same order, the same report, under any key.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <random>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "process_state.h"
#include "run.h"
#include "run_program.h"

using namespace std::string_literals;

namespace {

// What a run leaves behind, compared as a whole: the defaulted equality takes in both texts and
// the status, so a warning moved to another place makes two results differ.
struct result {
    std::string out, err;
    int status = 0;

    bool operator==(const result&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when a comparison fails.
// The listing is given by size and the warnings are cut at 2000 bytes, to keep a failure on a big
// file readable.
void PrintTo(const result& r, std::ostream* os)
{
    *os << "status " << r.status << ", " << r.out.size() << " bytes listed, warnings:\n" << r.err.substr(0, 2000);
}

// Rewinds first, because a descriptor that was just written or read stands at its end; it is left
// at the end again.
std::string contents(int fd)
{
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[1 << 16];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    return s;
}

struct how {
    unsigned threads = 1;
    tollern::sip_key key{1, 2};
    std::size_t window_size = 0;
    bool through_pipe = false;  // else a file
    bool verbose = true;
};

void PrintTo(const how& h, std::ostream* os)
{
    *os << h.threads << " threads, key " << h.key.k0 << ", window size " << h.window_size << (h.through_pipe ? ", pipe" : "");
}

result run_on(const std::string& text, const how& h)
{
    int in = -1;
    std::thread writer;
    if (h.through_pipe) {
        // Written in small, uneven chunks, so that reads come short.
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        in = fds[0];
        writer = std::thread([w = fds[1], &text] {
            std::size_t at = 0, chunk = 1;
            while (at < text.size()) {
                const std::size_t n = std::min(text.size() - at, chunk);
                const ssize_t got = write(w, text.data() + at, n);
                if (got <= 0)
                    break;
                at += static_cast<std::size_t>(got);
                chunk = chunk * 7 % 5003 + 1;
            }
            close(w);
        });
    } else {
        in = memfd_create("group", 0);
        EXPECT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        lseek(in, 0, SEEK_SET);
    }
    const int out = memfd_create("listing", 0);
    char* err_buf = nullptr;
    std::size_t err_len = 0;
    std::FILE* err = open_memstream(&err_buf, &err_len);

    tollern::run_options opt;
    opt.verbose = h.verbose;
    opt.threads = h.threads;
    opt.key = h.key;
    opt.window_size = h.window_size;
    result r;
    r.status = tollern::run(in, "input", opt, out, err);
    std::fclose(err);
    r.err.assign(err_buf, err_len);
    std::free(err_buf);
    r.out = contents(out);
    close(out);
    if (writer.joinable())
        writer.join();
    close(in);
    return r;
}

// Every way of running that must agree with one thread and whole windows.
std::vector<how> every_way()
{
    std::vector<how> ways;
    for (const unsigned threads : {1u, 2u, 3u, 8u})
        for (const tollern::sip_key key : {tollern::sip_key{1, 2}, tollern::sip_key{0x9e3779b97f4a7c15, 77}})
            for (const std::size_t window_size : {std::size_t{0}, std::size_t{997}, std::size_t{64} << 10})
                ways.push_back({threads, key, window_size, false, true});
    ways.push_back({3, {5, 6}, 4093, true, true});
    ways.push_back({8, {5, 6}, 0, true, true});
    return ways;
}

void expect_same_every_way(const std::string& text)
{
    const result one = run_on(text, how{});
    ASSERT_EQ(one.status, 0);
    for (const how& h : every_way())
        EXPECT_EQ(run_on(text, h), one) << ::testing::PrintToString(h);
}

std::string user(std::size_t i)
{
    static const char* const stems[] = {"u", "alice", "x.y", "svc", "Bob", "o\xc3\xa9", "zz"};
    // No stem holds a digit, so different numbers give different names: 3 gives svc0, 8 gives
    // alice1.
    return stems[i % 7] + std::to_string(i / 7);
}

// A group file with every kind of line: repeats on one line and across
// lines of one gid, gids on many lines, invalid lines (NUL bytes among
// them), comments, blank and '+' lines, CRLF endings, lines of 1 to
// hundreds of members; lines of uneven length, so that window and slice
// boundaries fall inside lines everywhere.
std::string mixed_file(std::size_t lines, std::uint64_t seed, bool final_newline = true)
{
    // The standard fixes this generator's sequence, and the plain remainder avoids library
    // distributions, whose results may vary; a seed therefore names one file.
    std::mt19937_64 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::string text;
    for (std::size_t l = 0; l < lines; ++l) {
        switch (pick(40)) {
        case 0: text += "bad line " + std::to_string(l) + "\n"; continue;
        // The s suffix keeps the NUL and what follows; a plain literal would end at the a.
        case 1: text += "g:*:" + std::to_string(l) + ":a\0b\n"s; continue;
        case 2: text += "# comment\n"; continue;
        case 3: text += "\n"; continue;
        case 4: text += "  +nis\n"; continue;
        case 5: text += "g:*:99999999999:a\n"; continue;
        default: break;
        }
        // Gids run from -20 to 279. The cast comes before the subtraction, which would wrap round
        // in an unsigned type. With so few gids, thousands of lines return to the same ones often.
        text += "grp:*:" + std::to_string(static_cast<long>(pick(300)) - 20) + ":";
        const std::size_t members = pick(10) == 0 ? pick(400) : pick(12);
        for (std::size_t m = 0; m < members; ++m) {
            if (m > 0)
                text += pick(50) == 0 ? ",," : ",";
            // A third of the draws come from the first 30 users, so that repeated memberships are
            // common.
            text += user(pick(3) == 0 ? pick(30) : pick(3000));
        }
        text += pick(15) == 0 ? "\r\n" : "\n";
    }
    if (!final_newline && !text.empty())
        text.pop_back();
    return text;
}

TEST(TollernThreads, TheFixtureListsTheSameEveryWay)
{
    int fd = open(FIXTURES "/group", O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::string text = contents(fd);
    close(fd);
    expect_same_every_way(text);
    // Windows of a few bytes: each read ends inside a line.
    const result one = run_on(text, how{});
    for (const std::size_t window_size : {1u, 8u, 15u})
        EXPECT_EQ(run_on(text, how{3, {1, 2}, window_size, false, true}), one) << window_size;
}

TEST(TollernThreads, MixedFilesListTheSameEveryWay)
{
    for (const std::uint64_t seed : {1u, 2u}) {
        const std::string text = mixed_file(6000, seed);
        const result one = run_on(text, how{});
        // The file is as meant: it warns of both kinds, and lists.
        ASSERT_NE(one.err.find("is not a valid group entry"), std::string::npos);
        ASSERT_NE(one.err.find("more than once"), std::string::npos);
        // Without these checks, runs that all listed nothing would agree as well.
        ASSERT_GT(one.out.size(), 10000u);
        expect_same_every_way(text);
    }
}

TEST(TollernThreads, WhenNoThreadStartsTheCallingThreadDoesEveryShare)
{
    const std::string text = mixed_file(6000, 4);
    const result one = run_on(text, how{});
    ASSERT_EQ(one.status, 0);
    const std::string answer = testing_support::in_child([&]() -> std::string {
        if (const std::string why = testing_support::forbid_threads(); !why.empty())
            return why;
        alarm(60);  // a share left undone would wait for ever
        const result many = run_on(text, how{8, {1, 2}, 4093, false, true});
        return many == one ? "" : "8 shares on one thread differ: " + ::testing::PrintToString(many);
    });
    EXPECT_EQ(answer, "");
}

TEST(TollernThreads, AFileWithoutAFinalNewlineListsTheSame)
{
    // The added newline ends the last mixed line, leaving only the new one open. The stem tail is
    // used nowhere else, so its listing line can come only from there.
    const std::string text = mixed_file(3000, 3, false) + "\nlast:*:5:alice0,tail0";
    const result one = run_on(text, how{});
    EXPECT_NE(one.out.find("tail0          5\n"), std::string::npos);
    expect_same_every_way(text);
}

TEST(TollernThreads, OneEnormousLineAmongOthersListsTheSame)
{
    // More members than a slice splits at once, with repeats far apart.
    std::string line = "big:*:7:";
    // Members 70000 to 99999 repeat the first 30000: svc0 stands at 3 and again at 70003.
    for (std::size_t i = 0; i < 100000; ++i)
        line += user(i % 70000) + ",";
    const std::string text = mixed_file(500, 4) + line + "\n" + mixed_file(500, 5) + line + "\n";
    const result one = run_on(text, how{});
    EXPECT_NE(one.err.find("user " + user(3) + " is in group 7 more than once"), std::string::npos);
    expect_same_every_way(text);
}

TEST(TollernThreads, LinesLongerThanASliceListTheSame)
{
    // Lines cut among their members across slices: one whose names all come
    // after thousands of empty ones, one with a long group name, one made
    // invalid by its last byte, and one gid on two lines, repeats across both.
    std::string names;
    for (std::size_t i = 0; i < 3000; ++i)
        names += user(i % 2000) + ",";
    const std::string text = "z:*:9:" + user(8) + "\na:*:1:" + std::string(50000, ',') + names + "\n" +
                             std::string(5000, 'n') + ":*:2:" + names + "\nc:*:3:" + names + "x\0\n"s + "d:*:4:" +
                             names + "\nd:*:4:" + names + "\n" + mixed_file(300, 6);
    const result one = run_on(text, how{});
    EXPECT_NE(one.err.find("line 4 is not a valid group entry"), std::string::npos);
    EXPECT_NE(one.err.find("user " + user(5) + " is in group 4 more than once"), std::string::npos);
    EXPECT_NE(one.out.find(user(7) + std::string(15 - user(7).size(), ' ') + "1,2,4"), std::string::npos);
    // Through a pipe, so that a small file is still shared.
    for (const unsigned threads : {2u, 3u, 8u})
        for (const std::size_t window_size : {std::size_t{997}, std::size_t{4093}, std::size_t{64} << 10})
            EXPECT_EQ(run_on(text, how{threads, {5, 6}, window_size, true, true}), one)
                << threads << " threads, window size " << window_size;
}

TEST(TollernThreads, InvalidLinesAreNumberedAcrossWindows)
{
    std::string text;
    // Gid and user repeat together only after 97 * 313 = 30361 lines, so these 5000 give no
    // warnings of repeated membership.
    for (int l = 1; l <= 5000; ++l)
        text += l % 1000 == 0 ? "bad\n" : "g:*:" + std::to_string(l % 97) + ":" + user(l % 313) + "\n";
    std::string want;
    for (int l = 1000; l <= 5000; l += 1000)
        want += "tollern: WARNING: line " + std::to_string(l) + " is not a valid group entry, skipped.\n";
    for (const how& h : every_way()) {
        const result r = run_on(text, h);
        // Only the beginning is compared, since the report follows the warnings.
        EXPECT_EQ(r.err.substr(0, want.size()), want) << ::testing::PrintToString(h);
    }
}

TEST(TollernThreads, AReadErrorEndsTheRunUnlisted)
{
    testing_support::temp_dir dir;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const int out = memfd_create("listing", 0);
    char* err_buf = nullptr;
    std::size_t err_len = 0;
    std::FILE* err = open_memstream(&err_buf, &err_len);
    tollern::run_options opt;
    opt.threads = 8;
    opt.window_size = 1000;
    EXPECT_EQ(tollern::run(fd, "dir", opt, out, err), 1);
    std::fclose(err);
    EXPECT_EQ(std::string(err_buf, err_len), "dir: Is a directory\n");
    std::free(err_buf);
    EXPECT_EQ(contents(out), "");
    close(out);
    close(fd);
}

TEST(TollernThreads, AWriteErrorIsReported)
{
    const std::string text = mixed_file(3000, 6);
    const int in = memfd_create("group", 0);
    ASSERT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    lseek(in, 0, SEEK_SET);
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    char* err_buf = nullptr;
    std::size_t err_len = 0;
    std::FILE* err = open_memstream(&err_buf, &err_len);
    tollern::run_options opt;
    opt.threads = 3;
    opt.window_size = 997;
    EXPECT_EQ(tollern::run(in, "input", opt, full, err), 1);
    std::fclose(err);
    const std::string got(err_buf, err_len);
    std::free(err_buf);
    EXPECT_EQ(got.substr(got.size() - 32), "stdout: No space left on device\n");
    close(full);
    close(in);
}

// Short lines of distinct users, numbered from first, to about bytes.
std::string numbered_lines(std::size_t first, std::size_t bytes)
{
    std::string text;
    for (std::size_t l = first; text.size() < bytes; ++l)
        text.append("g").append(std::to_string(l)).append(":*:").append(std::to_string(l % 5000)).append(":")
            .append(user(l)).append(",").append(user(l % 97)).append("\n");
    return text;
}

TEST(TollernThreads, AFirstWindowEndingAtALineEndIsReadOn)
{
    // The first megabyte ends exactly at a newline: more follows, in a file
    // large enough to be shared, and through a pipe.
    std::string text = numbered_lines(0, (1u << 20) - 200);
    const std::size_t pad = (1u << 20) - text.size() - 2;
    text.append("#").append(pad, 'x').append("\n");
    ASSERT_EQ(text.size(), 1u << 20);
    text += numbered_lines(1000000, 2u << 20);
    const result one = run_on(text, how{});
    ASSERT_EQ(one.status, 0);
    ASSERT_NE(one.out.find(user(1000000) + " "), std::string::npos);
    for (const unsigned threads : {2u, 3u, 8u})
        for (const bool pipe : {false, true})
            EXPECT_EQ(run_on(text, how{threads, {1, 2}, 0, pipe, true}), one) << threads << " threads, pipe " << pipe;
}

TEST(TollernThreads, AGidMetAgainAfterThousandsOfLongLinesFindsItsFirstLine)
{
    // Enough memberships that the table's marks of them leave the heap;
    // then the first line's gid again, one of its members repeated.
    std::string text;
    for (int l = 0; l < 9000; ++l) {
        text += "g:*:" + std::to_string(100 + l) + ":";
        for (int m = 0; m < 70; ++m)
            text.append(m ? "," : "").append(user(static_cast<std::size_t>(l * 70 + m)));
        text += "\n";
    }
    text += "again:*:100:" + user(3) + ",newcomer\n";
    for (const unsigned threads : {1u, 3u}) {
        const result r = run_on(text, how{threads, {1, 2}, 0, false, false});
        EXPECT_EQ(r.status, 0) << threads;
        EXPECT_EQ(r.err, "tollern: WARNING: user " + user(3) + " is in group 100 more than once.\n") << threads;
        EXPECT_NE(r.out.find("newcomer       100\n"), std::string::npos) << threads;
    }
}

TEST(TollernThreads, RepeatsOnLongLinesAreWarnedOfInPlace)
{
    // Long lines, cut across slices, naming a few names over and over
    // among others met once: names of one byte sum ("ab", "ba"), names the
    // gid's earlier line holds, a prefix of a name of its sum, and more. Each
    // repeat is warned of where it stands, as a reader taking the names one
    // by one would.
    const std::vector<std::string> few = {"ab", "ba", "ab@", "u1", "x", "x.y0", "\xc3\xa9"};
    std::mt19937_64 rng(9);
    std::string text = "first:*:5:u1,u2,ab\n";
    std::set<std::pair<std::string, std::string>> seen{{"5", "u1"}, {"5", "u2"}, {"5", "ab"}};
    std::string want;
    for (const std::string gid : {"5", "6", "5"}) {
        std::string line = "long:*:" + gid + ":";
        for (std::size_t i = 0; line.size() < (200u << 10); ++i) {
            const std::string name = rng() % 3 == 0 ? user(i) : few[rng() % few.size()];
            line.append(i ? "," : "").append(name);
            if (!seen.insert({gid, name}).second)
                want += "tollern: WARNING: user " + name + " is in group " + gid + " more than once.\n";
        }
        text += line + "\n";
    }
    const result one = run_on(text, how{1, {1, 2}, 0, false, false});
    EXPECT_EQ(one.status, 0);
    EXPECT_TRUE(one.err == want) << "warnings from " << one.err.substr(0, 300);
    for (const how& h : every_way()) {
        const result r = run_on(text, {h.threads, h.key, h.window_size, h.through_pipe, false});
        EXPECT_TRUE(r == one) << ::testing::PrintToString(h);
    }
}

void on_signal(int) {}

TEST(TollernThreads, ReadsAndWritesInterruptedBySignalsAreTriedAgain)
{
    // A handler installed without SA_RESTART: blocked reads of a slow pipe
    // and blocked writes to a slow reader end early, saying EINTR.
    const std::string text = mixed_file(4000, 11);
    const result whole = run_on(text, how{1, {1, 2}, 0, false, false});
    ASSERT_EQ(whole.status, 0);
    ASSERT_GT(whole.out.size(), 3u << 16);  // more than a pipe holds
    struct sigaction quick {}, saved {};
    quick.sa_handler = on_signal;
    ASSERT_EQ(sigaction(SIGUSR1, &quick, &saved), 0);
    const auto saved_pipe = std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::atomic<bool> done{false};
    const pthread_t runner = pthread_self();
    std::thread signaller([&] {
        while (!done) {
            pthread_kill(runner, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::thread writer([&] {
        for (std::size_t at = 0; at < text.size(); at += 4096) {
            if (write(in[1], text.data() + at, std::min<std::size_t>(4096, text.size() - at)) < 0)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        close(in[1]);
    });
    std::string listed;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
            if (n > 0)
                listed.append(buf, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    char* err_buf = nullptr;
    std::size_t err_len = 0;
    std::FILE* err = open_memstream(&err_buf, &err_len);
    tollern::run_options opt;
    opt.threads = 1;
    const int status = tollern::run(in[0], "input", opt, out[1], err);
    // Should the reading have stopped early, the writer is told so.
    close(in[0]);
    close(out[1]);
    done = true;
    signaller.join();
    writer.join();
    reader.join();
    sigaction(SIGUSR1, &saved, nullptr);
    std::signal(SIGPIPE, saved_pipe);
    std::fclose(err);
    const std::string warned(err_buf, err_len);
    std::free(err_buf);
    close(out[0]);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(warned == whole.err) << warned.substr(warned.size() - std::min<std::size_t>(warned.size(), 200));
    EXPECT_TRUE(listed == whole.out) << listed.size() << " bytes listed of " << whole.out.size();
}

TEST(TollernThreads, AListingOneByteTooLargeForItsRoomFails)
{
    const std::string text = mixed_file(3000, 8);
    const result whole = run_on(text, how{1, {1, 2}, 0, false, false});
    ASSERT_EQ(whole.status, 0);
    for (const unsigned threads : {1u, 3u}) {
        // A file size limit of all but the last byte: the last write ends
        // early, and the next one is refused.
        const std::string answer = testing_support::in_child([&]() -> std::string {
            const int in = memfd_create("group", 0);
            if (write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                return "cannot write the input";
            lseek(in, 0, SEEK_SET);
            const int out = memfd_create("listing", 0);
            std::signal(SIGXFSZ, SIG_IGN);
            const rlim_t room = whole.out.size() - 1;
            const struct rlimit limit = {room, room};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return "setrlimit failed";
            char* err_buf = nullptr;
            std::size_t err_len = 0;
            std::FILE* err = open_memstream(&err_buf, &err_len);
            tollern::run_options opt;
            opt.threads = threads;
            const int status = tollern::run(in, "input", opt, out, err);
            std::fclose(err);
            const std::string got(err_buf, err_len);
            if (status != 1)
                return "status " + std::to_string(status) + ", " + std::to_string(contents(out).size()) + " bytes listed";
            if (got != whole.err + "stdout: File too large\n")
                return "warnings ending " + got.substr(got.size() - std::min<std::size_t>(got.size(), 200));
            return "";
        });
        EXPECT_EQ(answer, "") << threads << " threads";
    }
}

}  // namespace
