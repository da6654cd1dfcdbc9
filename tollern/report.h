// The listing of the user table and its statistics report.
#pragma once

#include <cstdio>

#include "output.h"
#include "user_table.h"

namespace tollern {

// One line per user, in bucket order and, within a bucket, in order of first
// sight: the name filled to 15 columns (a longer one followed by one blank),
// then the group ids joined by ','.
void print_table(const user_table& table, output& out);

// How well the 8209 buckets were used: two lines on err.
void print_stats(const user_table& table, std::FILE* err);

}  // namespace tollern
