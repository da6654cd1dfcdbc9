// SPDX-License-Identifier: ISC
// Group file reader: splits the input into lines of any length and turns
// each usable line into a group record.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "mapped_array.h"

namespace tollern {

// Every signed and every unsigned 32-bit group id is accepted as written.
inline constexpr std::int64_t gid_min = -2147483648LL;
inline constexpr std::int64_t gid_max = 4294967295LL;

// One group line, its views into the reader's buffer until the next line.
struct group_record {
    std::string_view gr_name;
    std::string_view gr_passwd;
    std::int64_t gr_gid = 0;
    std::string_view gr_mem;  // the member list as written: see for_each_member
};

// Calls f with each non-empty name of a member list, in order, and its byte
// sum as signed chars. Commas are found eight bytes at a time; a sum is the
// difference of running totals of each byte plus 128 (xor 0x80) at its ends.
template <typename F>
void for_each_member(std::string_view members, F f)
{
    constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
    constexpr std::uint64_t commas = 0x2c2c2c2c2c2c2c2cULL;
    auto total = [](std::uint64_t v) {
        v = (v & 0x00ff00ff00ff00ffULL) + ((v >> 8) & 0x00ff00ff00ff00ffULL);
        return static_cast<std::int64_t>((v * 0x0001000100010001ULL) >> 48);
    };
    const char* const end = members.data() + members.size();
    const char* name = members.data();
    std::int64_t at_name = 0;  // the total before name
    auto end_name = [&](const char* comma, std::int64_t at_comma) {
        const auto size = static_cast<std::size_t>(comma - name);
        if (size != 0)
            f(std::string_view(name, size), at_comma - at_name - 128 * static_cast<std::int64_t>(size));
        name = comma + 1;
        at_name = at_comma + (',' ^ 0x80);
    };
    const char* p = name;
    std::int64_t before = 0;  // the total before p
    // The byte order decides which bit stands for the first byte.
    for (; std::endian::native == std::endian::little && end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t x = w ^ commas;  // a zero byte where a comma was
        const std::uint64_t plus = w ^ 0x8080808080808080ULL;
        for (std::uint64_t found = ~(((x & low7) + low7) | x | low7); found != 0; found &= found - 1) {
            const int k = std::countr_zero(found) / 8;
            end_name(p + k, before + total(plus & ((std::uint64_t{1} << (8 * k)) - 1)));
        }
        before += total(plus);
    }
    for (; p != end; ++p) {
        if (*p == ',')
            end_name(p, before);
        before += static_cast<unsigned char>(*p) ^ 0x80;
    }
    end_name(end, before);
}

// What a line turned out to be.
enum class line_kind { group, skipped, invalid };

// Parses one line (without its newline) into rec. Blank, comment ('#') and
// '+' lines are skipped; a line that is not a group entry is invalid.
line_kind parse_group_line(std::string_view line, group_record& rec);

// Reads a file descriptor it does not own in windows of whole lines, each
// into a buffer of the caller's, so that several can be in use at once.
class line_source {
public:
    // Reads windows of window_size bytes (a buffer grows for longer lines).
    explicit line_source(int fd, std::size_t window_size = std::size_t{1} << 20);

    // Fills buf with the next lines: the window size at least, if there is
    // that much, ending after a newline or at the input's end. Empty once the
    // input is done or a read failed: a line interrupted by an error is
    // never given.
    std::string_view next_window(mapped_array<char>& buf);

    // The window size, and a new one for the windows from the next on.
    std::size_t window_size() const { return window_size_; }
    void set_window_size(std::size_t window_size) { window_size_ = window_size; }

    // True once every byte of the input has been handed out.
    bool at_end() const { return (eof_ || read_errno_ != 0) && carry_.empty(); }

    // The errno of a failed read, 0 when the input ended normally.
    int read_error() const { return read_errno_; }

private:
    void fill(mapped_array<char>& buf);

    int fd_;
    std::size_t window_size_;
    mapped_array<char> carry_;  // read after the last window's last newline
    bool eof_ = false;
    int read_errno_ = 0;
};

}  // namespace tollern
