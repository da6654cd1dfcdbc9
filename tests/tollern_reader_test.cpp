// SPDX-License-Identifier: ISC
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "group_reader.h"
#include "run_program.h"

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
    EXPECT_EQ(std::vector<std::string>(rec.gr_mem.begin(), rec.gr_mem.end()), c.members);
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

// Feeds content through a pipe-less file and collects what the reader yields.
struct read_all {
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> groups;
    std::string warnings;
    int error = 0;
};

read_all read_through(int fd)
{
    read_all r;
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* warn = open_memstream(&buf, &len);
    {
        tollern::group_reader reader(fd, warn);
        while (const group_record* rec = reader.next_group()) {
            r.groups.push_back({rec->gr_gid, {rec->gr_mem.begin(), rec->gr_mem.end()}});
            while (reader.next_members())
                r.groups.back().second.insert(r.groups.back().second.end(), rec->gr_mem.begin(), rec->gr_mem.end());
        }
        r.error = reader.read_error();
    }
    std::fclose(warn);
    r.warnings.assign(buf, len);
    std::free(buf);
    return r;
}

read_all read_content(const std::string& content)
{
    testing_support::temp_dir dir;
    const int fd = open(dir.write("group", content).c_str(), O_RDONLY);
    read_all r = read_through(fd);
    close(fd);
    return r;
}

TEST(GroupReader, WarnsOfInvalidLinesByNumberAndReadsOn)
{
    const read_all r = read_content("a:*:1:x\nbad\n\n# c\nb:*:2\n+\nc:*:3:y,z");
    ASSERT_EQ(r.groups.size(), 2u);
    EXPECT_EQ(r.groups[0].first, 1);
    EXPECT_EQ(r.groups[1].first, 3);
    EXPECT_EQ(r.groups[1].second, (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(r.warnings,
              "tollern: WARNING: line 2 is not a valid group entry, skipped.\n"
              "tollern: WARNING: line 5 is not a valid group entry, skipped.\n");
    EXPECT_EQ(r.error, 0);
}

TEST(GroupReader, ReadsLinesLongerThanItsBlocksWhole)
{
    // Three megabytes in one line: every member arrives, in order, none is
    // cut, whichever part of the list it comes in; empty names (every
    // seventh is doubled comma) are left out there too.
    std::string line = "big:*:100:";
    const int members = 300000;
    std::vector<std::string> expected;
    for (int i = 0; i < members; ++i) {
        expected.push_back("user" + std::to_string(i));
        line += expected.back() + (i % 7 == 0 ? ",," : ",");
    }
    const read_all r = read_content(line + "\nsmall:*:5:last\n");
    ASSERT_EQ(r.groups.size(), 2u);
    EXPECT_EQ(r.groups[0].second, expected);
    EXPECT_EQ(r.groups[1].second, std::vector<std::string>{"last"});
    EXPECT_EQ(r.warnings, "");
}

TEST(GroupReader, ReportsAReadErrorInsteadOfEndingQuietly)
{
    testing_support::temp_dir dir;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const read_all r = read_through(fd);
    close(fd);
    EXPECT_EQ(r.error, EISDIR);
    EXPECT_TRUE(r.groups.empty());
}

}  // namespace
