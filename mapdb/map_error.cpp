#include "map_error.h"

#include <cstring>

// The maps are gdbm's: ndbm itself only says that something failed, gdbm
// says what.
#include <gdbm.h>

namespace mapdb {

std::string map_failure_reason(int saved_errno)
{
    const auto code = static_cast<gdbm_error>(gdbm_errno);
    // A failed system call is best told by the system; gdbm's own errors
    // (a damaged file, a wrong mode) leave errno as it was, so say them.
    if ((code == GDBM_NO_ERROR || gdbm_check_syserr(code)) && saved_errno != 0)
        return std::strerror(saved_errno);
    // Through ndbm, gdbm reports every failed open as a file open error and
    // drops the cause; without a system error, the files were there and
    // could be read, so they are not a map.
    if (code == GDBM_FILE_OPEN_ERROR)
        return "not a map gdbm can read";
    if (code != GDBM_NO_ERROR)
        return gdbm_strerror(code);
    return "";
}

std::string with_reason(int saved_errno)
{
    const std::string reason = map_failure_reason(saved_errno);
    return reason.empty() ? reason : ": " + reason;
}

}  // namespace mapdb
