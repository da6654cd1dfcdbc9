// SPDX-License-Identifier: ISC
// Group file reader: splits the input into lines of any length and turns
// each usable line into a group record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "mapped_array.h"

namespace tollern {

// Lowest and highest group id a line may carry: every signed and every
// unsigned 32-bit id is accepted as written.
inline constexpr std::int64_t gid_min = -2147483648LL;
inline constexpr std::int64_t gid_max = 4294967295LL;

// One group line. The views point into the reader's buffer and stay valid
// only until the next line is read. Empty member names are left out.
//
// A long member list comes a part at a time, so that its names never cost
// more memory than the line itself: gr_mem holds the first few thousand,
// and next_members() moves on to the next part.
struct group_record {
    std::string_view gr_name;
    std::string_view gr_passwd;
    std::int64_t gr_gid = 0;
    std::vector<std::string_view> gr_mem;
    std::string_view members_left;  // not yet split into gr_mem
};

// Members split into gr_mem at a time, about.
inline constexpr std::size_t members_per_part = 4096;

// Replaces gr_mem with the next part of the member list; false, with gr_mem
// empty, once the list is done.
bool next_members(group_record& rec);

// What a line turned out to be.
enum class line_kind { group, skipped, invalid };

// Parses one line (without its newline) into rec. Blank, comment ('#') and
// '+' lines are skipped; a line that is not a group entry is invalid.
line_kind parse_group_line(std::string_view line, group_record& rec);

// Reads a file descriptor it does not own in windows of whole lines. Each
// window is read into a buffer of the caller's, so that several can be in
// use at once.
class line_source {
public:
    // Reads go in blocks of block bytes (a buffer grows for longer lines).
    explicit line_source(int fd, std::size_t block = std::size_t{1} << 20);

    // Fills buf with the next lines: at least a block when the input has
    // that much, ending after a newline, or at the end of the input. Empty
    // once the input is done or a read failed: a line cut short by a read
    // error is never handed out.
    std::string_view next_window(mapped_array<char>& buf);

    // The block size, and a new one for the windows from the next on.
    std::size_t block() const { return block_; }
    void set_block(std::size_t block) { block_ = block; }

    // True once every byte of the input has been handed out.
    bool at_end() const { return (eof_ || read_errno_ != 0) && carry_.empty(); }

    // The errno of a failed read, 0 when the input ended normally.
    int read_error() const { return read_errno_; }

private:
    void fill(mapped_array<char>& buf);

    int fd_;
    std::size_t block_;
    mapped_array<char> carry_;  // read after the last window's last newline
    bool eof_ = false;
    int read_errno_ = 0;
};

// Walks the lines of a window, one group record at a time.
class slice_reader {
public:
    // Lines are numbered on from first_line.
    explicit slice_reader(std::string_view lines = {}, std::uint64_t first_line = 1)
        : rest_(lines), next_line_no_(first_line)
    {
    }

    // Moves to the next line that is a group entry or invalid; false at
    // the end of the slice. Blank, comment and '+' lines are passed over.
    bool next(line_kind& kind);

    // The record of the current line, when it is a group entry.
    const group_record& record() const { return rec_; }
    // The next part of the current record's member list; false when done.
    bool next_members() { return tollern::next_members(rec_); }
    // The number of the current line, and where it starts.
    std::uint64_t line_no() const { return next_line_no_ - 1; }
    const char* line_start() const { return line_start_; }
    // The number the next slice's first line takes.
    std::uint64_t next_line_no() const { return next_line_no_; }

private:
    std::string_view rest_;
    std::uint64_t next_line_no_;
    const char* line_start_ = nullptr;
    group_record rec_;
};

}  // namespace tollern
