// SPDX-License-Identifier: ISC
#include "shares.h"

#include <algorithm>

#include "thread_policy.h"

namespace ravenet {

std::size_t shares_for(std::size_t items)
{
    constexpr std::size_t least_items = 1024;
    // Under 1024 items the division gives 0, raised to 1; 5000 items allow at most 4.
    return std::max<std::size_t>(1, std::min<std::size_t>(thread_policy::default_threads(), items / least_items));
}

void run_in_shares(std::size_t items, std::size_t shares, const std::function<void(const share&)>& job)
{
    shares = std::max<std::size_t>(1, shares);
    thread_policy::run_jobs(static_cast<unsigned>(shares), [&](unsigned i) {
        // Each end is the next begin: 10 items in 3 shares give [0,3), [3,6), [6,10).
        // build_reverse_map reserves by this formula, so change both together.
        job({i, items * i / shares, items * (i + 1) / shares});
    });
}

}  // namespace ravenet
