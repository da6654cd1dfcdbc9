// SPDX-License-Identifier: ISC
#include "alias_rules.h"

#include "reserved_keys.h"

namespace ravenet {

// The result is a view into src, empty when src is all blanks. The range from tab to carriage
// return is codes 9 to 13.
std::string_view skip_blanks(std::string_view src)
{
    std::size_t i = 0;
    while (i < src.size() && (src[i] == ' ' || (src[i] >= '\t' && src[i] <= '\r')))
        ++i;
    return src.substr(i);
}

void copy_trimmed(std::string& dst, std::string_view src) { dst.assign(skip_blanks(src)); }

int compare_trimmed(std::string_view a, std::string_view b)
{
    return skip_blanks(a).compare(skip_blanks(b));
}

bool is_compound_value(std::string_view value)
{
    if (value.find(',') != std::string_view::npos || value.find('|') != std::string_view::npos)
        return true;
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos)
        return false;
    // The whole rest from the first colon is compared, so "a:b" and ":include:/list" both count as
    // compound.
    return value.substr(colon) != ":include:";
}

// The '@' is tried first: "h!bob@x" gives "h!bob", while "h1!h2!bob" gives "bob". "@x" gives an
// empty part, which still counts as routable.
std::optional<std::string_view> local_part(std::string_view value)
{
    if (const std::size_t at = value.find('@'); at != std::string_view::npos)
        return value.substr(0, at);
    if (const std::size_t bang = value.rfind('!'); bang != std::string_view::npos)
        return value.substr(bang + 1);
    return std::nullopt;
}

// When there is no local part, user keeps its old contents.
bool local_part(std::string_view value, std::string& user)
{
    const auto part = local_part(value);
    if (part)
        user.assign(*part);
    return part.has_value();
}

bool is_reserved_key(std::string_view key)
{
    return key.starts_with('@') || key.starts_with(reserved_prefix);
}

}  // namespace ravenet
