// SPDX-License-Identifier: ISC
// Where a window is cut into slices.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "slices.h"

namespace {

// One row of the table: a window's text and what cutting it must give. The two expected vectors
// run in step, one entry per slice.
struct cut_case {
    const char* what;
    std::string lines;
    // Their number is also an input: the test asks for as many slices as are listed here, so
    // slices expected to stay empty must be written out as "".
    std::vector<std::string> slices;
    // True where a slice starts inside a line begun in an earlier slice.
    std::vector<bool> continues;
};

TEST(Cut, EndsSlicesAtLineEndsOrInsideTheMembersOfLongLines)
{
    // Each slice's share of the bytes ends at size / slices * (i + 1); a line
    // running on past that for over half a share is cut after the first
    // comma from there on.
    const std::string members = "aa,bb,cc,dd,ee,ff,gg,hh,ii,jj,kk,ll";
    // 35 bytes, so "g:*:1:" + members + "\n" makes 42. Cut in two, the first share ends at 21 and
    // the line runs on past that for more than half a share; the first comma from there is at
    // offset 23, which gives a first slice of 24 bytes, ending in "ff,".
    const cut_case cases[] = {
        {"short lines, each slice's share ending inside one", "g:*:1:a\ng:*:2:b\ng:*:3:c\ng:*:4:d\n",
         {"g:*:1:a\ng:*:2:b\n", "g:*:3:c\ng:*:4:d\n"}, {false, false}},
        {"a line ending exactly on a boundary", "g:*:1:aaaa\ng:*:2:bbbb\n", {"g:*:1:aaaa\n", "g:*:2:bbbb\n"},
         {false, false}},
        {"a long line, cut after a comma among its members", "g:*:1:" + members + "\n",
         {"g:*:1:aa,bb,cc,dd,ee,ff,", "gg,hh,ii,jj,kk,ll\n"}, {false, true}},
        {"a slice holding only the rest of a line", "g:*:1:" + members + "," + members + "\n",
         {"g:*:1:aa,bb,cc,dd,ee,ff,gg,", "hh,ii,jj,kk,ll,aa,bb,cc,dd,", "ee,ff,gg,hh,ii,jj,kk,ll\n"}, {false, true, true}},
        {"slices left empty by a short window", "g:*:1:a\n", {"g:*:1:a\n", "", "", ""}, {false, false, false, false}},
        {"a long line that is no group entry stays whole", "g:*:x:" + members + "\nh:*:2:b\n",
         {"g:*:x:" + members + "\n", "h:*:2:b\n"}, {false, false}},
        {"a long line whose share ends before its members stays whole", std::string(40, 'n') + ":*:1:a,b\nh:*:2:c\n",
         {std::string(40, 'n') + ":*:1:a,b\n", "h:*:2:c\n"}, {false, false}},
        {"a long line with no comma after the share's end stays whole", "g:*:1:a," + std::string(40, 'z') + "\nh:*:2:c\n",
         {"g:*:1:a," + std::string(40, 'z') + "\n", "h:*:2:c\n"}, {false, false}},
        {"a line running on exactly half a share past stays whole",
         "g:*:1:aa,bb,cc,dd,ee,ff,gg,hhh\n" + std::string("h:*:2:b\n") + "h:*:2:b\nh:*:2:b\nh:*:2:b\nh:*:2:b\ni:*:3:cc\n",
         {"g:*:1:aa,bb,cc,dd,ee,ff,gg,hhh\n", "h:*:2:b\nh:*:2:b\n", "h:*:2:b\nh:*:2:b\n", "h:*:2:b\ni:*:3:cc\n"},
         {false, false, false, false}},
        {"a line without a final newline", "g:*:1:a\ng:*:2:b", {"g:*:1:a\n", "g:*:2:b"}, {false, false}},
    };
    for (const cut_case& c : cases) {
        tollern::window w;
        w.lines = c.lines;
        // Must come before the cut, which takes the number of shares from the slices already
        // there.
        w.slices.resize(c.slices.size());
        tollern::cut(w);
        std::vector<std::string> got;
        std::vector<bool> continues;
        // Gathered into plain vectors, so that one comparison covers both the number of slices and
        // their contents.
        for (const tollern::slice& s : w.slices) {
            got.emplace_back(s.lines);
            continues.push_back(s.continues);
        }
        EXPECT_EQ(got, c.slices) << c.what;
        EXPECT_EQ(continues, c.continues) << c.what;
    }
}

}  // namespace
