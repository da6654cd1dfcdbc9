// SPDX-License-Identifier: ISC
// One run of tollern over an open input.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "siphash.h"

namespace tollern {

struct run_options {
    bool verbose = false;
    unsigned threads = 1;        // at most; a small input takes one
    std::optional<sip_key> key;  // the tables' hash key; drawn afresh when none
    std::size_t window = 0;      // bytes read at a time; 0: fit to the input
};

// The threads a run takes: setting (the value of TOLLERN_THREADS, or
// nullptr) when it is a plain decimal number from 1 to the processors this
// process may run on; anything else is ignored for the thread policy's
// number (thread_policy.h).
unsigned thread_count(const char* setting);

// On a large regular file read on several threads, starts the program
// again, argv as given, with glibc's heap in huge pages, unless that is set
// already; returns only when it does not, and the run goes on as it is.
// Must come before anything is read or written.
void restart_with_huge_page_heap(int in_fd, unsigned threads, char** argv);

// GLIBC_TUNABLES with the heap in huge pages added to old (its value, or
// nullptr); nothing when old already says how the heap takes its pages.
std::optional<std::string> tunables_with_huge_page_heap(const char* old);

// Reads the group file on in_fd, lists every member on out_fd and, when
// verbose, reports the table's use on err. Warnings and errors go to err;
// input_name prefixes a read error. Returns the exit status.
int run(int in_fd, std::string_view input_name, const run_options& opt, int out_fd, std::FILE* err);

}  // namespace tollern
