// SPDX-License-Identifier: ISC
#include "output.h"

#include <cerrno>
#include <unistd.h>

namespace tollern {

output::output(int fd, std::size_t capacity) : fd_(fd)
{
    buf_.reserve(capacity);
    buf_.set_size(capacity);
}

void output::write_all(const char* p, std::size_t n)
{
    while (n > 0 && errno_ == 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w >= 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        } else if (errno != EINTR) {
            errno_ = errno;
        }
    }
}

bool output::flush()
{
    write_all(buf_.data(), len_);
    len_ = 0;
    return errno_ == 0;
}

void output::put_slow(std::string_view s)
{
    flush();
    if (s.size() >= buf_.size()) {
        write_all(s.data(), s.size());
        return;
    }
    s.copy(buf_.data(), s.size());
    len_ = s.size();
}

}  // namespace tollern
