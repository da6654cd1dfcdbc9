// SPDX-License-Identifier: ISC
#include "output.h"

#include <cerrno>
#include <unistd.h>

namespace tollern {

// Calls write again for the rest, since one call may take only part.
void output::put(std::string_view s)
{
    const char* p = s.data();
    std::size_t n = s.size();
    while (n > 0 && errno_ == 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w >= 0) {
            p += w;
            // EINTR leaves errno_ at 0, so the loop retries the same bytes.
            n -= static_cast<std::size_t>(w);
        } else if (errno != EINTR) {
            errno_ = errno;
        }
    }
}

}  // namespace tollern
