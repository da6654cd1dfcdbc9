// SPDX-License-Identifier: ISC
// Stamps a finished map with when and where it was built.
#pragma once

#include <cstdint>
#include <string>

#include "db.h"

namespace ravenet {

// The build time as stored: decimal, at least ten digits, zero-filled.
std::string build_time_text(std::int64_t seconds);

// This host's name, or an empty text when the system gives none.
std::string host_name();

// Stores the build time, then the host name, under the reserved keys, both
// without a terminating NUL. False when a store fails.
bool stamp_map(mapdb::ndbm_map& out, std::int64_t now, const std::string& host);

}  // namespace ravenet
