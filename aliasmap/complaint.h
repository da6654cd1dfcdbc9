// SPDX-License-Identifier: ISC
// Every message aliasmap writes about a file, in one shape:
// "aliasmap: PLACE: TEXT", where PLACE names a file, or a file and a line.
#pragma once

#include <cstdio>
#include <string_view>

namespace aliasmap {

// Writes the message on to as one line with a single write, so that lines
// from other programs sharing the stream do not fall inside it; an empty
// place leaves the place and its colon out. Returns 1, the status of a
// failure, for callers that fail with the message.
[[gnu::format(printf, 3, 4)]] int complain(std::FILE* to, std::string_view place, const char* format, ...);

}  // namespace aliasmap
