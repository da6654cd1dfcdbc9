// Group file reader: splits the input into lines of any length and turns
// each usable line into a group record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "big_alloc.h"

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

// Reads group records from a file descriptor it does not own.
class group_reader {
public:
    // Invalid lines are reported on warn as they are met. Reads go in blocks
    // of block bytes (the buffer grows for longer lines).
    group_reader(int fd, std::FILE* warn, std::size_t block = std::size_t{1} << 20);

    // The next group record, or nullptr at the end of the input or on a
    // read error (see read_error()).
    const group_record* next_group();

    // The next part of the last record's member list; false when done.
    bool next_members() { return tollern::next_members(rec_); }

    // The errno of a failed read, 0 when the input ended normally.
    int read_error() const { return read_errno_; }

private:
    bool next_line(std::string_view& line);
    bool fill();

    int fd_;
    std::FILE* warn_;
    std::size_t block_;
    std::vector<char, big_alloc<char>> buf_;  // not zeroed
    std::size_t begin_ = 0;  // first unconsumed byte
    std::size_t end_ = 0;    // end of the bytes read so far
    std::size_t scanned_ = 0;  // bytes after begin_ known to hold no newline
    bool eof_ = false;
    int read_errno_ = 0;
    std::uint64_t line_no_ = 0;
    group_record rec_;
};

}  // namespace tollern
