// SPDX-License-Identifier: ISC
// The shares cover every item once, in contiguous runs in the shares' order,
// and a failure on any thread reaches the caller; when no thread can be
// started, the calling thread runs every share.
#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "process_state.h"
#include "shares.h"
#include "thread_policy.h"

namespace {

// Runs run_in_shares with callbacks that record which share and which items they were given, then
// checks the records once the call has returned. The cases cover uneven and empty splits, a
// callback that throws, and a process that may not start threads. The last test checks only the
// bounds of shares_for, the function that picks a number of shares.
TEST(Shares, EveryItemOnceInContiguousRunsForAnyCount)
{
    for (const std::size_t items : {0u, 1u, 5u, 1000u, 4099u})
        for (const std::size_t shares : {1u, 2u, 3u, 4u, 7u}) {
            // Plain ints do for counting across threads, since shares that do not overlap write to
            // different elements.
            std::vector<int> seen(items, 0);
            std::vector<ravenet::share> got(shares);
            ravenet::run_in_shares(items, shares, [&](const ravenet::share& s) {
                got[s.number] = s;
                for (std::size_t i = s.begin; i < s.end; ++i)
                    ++seen[i];
            });
            for (std::size_t i = 0; i < items; ++i)
                EXPECT_EQ(seen[i], 1) << items << " items, " << shares << " shares, item " << i;
            // These checks together prove a full split: it starts at 0, ends at items and has no
            // gap between neighbours. With 5 items in 7 shares, some shares must be empty, with
            // begin equal to end.
            EXPECT_EQ(got.front().begin, 0u);
            EXPECT_EQ(got.back().end, items);
            for (std::size_t n = 1; n < shares; ++n)
                EXPECT_EQ(got[n].begin, got[n - 1].end) << items << " items, share " << n;
        }
}

TEST(Shares, AFailureOnAnyShareIsThrownOnceAllAreDone)
{
    // The first and the last of the three shares fail in turn.
    for (const std::size_t failing : {0u, 2u}) {
        std::atomic<int> done{0};
        EXPECT_THROW(ravenet::run_in_shares(400, 3,
                                            [&](const ravenet::share& s) {
                                                // The throw comes before the count, so a failing
                                                // share never adds to done.
                                                if (s.number == failing)
                                                    throw std::runtime_error("share failed");
                                                ++done;
                                            }),
                     std::runtime_error);
        // The count is 2 only if both other shares have finished by the time the exception gets
        // here.
        EXPECT_EQ(done, 2) << "failing share " << failing;
    }
}

// The ban on threads is set in a child process, so it does not reach the other tests. Findings
// come back as text, and an empty string means that all went well.
TEST(Shares, WhenNoThreadStartsTheCallingThreadRunsEveryShare)
{
    const std::string answer = testing_support::in_child([&]() -> std::string {
        // If threads cannot be forbidden, the reason becomes the answer and fails the test, rather
        // than letting it pass without having tried anything.
        if (const std::string why = testing_support::forbid_threads(); !why.empty())
            return why;
        const std::size_t items = 4099, shares = 4;
        std::vector<int> seen(items, 0);
        std::vector<int> ran(shares, 0);
        const std::thread::id caller = std::this_thread::get_id();
        std::string wrong;
        ravenet::run_in_shares(items, shares, [&](const ravenet::share& s) {
            ++ran[s.number];
            if (std::this_thread::get_id() != caller)
                wrong += "share " + std::to_string(s.number) + " ran on another thread\n";
            for (std::size_t i = s.begin; i < s.end; ++i)
                ++seen[i];
        });
        for (std::size_t n = 0; n < shares; ++n)
            if (ran[n] != 1)
                wrong += "share " + std::to_string(n) + " ran " + std::to_string(ran[n]) + " times\n";
        for (std::size_t i = 0; i < items; ++i)
            if (seen[i] != 1) {
                wrong += "item " + std::to_string(i) + " seen " + std::to_string(seen[i]) + " times\n";
                // One wrong item is enough to report, as a lost share would otherwise give a line
                // for each of its items.
                break;
            }
        return wrong;
    });
    EXPECT_EQ(answer, "");
}

// No items still make one share. For a large count only the range 1 to 8 is fixed, not the exact
// number.
TEST(Shares, FewItemsMakeOneShareManyMakeNoMoreThanThePolicy)
{
    EXPECT_EQ(ravenet::shares_for(0), 1u);
    EXPECT_EQ(ravenet::shares_for(10), 1u);
    EXPECT_GE(ravenet::shares_for(2000000), 1u);
    EXPECT_LE(ravenet::shares_for(2000000), 8u);
}

}  // namespace
