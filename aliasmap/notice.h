// SPDX-License-Identifier: ISC
// The lines of an aliases text that are reported, and the words said of
// each. A text may have a report on every line: each is kept small, and put
// into words only as it is written.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace aliasmap {

enum class problem {
    nul_byte,                   // skipped
    continuation_without_alias, // skipped
    not_an_alias_line,          // skipped
    trailing_blanks,            // dropped
    blanks_before_colon,        // dropped
    comment_at_end,             // dropped
    indented_comment,           // not joined
    given_again,                // name: the last one is kept
    alike_but_for_case,         // name, other (the first alike) and other_line
    empty_expansion,            // name
    address_in_upper_case,      // name, other (the address)
};

// A line reported, and why. The names and the address are the stored
// ones, each ending in its NUL, in the text that was read.
struct notice {
    std::size_t line;
    problem what;
    const char* name = nullptr;
    const char* other = nullptr;
    std::size_t other_line = 0;
};

// The words of a report, as "aliasmap: FILE:LINE: " is followed by.
std::string describe(const notice& n);

// Writes each notice on to as "aliasmap: FILE:LINE: words".
void report(const std::vector<notice>& notices, std::string_view file, std::FILE* to);

// How many distinct lines the notices, in the order of their lines, name.
std::size_t lines_reported(const std::vector<notice>& notices);

}  // namespace aliasmap
