// SPDX-License-Identifier: ISC
#include "stamp.h"

#include <cstdio>
#include <unistd.h>

#include "reserved_keys.h"

namespace ravenet {

std::string build_time_text(std::int64_t seconds)
{
    char buf[32];
    // The precision pads with zeros, so 12345 becomes 0000012345; the longest 64-bit value, 20
    // characters with its sign, fits buf.
    const int n = std::snprintf(buf, sizeof buf, "%.10lld", static_cast<long long>(seconds));
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string host_name()
{
    char buf[1024] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return {};
    buf[sizeof buf - 1] = '\0';  // a name that fills the buffer may come unterminated
    return buf;
}

bool stamp_map(mapdb::ndbm_map& out, std::int64_t now, const std::string& host)
{
    // A failed first store skips the second, so the errno that run reports is not overwritten by
    // another store.
    return out.store(last_modified_key, build_time_text(now)) && out.store(master_name_key, host);
}

}  // namespace ravenet
