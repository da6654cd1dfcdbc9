// SPDX-License-Identifier: ISC
// Shows a map's entries as they are stored.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace aliasmap {

// The bytes with every byte outside printable ASCII, and the backslash,
// written as \xHH.
std::string escape(std::string_view bytes);

// Prints every entry of the map at path on out as "key<TAB>value", escaped,
// sorted by key bytes, once the whole map is read: a map that cannot be
// read whole, damaged or changed under the read, prints nothing, and says
// why on standard error. Returns the exit status.
int dump(const std::string& path, std::FILE* out);

// Prints on out the value of each key in the map at path, in the order of
// the keys, one line each, escaped as dump escapes it, less the NUL that
// ends it: the key is found with or without its own NUL. A key not in the
// map is said on standard error, and fails the run once the others are
// printed. Returns the exit status.
int get(const std::string& path, const std::vector<std::string>& keys, std::FILE* out);

}  // namespace aliasmap
