// SPDX-License-Identifier: ISC
// The rules that decide whether an alias can be turned around, and what the
// local user of its address is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravenet {

// src without its leading white space (the C locale's isspace set).
std::string_view skip_blanks(std::string_view src);

// dst = src without its leading white space.
void copy_trimmed(std::string& dst, std::string_view src);

// Compares two texts past their leading white space, as strcmp would.
int compare_trimmed(std::string_view a, std::string_view b);

// A list, a pipe, a file inclusion, or anything else holding a ':'.
bool is_compound_value(std::string_view value);

// For a routable address, sets user to its local part and returns true:
// what precedes the first '@', or else what follows the last '!'.
bool local_part(std::string_view value, std::string& user);
// The same local part, as a view into value; nullopt when not routable.
std::optional<std::string_view> local_part(std::string_view value);

// Keys beginning with '@' or with the reserved prefix are never turned around.
bool is_reserved_key(std::string_view key);

}  // namespace ravenet
