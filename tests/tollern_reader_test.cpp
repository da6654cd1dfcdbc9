// SPDX-License-Identifier: ISC
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "group_reader.h"
#include "mapped_array.h"
#include "run.h"
#include "run_program.h"
#include "user_table.h"

using namespace std::string_literals;
using tollern::group_record;
using tollern::line_kind;

namespace {

struct parse_case {
    std::string line;
    line_kind kind;
    std::int64_t gid = 0;
    std::vector<std::string> members = {};
};

void PrintTo(const parse_case& c, std::ostream* os)
{
    *os << ::testing::PrintToString(c.line);
}

class ParseGroupLine : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseGroupLine, YieldsRecordOrVerdict)
{
    const parse_case& c = GetParam();
    group_record rec;
    ASSERT_EQ(tollern::parse_group_line(c.line, rec), c.kind);
    if (c.kind != line_kind::group)
        return;
    EXPECT_EQ(rec.gr_gid, c.gid);
    std::vector<std::string> members;
    tollern::for_each_member(rec.gr_mem, [&](std::string_view name, std::int64_t sum) {
        members.emplace_back(name);
        EXPECT_EQ(sum, tollern::byte_sum(name)) << ::testing::PrintToString(std::string(name));
    });
    EXPECT_EQ(members, c.members);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseGroupLine,
    ::testing::Values(
        parse_case{"staff:*:20:alice,bob", line_kind::group, 20, {"alice", "bob"}},
        parse_case{"wheel:*:0:", line_kind::group, 0, {}},
        parse_case{"  \tstaff:*:20:alice", line_kind::group, 20, {"alice"}},
        parse_case{"s t:*:7: alice ,bob", line_kind::group, 7, {" alice ", "bob"}},
        parse_case{"::1:a", line_kind::group, 1, {"a"}},
        parse_case{"g:*:1:a:b", line_kind::group, 1, {"a:b"}},
        parse_case{"g:*:1:a\r", line_kind::group, 1, {"a\r"}},
        // empty member names are passed over, the rest still count
        parse_case{"g:*:1:alice,,bob,", line_kind::group, 1, {"alice", "bob"}},
        parse_case{"g:*:1:,", line_kind::group, 1, {}},
        // names across the eight-byte words the commas are found in, bytes
        // of either sign
        parse_case{"g:*:1:abcdefghijk,\xe9l\xe8ve,,x,\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7,0123456,q", line_kind::group, 1,
                   {"abcdefghijk", "\xe9l\xe8ve", "x", "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7", "0123456", "q"}},
        // ids: blanks, a sign and leading zeros as strtol reads them, exact range
        parse_case{"g:*:-5:a", line_kind::group, -5, {"a"}},
        parse_case{"g:*:+20:a", line_kind::group, 20, {"a"}},
        parse_case{"g:*:020:a", line_kind::group, 20, {"a"}},
        parse_case{"g:*: \t\v\f\r20:a", line_kind::group, 20, {"a"}},
        parse_case{"g:*:-0:a", line_kind::group, 0, {"a"}},
        parse_case{"g:*:4294967295:a", line_kind::group, 4294967295LL, {"a"}},
        parse_case{"g:*:00000000000000004294967294:a", line_kind::group, 4294967294LL, {"a"}},
        parse_case{"g:*:-2147483648:a", line_kind::group, -2147483648LL, {"a"}},
        parse_case{"g:*:4294967296:a", line_kind::invalid},
        parse_case{"g:*:-2147483649:a", line_kind::invalid},
        parse_case{"g:*:99999999999999999999999999:a", line_kind::invalid},
        // lines that are not group entries
        parse_case{"staff:*::alice", line_kind::invalid},
        parse_case{"staff:*:20", line_kind::invalid},
        parse_case{"staff:*:20 :a", line_kind::invalid},
        parse_case{"staff:*:2x:alice", line_kind::invalid},
        parse_case{"staff:*:-:a", line_kind::invalid},
        parse_case{"staff:*: :a", line_kind::invalid},
        parse_case{"staff", line_kind::invalid},
        parse_case{"staff:*", line_kind::invalid},
        parse_case{"g\0:*:1:a"s, line_kind::invalid},
        parse_case{"g:*:1:a\0"s, line_kind::invalid},
        parse_case{"#\0"s, line_kind::invalid},
        // silently skipped
        parse_case{"", line_kind::skipped},
        parse_case{" \t\r\v\f", line_kind::skipped},
        parse_case{"# staff:*:20:alice", line_kind::skipped},
        parse_case{"  #x", line_kind::skipped},
        parse_case{"+nis", line_kind::skipped},
        parse_case{"\t+:*:1:a", line_kind::skipped}));

// Reads a file descriptor through the program's reader, windows of
// window_size bytes split into lines, and collects the groups they hold.
struct read_all {
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> groups;
    int error = 0;
};

read_all read_through(int fd, std::size_t window_size)
{
    read_all r;
    tollern::line_source source(fd, window_size);
    tollern::mapped_array<char> buf;
    for (std::string_view window; !(window = source.next_window(buf)).empty();) {
        while (!window.empty()) {
            const std::string_view line = window.substr(0, window.find('\n'));
            window.remove_prefix(std::min(line.size() + 1, window.size()));
            group_record rec;
            if (tollern::parse_group_line(line, rec) != line_kind::group)
                continue;
            r.groups.push_back({rec.gr_gid, {}});
            tollern::for_each_member(rec.gr_mem,
                                     [&](std::string_view name, std::int64_t) { r.groups.back().second.emplace_back(name); });
        }
    }
    r.error = source.read_error();
    return r;
}

