// SPDX-License-Identifier: ISC
#include "map_error.h"

#include <cstring>
#include <sys/stat.h>

// The maps are gdbm's: ndbm itself only says that something failed, gdbm
// says what.
#include <gdbm.h>
#include <ndbm.h>

#include "db.h"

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

std::string map_open_failure_reason(const std::string& path, int saved_errno)
{
    std::string reason = map_failure_reason(saved_errno);
    struct stat st;
    // gdbm takes a .dir with several links for an old map whose .dir was
    // its .pag, and refuses it, saying nothing, when it is not.
    if (reason.empty() && ::stat((path + ".dir").c_str(), &st) == 0 && st.st_nlink > 1)
        reason = "the map's .dir has other hard links, which gdbm refuses; copy the map, or remove the other links";
    else if (reason.empty())
        reason = "not a map gdbm can read";  // its files are there, yet refused
    return reason;
}

std::string ndbm_map::failure_reason(int saved_errno) const
{
    if (db_ == nullptr)
        return map_failure_reason(saved_errno);
    const DBM* db = static_cast<const DBM*>(db_);
    // The handle keeps its last error other than a key not found, which a
    // later lookup may have left as the library's own last error.
    const gdbm_error code = db->_dbm_errno;
    if (code == GDBM_NO_ERROR)
        return saved_errno != 0 ? std::strerror(saved_errno) : "";
    if (gdbm_check_syserr(code)) {
        const int sys = gdbm_last_errno(db->file) == code ? gdbm_last_syserr(db->file) : 0;
        if (sys != 0 || saved_errno != 0)
            return std::strerror(sys != 0 ? sys : saved_errno);
    }
    return gdbm_strerror(code);
}

std::string with_reason(int saved_errno)
{
    const std::string reason = map_failure_reason(saved_errno);
    return reason.empty() ? reason : ": " + reason;
}

}  // namespace mapdb
