// SPDX-License-Identifier: ISC
// Keys the directory service keeps for itself in every map.
#pragma once

#include <string_view>

namespace ravenet {

inline constexpr std::string_view reserved_prefix = "QD_";
inline constexpr std::string_view last_modified_key = "QD_LAST_MODIFIED";
inline constexpr std::string_view master_name_key = "QD_MASTER_NAME";

}  // namespace ravenet