struct outcome {
    int status;
    std::string out, err;
};

// Runs tollern over what in_fd gives, on so many threads.
outcome run_on(int in_fd, unsigned threads)
{
    const int out = memfd_create("listing", 0);
    char* err_buf = nullptr;
    std::size_t err_len = 0;
    std::FILE* err = open_memstream(&err_buf, &err_len);
    tollern::run_options opt;
    opt.threads = threads;
    outcome o;
    o.status = tollern::run(in_fd, "input", opt, out, err);
    std::fclose(err);
    o.err.assign(err_buf, err_len);
    std::free(err_buf);
    lseek(out, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;)
        o.out.append(buf, static_cast<std::size_t>(n));
    close(out);
    return o;
}

TEST(GroupReader, WarnsOfInvalidLinesByNumberAndReadsOn)
{
    testing_support::temp_dir dir;
    const int fd = open(dir.write("group", "a:*:1:x\nbad\n\n# c\nb:*:2\n+\nc:*:3:y,z").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const outcome r = run_on(fd, 1);
    close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "z              3\nx              1\ny              3\n");  // buckets 35, 49, 102
    EXPECT_EQ(r.err,
              "tollern: WARNING: line 2 is not a valid group entry, skipped.\n"
              "tollern: WARNING: line 5 is not a valid group entry, skipped.\n");
}

TEST(GroupReader, ReadsLinesLongerThanItsWindowSizeWhole)
{
    // Three megabytes in one line, read a few kilobytes at a time: every
    // member arrives, in order, none is broken, whichever part of the list it
    // comes in; empty names (every seventh is doubled comma) are left out
    // there too.
    std::string line = "big:*:100:";
    const int members = 300000;
    std::vector<std::string> expected;
    for (int i = 0; i < members; ++i) {
        expected.push_back("user" + std::to_string(i));
        line += expected.back() + (i % 7 == 0 ? ",," : ",");
    }
    testing_support::temp_dir dir;
    const int fd = open(dir.write("group", line + "\nsmall:*:5:last\n").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const read_all r = read_through(fd, 4096);
    close(fd);
    ASSERT_EQ(r.groups.size(), 2u);
    EXPECT_EQ(r.groups[0].second, expected);
    EXPECT_EQ(r.groups[1].second, std::vector<std::string>{"last"});
    EXPECT_EQ(r.error, 0);
}

TEST(GroupReader, ReportsAReadErrorInsteadOfEndingQuietly)
{
    testing_support::temp_dir dir;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const read_all r = read_through(fd, 1 << 20);
    close(fd);
    EXPECT_EQ(r.error, EISDIR);
    EXPECT_TRUE(r.groups.empty());
}

TEST(GroupReader, ALineInterruptedByAReadErrorIsNeverRead)
{
    // Whole lines first, then a line without its end, then the read fails
    // (a pipe that would block): the interrupted line yields no group and no
    // warning, though read whole it would warn of a repeat; the run ends
    // with the error alone, on one thread or several.
    for (const unsigned threads : {1u, 3u}) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        const std::string text = "h:x:2:b\ng:x:1:a,a";
        ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        const outcome r = run_on(fds[0], threads);
        close(fds[0]);
        close(fds[1]);
        EXPECT_EQ(r.status, 1) << threads;
        EXPECT_EQ(r.err, "input: " + std::string(std::strerror(EAGAIN)) + "\n") << threads;
        EXPECT_EQ(r.out, "") << threads;
    }
    // The reader alone hands out the whole line and then nothing more.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    const std::string text = "h:x:2:b\ng:x:1:a,a";
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const read_all r = read_through(fds[0], 4);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(r.error, EAGAIN);
    ASSERT_EQ(r.groups.size(), 1u);
    EXPECT_EQ(r.groups[0].first, 2);
}

// The buffers and tables grow from the heap through small pages into huge
// ones, and shrink as they are read back: nothing may be lost on the way.
TEST(MappedArray, KeepsItsElementsThroughEveryGrowthAndTruncation)
{
    constexpr std::uint32_t n = 3u << 20;  // 12 MiB of them
    tollern::mapped_array<std::uint32_t> grown, reserved;
    reserved.reserve(n / 4);
    for (std::uint32_t i = 0; i < n; ++i) {
        grown.push_back(i * 2654435761u);
        reserved.push_back(i);
    }
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_TRUE(grown[i] == i * 2654435761u && reserved[i] == i) << i;
    for (std::size_t keep : {std::size_t{n} - 1, std::size_t{3} << 19, std::size_t{70000}, std::size_t{1000}}) {
        grown.truncate(keep);
        ASSERT_EQ(grown.size(), keep);
        EXPECT_EQ(grown[keep - 1], static_cast<std::uint32_t>(keep - 1) * 2654435761u) << keep;
        EXPECT_EQ(grown[0], 0u);
    }
    // Grown to an odd size past a huge page, then on: the odd tail is copied.
    std::string bytes(5 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 4096);
    tollern::mapped_array<char> text;
    text.append(bytes.data(), (2 << 20) + 12345);
    text.append(bytes.data() + text.size(), bytes.size() - text.size());
    ASSERT_TRUE(std::string_view(text.data(), text.size()) == bytes);
    for (std::size_t size : {std::size_t{100}, std::size_t{300000}, std::size_t{600000}}) {
        const tollern::mapped_array<std::uint32_t> zeros(size);
        for (std::size_t i = 0; i < size; ++i)
            ASSERT_EQ(zeros[i], 0u) << i << " of " << size;
    }
}

}  // namespace
