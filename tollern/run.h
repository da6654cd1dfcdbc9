// SPDX-License-Identifier: ISC
// One run of tollern over an open input.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

#include "siphash.h"

namespace tollern {

struct run_options {
    bool verbose = false;
    unsigned threads = 1;         // at most; a small input takes one
    std::optional<sip_key> key;   // the tables' hash key; drawn afresh when none
    std::size_t window_size = 0;  // bytes read at a time; 0: fit to the input
};

// The threads a run takes: setting (TOLLERN_THREADS, or nullptr) when it is
// a plain decimal number from 1 to the processors this process may run on,
// else the thread policy's number (thread_policy.h).
unsigned thread_count(const char* setting);

// Lists the members of the group file on in_fd on out_fd; the warnings, the
// errors (input_name before a read error's) and, if verbose, the report go
// to err. Returns the exit status.
int run(int in_fd, std::string_view input_name, const run_options& opt, int out_fd, std::FILE* err);

}  // namespace tollern
