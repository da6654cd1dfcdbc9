// SPDX-License-Identifier: ISC
// Writer on a file descriptor that remembers its first error, so a listing
// on a full disk is reported instead of lost.
#pragma once

#include <string_view>

namespace tollern {

class output {
public:
    explicit output(int fd) : fd_(fd) {}

    // Writes s whole. The listing comes in ranges of some 64 KB, already
    // rendered: a buffer here would only copy them once more.
    void put(std::string_view s);

    // The errno of the first failed write, after which nothing is written.
    int error() const { return errno_; }

private:
    int fd_;
    int errno_ = 0;
};

}  // namespace tollern
