// SPDX-License-Identifier: ISC
// Shows a map's entries as they are stored.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace aliasmap {

// The bytes with every byte outside printable ASCII, and the backslash,
// written as \xHH.
std::string escape(std::string_view bytes);

// Prints every entry of the map at path on out as "key<TAB>value", escaped,
// sorted by key bytes, once the whole map is read: a map that cannot be
// read whole, damaged or changed under the read, prints nothing, and says
// why on standard error. Returns the exit status.
int dump(const std::string& path, std::FILE* out);

}  // namespace aliasmap
