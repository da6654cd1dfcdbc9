// SPDX-License-Identifier: ISC
// Work on a range of items cut into contiguous shares, each share on a thread
// of its own. A share's results are kept apart and read back in the order of
// the shares, so no output can depend on which thread ends first.
#pragma once

#include <cstddef>
#include <functional>

namespace ravenet {

struct share {
    std::size_t number;      // 0 for the first
    std::size_t begin, end;  // the items [begin, end)
};

// How many shares suit so many items: one for a few, more for many, no more
// than the thread policy's number (thread_policy.h).
std::size_t shares_for(std::size_t items);

// Runs job on each of shares contiguous parts of [0, items), on threads of
// their own, the calling thread among them, and returns when all are done.
// A share whose thread will not start is run on a thread there is. An
// exception thrown by a job is thrown again here once all are done.
void run_in_shares(std::size_t items, std::size_t shares, const std::function<void(const share&)>& job);

}  // namespace ravenet
