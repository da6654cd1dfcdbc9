// SPDX-License-Identifier: ISC
// Why a map call failed, in words, for the messages that name a map.
#pragma once

#include <string>

namespace mapdb {

// The reason for the failure of the map call just made: the system's when
// the failure came from a system call (saved_errno, taken right after the
// call), else gdbm's own; "" when neither has one.
std::string map_failure_reason(int saved_errno);

// The reason a map at path could not be opened (for reading or writing):
// as map_failure_reason, and where the library gave none, what it found
// wrong with the files (a .dir with other hard links, which gdbm refuses).
std::string map_open_failure_reason(const std::string& path, int saved_errno);

// ": reason", or "" when there is none, to end a message with.
std::string with_reason(int saved_errno);

}  // namespace mapdb
