// One run of tollern over an open input.
#pragma once

#include <cstdio>
#include <string_view>

namespace tollern {

// Reads the group file on in_fd, lists every member on out_fd and, when
// verbose, reports the table's use on err. Warnings and errors go to err;
// input_name prefixes a read error. Returns the exit status.
int run(int in_fd, std::string_view input_name, bool verbose, int out_fd, std::FILE* err);

}  // namespace tollern
