// SPDX-License-Identifier: ISC
// How many threads a run of tollern or ravenet takes, and how they are
// run, stated once for both.
//
// One for each processor the process may run on (its CPU affinity, so that
// taskset and cgroup cpusets are obeyed), and no more than most_threads.
// Each program splits its work so that a thread that is descheduled holds
// up only its own part: on a machine busy with other work, its threads each
// get their turn like any other task's, and the run still ends sooner than
// on one thread. Past eight neither program gains enough to be worth taking
// more of a shared machine.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

namespace thread_policy {

inline constexpr unsigned most_threads = 8;

// The processors this process may run on; 1 when that cannot be known.
inline unsigned available_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return 1;
}

// The threads a run takes unless told otherwise.
inline unsigned default_threads() { return std::min(available_cores(), most_threads); }

// Runs job(i) for every i below n, on up to n threads, the calling thread
// among them, each taking the next job as it is free: jobs whose thread
// cannot start are left to the threads there are. Returns once all are
// done; an exception from a job is thrown again here, the first job's of
// those that threw.
template <typename Job>
void run_jobs(unsigned n, Job job)
{
    std::atomic<unsigned> next{0};
    std::vector<std::exception_ptr> failed(n);
    auto work = [&] {
        for (unsigned i; (i = next++) < n;) {
            try {
                job(i);
            } catch (...) {
                failed[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& t : threads)
        t.join();
    for (const std::exception_ptr& e : failed)
        if (e)
            std::rethrow_exception(e);
}

}  // namespace thread_policy
