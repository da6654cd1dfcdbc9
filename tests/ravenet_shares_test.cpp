// SPDX-License-Identifier: ISC
// The shares cover every item once, in contiguous runs in the shares' order,
// and a failure on any thread reaches the caller.
#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

#include "shares.h"
#include "thread_policy.h"

namespace {

TEST(Shares, EveryItemOnceInContiguousRunsForAnyCount)
{
    for (const std::size_t items : {0u, 1u, 5u, 1000u, 4099u})
        for (const std::size_t shares : {1u, 2u, 3u, 4u, 7u}) {
            std::vector<int> seen(items, 0);
            std::vector<ravenet::share> got(shares);
            ravenet::run_in_shares(items, shares, [&](const ravenet::share& s) {
                got[s.number] = s;
                for (std::size_t i = s.begin; i < s.end; ++i)
                    ++seen[i];
            });
            for (std::size_t i = 0; i < items; ++i)
                EXPECT_EQ(seen[i], 1) << items << " items, " << shares << " shares, item " << i;
            EXPECT_EQ(got.front().begin, 0u);
            EXPECT_EQ(got.back().end, items);
            for (std::size_t n = 1; n < shares; ++n)
                EXPECT_EQ(got[n].begin, got[n - 1].end) << items << " items, share " << n;
        }
}

TEST(Shares, AFailureOnAnyShareIsThrownOnceAllAreDone)
{
    for (const std::size_t failing : {0u, 2u}) {
        std::atomic<int> done{0};
        EXPECT_THROW(ravenet::run_in_shares(400, 3,
                                            [&](const ravenet::share& s) {
                                                if (s.number == failing)
                                                    throw std::runtime_error("share failed");
                                                ++done;
                                            }),
                     std::runtime_error);
        EXPECT_EQ(done, 2) << "failing share " << failing;
    }
}

TEST(Shares, FewItemsMakeOneShareManyMakeNoMoreThanThePolicy)
{
    EXPECT_EQ(ravenet::shares_for(0), 1u);
    EXPECT_EQ(ravenet::shares_for(10), 1u);
    EXPECT_GE(ravenet::shares_for(2000000), 1u);
    EXPECT_LE(ravenet::shares_for(2000000), thread_policy::most_threads);
}

}  // namespace
