// SPDX-License-Identifier: ISC
// The pass that turns the alias map around: address -> alias.
#pragma once

#include <cstdio>
#include <string>

#include "db.h"
#include "reverse_entries.h"

namespace ravenet {

using mapdb::ndbm_map;
using mapdb::stored_text;

// input_changed: the input's files were cut short while they were read (by
// another program writing them in place); both input handles are then
// forsaken.
enum class pass_result { done, read_failed, input_changed, write_failed, crowded };

// Addresses that no map can hold, for the report: how many share the
// leading bits (all 31: the whole hash) of the library's hash, and one.
struct crowded_addresses {
    std::size_t count = 0;
    unsigned bits = 0;
    std::string example;
};

// Walks every alias of the input with walk, fetching through lookup, and
// stores each simple remote address with its alias (or with the local user
// whose own alias leads back to it) in out, once the walk is over, in the
// given order. Traces every entry on trace, when given, in the walk's order.
// When more addresses crowd one hash than any bucket holds, stores nothing,
// fills crowd (when given) and gives crowded.
pass_result build_reverse_map(ndbm_map& lookup, ndbm_map& walk, ndbm_map& out, std::FILE* trace,
                              store_order order = store_order::bucket, crowded_addresses* crowd = nullptr);

}  // namespace ravenet
