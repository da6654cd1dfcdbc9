// The pass that turns the alias map around: address -> alias.
#pragma once

#include <cstdio>

#include "db.h"

namespace ravenet {

using mapdb::ndbm_map;
using mapdb::stored_text;

enum class pass_result { done, read_failed, write_failed };

// Walks every alias of the input with walk, fetching through lookup, and
// stores each simple remote address with its alias (or with the local user
// whose own alias leads back to it) in out. Traces every store on trace,
// when given.
pass_result build_reverse_map(ndbm_map& lookup, ndbm_map& walk, ndbm_map& out, std::FILE* trace);

}  // namespace ravenet
