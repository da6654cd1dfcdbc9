// SPDX-License-Identifier: ISC
#include "group_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unistd.h>

namespace tollern {

namespace {

// The C locale's isspace set, without a locale lookup per byte.
constexpr bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a group id as strtol would (blanks, a sign, digits), a ':' right
// after it; an id out of range is refused, not clamped. rest is what follows.
bool parse_gid(std::string_view field, std::int64_t& gid, std::string_view& rest)
{
    std::size_t i = 0;
    while (i < field.size() && is_space(field[i]))
        ++i;
    const bool negative = i < field.size() && field[i] == '-';
    if (i < field.size() && (field[i] == '+' || field[i] == '-'))
        ++i;
    std::uint64_t value = 0;
    const char* const end = field.data() + field.size();
    const auto [after, error] = std::from_chars(field.data() + i, end, value);
    const auto most = static_cast<std::uint64_t>(negative ? -gid_min : gid_max);
    if (error != std::errc() || after == end || *after != ':' || value > most)
        return false;
    gid = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    rest = field.substr(static_cast<std::size_t>(after - field.data()) + 1);
    return true;
}

}  // namespace

line_kind parse_group_line(std::string_view line, group_record& rec)
{
    if (std::memchr(line.data(), '\0', line.size()) != nullptr)
        return line_kind::invalid;
    std::size_t start = 0;
    while (start < line.size() && is_space(line[start]))
        ++start;
    if (start == line.size() || line[start] == '#' || line[start] == '+')
        return line_kind::skipped;
    line.remove_prefix(start);

    const std::size_t name_end = line.find(':');
    if (name_end == std::string_view::npos)
        return line_kind::invalid;
    std::string_view after_name = line.substr(name_end + 1);
    const std::size_t passwd_end = after_name.find(':');
    if (passwd_end == std::string_view::npos)
        return line_kind::invalid;
    if (!parse_gid(after_name.substr(passwd_end + 1), rec.gr_gid, rec.gr_mem))
        return line_kind::invalid;

    rec.gr_name = line.substr(0, name_end);
    rec.gr_passwd = after_name.substr(0, passwd_end);
    return line_kind::group;
}

line_source::line_source(int fd, std::size_t window_size) : fd_(fd), window_size_(window_size) {}

// Reads once into the room after buf's bytes, making a window's room first.
void line_source::fill(mapped_array<char>& buf)
{
    if (buf.capacity() - buf.size() < window_size_ / 16 + 1)
        // A line longer than the buffer: grown by a quarter, so that a huge
        // line never takes twice its size.
        buf.reserve(buf.size() + std::max(window_size_, buf.size() / 4));
    // A buffer kept from larger windows is filled only to the window size.
    std::size_t room = buf.capacity() - buf.size();
    if (buf.size() < window_size_)
        room = std::min(room, window_size_ - buf.size());
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data() + buf.size(), room);
        if (n > 0) {
            buf.set_size(buf.size() + static_cast<std::size_t>(n));
            return;
        }
        if (n == 0) {
            eof_ = true;
            return;
        }
        if (errno != EINTR) {
            read_errno_ = errno;
            return;
        }
    }
}

std::string_view line_source::next_window(mapped_array<char>& buf)
{
    buf.clear();
    buf.reserve(window_size_);
    buf.append(carry_.data(), carry_.size());
    std::size_t scanned = carry_.size();  // the carried bytes hold no newline
    carry_.clear();
    for (;;) {
        while (buf.size() < window_size_ && !eof_ && read_errno_ == 0)
            fill(buf);
        const void* nl = ::memrchr(buf.data() + scanned, '\n', buf.size() - scanned);
        if (nl != nullptr) {
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
            carry_.append(buf.data() + end, buf.size() - end);
            return {buf.data(), end};
        }
        scanned = buf.size();
        if (!eof_ && read_errno_ == 0) {
            fill(buf);  // no whole line yet: read on, into a larger buffer
            continue;
        }
        if (read_errno_ != 0 || buf.empty())
            return {};
        return {buf.data(), buf.size()};  // no final newline
    }
}

}  // namespace tollern
