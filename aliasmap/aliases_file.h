// SPDX-License-Identifier: ISC
// The aliases text format: "name: expansion" lines, '#' comments, blank
// lines, and lines that begin with a blank or a tab continuing the entry above.
// A CR before a line's end is dropped, and then the blanks and tabs before
// it, with a warning.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace aliasmap {

struct alias {
    std::string name;
    std::string expansion;  // as it stands after the ':', leading blanks kept, trailing ones dropped
};

// Parses the whole text. Lines that are not aliases are reported on warn
// with their number, as are a name given twice (its last expansion is kept)
// and an entry's line whose trailing blanks were dropped.
// file names the text in those messages.
std::vector<alias> parse_aliases(std::string_view text, std::string_view file, std::FILE* warn);

}  // namespace aliasmap
