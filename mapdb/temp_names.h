// SPDX-License-Identifier: ISC
// The names of a map writer's temporaries, and the sweep of those that a
// run which is gone left behind. Used by the writer alone.
//
// A temporary is named after the output's base name and the run:
//   .BASE.new-PID-XXXXXX.dir and .pag
// (XXXXXX random). BASE is cut to its first bytes when the whole name would
// not fit in a file name whatever the pid, so that any output name that
// fits works; two outputs cut to the same BASE only share the sweep, which
// never removes what a live run holds.
#pragma once

#include <string>
#include <sys/types.h>

namespace mapdb {

// The output's base name as temporaries carry it.
std::string temp_base(const std::string& base);

// A new temporary map path for the output base in folder, for this run,
// without .dir or .pag.
std::string new_temp_path(const std::string& folder, const std::string& base);

// Removes from folder the temporaries of base whose run is gone: its pid is
// no longer alive, and nobody holds the lock on its .dir. A run in progress
// keeps both, so it never loses its files to another.
void remove_stale(const std::string& folder, const std::string& base);

}  // namespace mapdb
