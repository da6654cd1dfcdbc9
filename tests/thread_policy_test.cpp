// SPDX-License-Identifier: ISC
// The jobs of thread_policy::run_jobs: each run once, failures held to the end.
#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "thread_policy.h"

namespace {

TEST(RunJobs, RunsEveryJobOnceAndRethrowsTheFirstFailureAfterAll)
{
    struct row {
        unsigned jobs;
        std::vector<unsigned> failing;
        std::string rethrown;  // "" for none
    };
    // "First" means the lowest job number, not the order listed or thrown: 31, 7 and 12 failing
    // must give "job 7".
    const row rows[] = {
        {1, {}, ""}, {3, {}, ""}, {40, {}, ""}, {1, {0}, "job 0"}, {40, {31, 7, 12}, "job 7"}, {5, {4}, "job 4"},
    };
    for (const row& r : rows) {
        // Atomic because jobs may run on several threads at once; sized here since atomics cannot
        // be moved by a later growth.
        std::vector<std::atomic<int>> runs(r.jobs);
        std::string caught;
        try {
            thread_policy::run_jobs(r.jobs, [&](unsigned i) {
                // Counted before the throw, so a failing job still shows one run.
                ++runs[i];
                for (const unsigned f : r.failing)
                    if (f == i)
                        throw std::runtime_error("job " + std::to_string(i));
            });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, r.rethrown) << r.jobs << " jobs";
        // Failures must not cut the rest short: with job 7 failing, jobs 8 to 39 still count 1.
        for (unsigned i = 0; i < r.jobs; ++i)
            EXPECT_EQ(runs[i].load(), 1) << "job " << i << " of " << r.jobs;
    }
}

}  // namespace
