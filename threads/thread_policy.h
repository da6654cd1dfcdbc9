// SPDX-License-Identifier: ISC
// How many threads tollern and ravenet take, and how, stated once for both.
// One per processor the process may run on (its affinity, so taskset and
// cpusets are obeyed), at most most_threads. Each program splits its work so
// that a descheduled thread holds up only its own work, so a busy machine
// still ends the run sooner than one thread would. Past eight neither gains
// enough to be worth taking more of a shared machine.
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

// Runs job(i) for every i below n on up to n threads, the caller's among
// them, each taking the next job when free, so jobs whose thread cannot
// start still run. Once all are done, rethrows the first failed job's error.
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
    // Room first: a vector that grew, failing, with threads started in it
    // would end the process.
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (unsigned i = 1; i < n; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::exception&) {  // no thread, or no memory for one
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
