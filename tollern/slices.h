// SPDX-License-Identifier: ISC
// A window of the input cut into slices, each split into member names filed
// by share, and the window's group ids numbered. The words, each meaning
// only this wherever tollern's build uses it:
// - share: the buckets one user table holds (share_of_bucket), one table
//   per thread of the build;
// - window: whole lines read at a time, about a window size of them (a
//   line longer than that makes its window longer);
// - slice: the lines of a window one thread splits at a time, one slice per
//   share. A slice ends after a line's newline, or after a comma among the
//   members of a line running on far past where the slice would end: that
//   line is cut, and the next slice begins with the rest of its members;
// - split: finding a slice's member names and filing them by share;
// - repeat: a membership named again, warned of and not added. On a long
//   line the split finds many itself (slice_repeats), the table the rest.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "group_ids.h"
#include "group_reader.h"
#include "mapped_array.h"
#include "user_table.h"
#include "warnings.h"

namespace tollern {

// What the split of a slice filed for one share.
struct share_names {
    mapped_array<user_table::filed_name> names;  // offsets in the slice's lines
    mapped_array<user_table::line_names> lines;    // where each line's names begin
};

struct slice {
    std::string_view lines;
    // Begins with the rest of the members of a line cut before it.
    bool continues = false;
    // The line cut at this slice's end, as the cut parsed it: its members
    // run on into the next slice, which then continues it.
    group_record cut_line;

    // What the split made of the lines. Each line that names members here,
    // and a cut line even where it names none here, gets a group_line, its
    // number written once numbered; gid_hashes holds each one's gid's hash.
    mapped_array<user_table::group_line> groups;
    mapped_array<std::uint32_t> gid_hashes;
    std::vector<share_names> by_share;  // one per share
    std::vector<std::pair<const char*, std::uint64_t>> invalid;  // where, and which line of the slice it is (from 1)
    std::uint64_t line_count = 0;  // lines begun in the slice
    std::size_t name_count = 0;    // names filed
    // Repeats the split found, never filed: each one's offset in lines, and
    // where each line's begin among them, with that line's index in groups.
    struct repeat_line {
        std::uint32_t first;
        std::uint32_t group;
    };
    mapped_array<std::uint32_t> repeat_at;
    mapped_array<repeat_line> repeat_lines;
};

struct window {
    mapped_array<char> buf;
    std::size_t window_size = 0;  // what buf and the slices' arrays were last sized for
    std::string_view lines;
    std::vector<slice> slices;  // one per share
};

// Cuts w.lines into w.slices.size() slices of about one size. A slice ends
// after the newline of the line its share of the bytes ends in, unless that
// line runs on for over half a slice more: then, if it is a group entry,
// after the first comma among its members from there on. One line of a
// megabyte would otherwise hold up a whole window's adding.
void cut(window& w);

// How names are filed: the share of each byte sum, clamped to
// [-bucket_count - 1, bucket_count + 1] and offset by bucket_count + 1.
using share_of_sum = std::span<const std::uint16_t>;

// Splits slice i of w into member names, filed by share; numbers nothing,
// so that slices split on several threads at once.
void split(window& w, std::size_t i, share_of_sum shares, const group_ids& gids);

// Numbers the group ids of w's lines in input order, once every slice is
// split: the rest of a cut line takes its line's number.
void number_groups(window& w, group_ids& gids);

// A slice's repeats as warnings, their text made as each is written, once
// its groups are numbered.
class slice_repeats final : public warning_source {
public:
    explicit slice_repeats(const slice& s) : s_(s) {}
    const char* next_place() const override;
    void write_next(std::FILE* err) override;

private:
    const slice& s_;
    std::size_t next_ = 0;  // in repeat_at
    std::size_t line_ = 0;  // in repeat_lines, that of next_
};

}  // namespace tollern
