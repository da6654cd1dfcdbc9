// SPDX-License-Identifier: ISC
// Makes the map of an aliases text.
#pragma once

#include <string>

namespace aliasmap {

// Reads the aliases text at aliases_path and puts its map in place at
// map_path whole, shaped for its names before the first store; on any
// failure the old map stays and standard error says why. Lines skipped
// are warned of on standard error. Returns the exit status.
int load(const std::string& aliases_path, const std::string& map_path);

}  // namespace aliasmap
