// Buffered writer on a file descriptor that remembers its first error, so a
// listing on a full disk is reported instead of lost.
#pragma once

#include <string_view>
#include <vector>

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
        s.copy(buf_.data() + len_, s.size());
        len_ += s.size();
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
    std::vector<char> buf_;
    std::size_t len_ = 0;
    int errno_ = 0;
};

}  // namespace tollern
