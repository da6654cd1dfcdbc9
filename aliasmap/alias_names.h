// SPDX-License-Identifier: ISC
// One entry for each name of an aliases text.
#pragma once

#include <vector>

#include "aliases_file.h"

namespace aliasmap {

// Puts the entries, given in the order of the text, in ascending order of
// hash and then of name, and keeps the last of each name, noting the lines
// of the names given again. Notes the names that differ from another only
// in the case of their ASCII letters: mail systems fold a name to lower
// case before they look it up, so one of the two is never reached. Sorted
// and compared, never hashed by a hash of our own: names chosen to collide
// cost no more than any others. Returns the stored bytes of the entries
// let go.
std::size_t one_entry_per_name(std::vector<alias>& entries, std::vector<notice>& notices);

}  // namespace aliasmap
