// SPDX-License-Identifier: ISC
// The pass that turns the alias map around: address -> alias.
#pragma once

#include <cstdio>
#include <string>

#include "db.h"

namespace ravenet {

// input_changed: the input's files were cut short while they were read (by
// another program writing them in place); both input handles are then
// forsaken. input_too_large: there was not the memory to read the input
// whole. Past the read, a want of memory is thrown (std::bad_alloc).
enum class pass_result { done, read_failed, input_changed, input_too_large, write_failed, crowded };

// Walks every alias of the input with walk, fetching through lookup, and
// stores each simple remote address with its alias (or with the local user
// whose own alias leads back to it) in out, once the walk is over. Traces
// every entry on trace, when given, in the walk's order. When the map layer
// refuses the addresses (their hashes crowd), stores nothing, puts its
// reason in refusal and gives crowded.
pass_result build_reverse_map(mapdb::ndbm_map& lookup, mapdb::ndbm_map& walk, mapdb::ndbm_map& out,
                              std::FILE* trace, std::string& refusal);

}  // namespace ravenet
