// SPDX-License-Identifier: ISC
// How many threads a run of tollern or ravenet takes, stated once for both.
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
#include <sched.h>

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

}  // namespace thread_policy
