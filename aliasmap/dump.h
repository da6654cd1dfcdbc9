// SPDX-License-Identifier: ISC
// Shows a map's entries as they are stored.
#pragma once

#include <string>
#include <string_view>

namespace aliasmap {

// The bytes with every byte outside printable ASCII, and the backslash,
// written as \xHH.
std::string escape(std::string_view bytes);

}  // namespace aliasmap
