// SPDX-License-Identifier: ISC
// The aliases text format: "name: expansion" lines, '#' comments, blank
// lines, and lines that begin with a blank or a tab continuing the entry
// above. A CR before a line's end is dropped.
//
// Some entries are written in a way that no lookup would find what they
// store, or that stores what nobody meant. Where the meaning is beyond
// doubt the entry is mended and the line reported (blanks at a line's end
// or before the colon, a comment after the expansion, an indented comment);
// otherwise the entry is stored as written and the line reported (a name
// given twice, names alike but for case, an empty expansion, an address in
// upper case). A line that is no part of an entry is reported and skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "notice.h"

namespace aliasmap {

// One entry as it is stored: in the text that was read, the name, its NUL,
// the expansion (as it stands after the colon, leading blanks kept) and
// its NUL, one after the other.
struct alias {
    const char* name;
    std::size_t line;       // the line of the name
    std::uint32_t hash;     // the map library's hash of the name with its NUL
    bool has_upper = false; // an ASCII letter of the name is in upper case

    std::string_view stored_name() const { return {name, std::strlen(name) + 1}; }
    std::string_view stored_expansion() const
    {
        const char* e = name + std::strlen(name) + 1;
        return {e, std::strlen(e) + 1};
    }
    std::string_view name_text() const { return {name, std::strlen(name)}; }
    std::string_view expansion_text() const
    {
        const std::string_view e = stored_expansion();
        return e.substr(0, e.size() - 1);
    }
};

struct aliases_read {
    // One entry for each name, the last given, in ascending order of hash
    // and then of name: the order that fills a map's buckets in turn.
    std::vector<alias> entries;
    std::vector<notice> notices;  // in the order of their lines
    std::size_t stored_bytes = 0;  // of the entries' names and expansions, with their NULs
};

// Reads the whole text, which it rewrites in place to hold the entries as
// they are stored: the text must outlive them.
aliases_read read_aliases(std::string& text);

}  // namespace aliasmap
