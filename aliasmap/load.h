// SPDX-License-Identifier: ISC
// Makes the map of an aliases text.
#pragma once

#include <string>

namespace aliasmap {

// Reads the aliases text at aliases_path and puts its map in place at
// map_path whole, shaped for its names before the first store; on any
// failure the old map stays and standard error says why. Lines skipped
// and mended are reported on standard error; strict, any line reported
// fails the load before the map is made. Returns the exit status.
int load(const std::string& aliases_path, const std::string& map_path, bool strict);

// Reads the aliases text and reports on standard error each line that load
// would report. Returns 0 when it reported none, else 1.
int check(const std::string& aliases_path);

}  // namespace aliasmap
