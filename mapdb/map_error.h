// SPDX-License-Identifier: ISC
// Why a map call failed, in words, for the messages that name a map.
#pragma once

#include <string>

namespace mapdb {

// The reason for the failure of the map call just made: the system's when
// the failure came from a system call (saved_errno, taken right after the
// call), else gdbm's own; "" when neither has one.
std::string map_failure_reason(int saved_errno);

// What a message names when a map cannot be opened: the file at fault (the
// map's path, or one of its two files) and why.
struct map_fault {
    std::string file;
    std::string reason;
};

// Why the map at path could not be opened (for reading or writing): a map
// that lacks one of its files names that file (a .pag whose .dir is
// missing or empty, which gdbm reports as another error, or none; a .dir
// whose .pag is missing, or empty as in a map being rewritten); else as
// map_failure_reason, and where the library gave none, what it found wrong
// with the files (a .dir with other hard links, which gdbm refuses). A path
// that names one of a map's files, or a file that is no map (an aliases
// text), says so, with what to give instead.
map_fault map_open_fault(const std::string& path, int saved_errno);

// What a map that changed size under a read (see bus_error_guard.h) says.
extern const char* const map_cut_short;

// ": reason", or "" when there is none, to end a message with.
std::string with_reason(int saved_errno);

}  // namespace mapdb
