// SPDX-License-Identifier: ISC
// Buffered writer on a file descriptor that remembers its first error, so a
// listing on a full disk is reported instead of lost.
#pragma once

#include <cstring>
#include <string_view>

#include "mapped_array.h"

namespace tollern {

class output {
public:
    explicit output(int fd, std::size_t capacity = std::size_t{1} << 20);
    output(const output&) = delete;
    output& operator=(const output&) = delete;

    void put(std::string_view s)
    {
        if (s.size() > buf_.size() - len_) {
            put_slow(s);
            return;
        }
        char* dst = buf_.data() + len_;
        // Listing pieces are names and ids of a few bytes: copy them inline,
        // in two overlapping moves, rather than call memcpy for each.
        if (s.size() >= 8 && s.size() <= 16) {
            std::memcpy(dst, s.data(), 8);
            std::memcpy(dst + s.size() - 8, s.data() + s.size() - 8, 8);
        } else if (s.size() >= 4 && s.size() < 8) {
            std::memcpy(dst, s.data(), 4);
            std::memcpy(dst + s.size() - 4, s.data() + s.size() - 4, 4);
        } else if (s.size() < 4) {
            for (std::size_t i = 0; i < s.size(); ++i)
                dst[i] = s[i];
        } else {
            std::memcpy(dst, s.data(), s.size());
        }
        len_ += s.size();
    }
    // n blanks, n < 16.
    void pad(std::size_t n)
    {
        if (16 > buf_.size() - len_)
            flush();
        std::memset(buf_.data() + len_, ' ', 16);  // a constant size: no call
        len_ += n;
    }
    void put(char c)
    {
        if (len_ == buf_.size())
            flush();
        buf_[len_++] = c;
    }

    // Writes out what is buffered; false once any write has failed.
    bool flush();
    // The errno of the first failed write, 0 when none failed.
    int error() const { return errno_; }

private:
    void put_slow(std::string_view s);
    void write_all(const char* p, std::size_t n);

    int fd_;
    mapped_array<char> buf_;  // its size is its room, written before read
    std::size_t len_ = 0;
    int errno_ = 0;
};

}  // namespace tollern
