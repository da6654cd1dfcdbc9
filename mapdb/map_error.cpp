// SPDX-License-Identifier: ISC
#include "map_error.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <tuple>

// The maps are gdbm's: ndbm itself only says that something failed, gdbm
// says what.
#include <gdbm.h>
#include <ndbm.h>

#include "db.h"

namespace mapdb {

std::string map_failure_reason(int saved_errno)
{
    const auto code = static_cast<gdbm_error>(gdbm_errno);
    if (code == GDBM_MALLOC_ERROR)
        return std::strerror(ENOMEM);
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

namespace {

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

const char* const both_files = " (a map is its two files: copy both together, or build the map again)";

// What a file is when it is not a plain file, for a message.
const char* kind_of(mode_t mode)
{
    return S_ISDIR(mode) ? "a directory" : S_ISFIFO(mode) ? "a FIFO" : S_ISSOCK(mode) ? "a socket"
           : S_ISCHR(mode) ? "a character device" : S_ISBLK(mode) ? "a block device" : "not a plain file";
}

}  // namespace

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Why the files of the map at path cannot be opened.
map_fault files_fault(const std::string& path, int saved_errno)
{
    const std::string dir = path + ".dir", pag = path + ".pag";
    struct stat dir_st, pag_st;
    const bool has_dir = ::stat(dir.c_str(), &dir_st) == 0;
    const bool has_pag = ::stat(pag.c_str(), &pag_st) == 0;
    const bool pag_missing = !has_pag && errno == ENOENT;
    // Refused before the library could wait on it (a FIFO) or misread it.
    for (const auto& [file, st, has] : {std::tuple{&dir, &dir_st, has_dir}, std::tuple{&pag, &pag_st, has_pag}})
        if (has && !S_ISREG(st->st_mode))
            return {*file, std::string(kind_of(st->st_mode)) + ", not a plain file (a map is two plain files)"};
    // The .pag holds the whole map, the .dir only marks it as one. Without
    // the mark, gdbm says "Bad file descriptor", or names the map: the
    // administrator needs to know which of its files is at fault.
    if (has_pag && S_ISREG(pag_st.st_mode) && pag_st.st_size > 0) {
        if (!has_dir)
            return {dir, "missing beside " + base_name(pag) + both_files};
        if (S_ISREG(dir_st.st_mode) && dir_st.st_size == 0)
            return {dir, "empty beside " + base_name(pag) + both_files};
    }
    if (has_dir && pag_missing && S_ISREG(dir_st.st_mode))
        return {pag, "missing beside " + base_name(dir) + both_files};
    // An empty .pag beside a whole .dir is most often a map that another
    // program is rewriting in place, caught between the cut and the write.
    if (has_dir && has_pag && S_ISREG(pag_st.st_mode) && pag_st.st_size == 0 && dir_st.st_size > 0)
        return {pag, "empty beside " + base_name(dir) +
                         " (another program writing it? run again once it is whole, or build the map again)"};

    std::string reason = map_failure_reason(saved_errno);
    // gdbm takes a .dir with several links for an old map whose .dir was
    // its .pag, and refuses it, saying nothing, when it is not.
    if (reason.empty() && has_dir && dir_st.st_nlink > 1)
        reason = "the map's .dir has other hard links, which gdbm refuses; copy the map, or remove the other links";
    else if (reason.empty())
        reason = "not a map gdbm can read";  // its files are there, yet refused
    return {path, reason};
}

}  // namespace

map_fault map_open_fault(const std::string& path, int saved_errno)
{
    map_fault fault = files_fault(path, saved_errno);
    // A map is named without the extension of its files, which people
    // take for its own.
    for (const std::string_view ext : {".pag", ".dir"}) {
        if (path.size() > ext.size() && path.ends_with(ext)) {
            const std::string name = path.substr(0, path.size() - ext.size());
            if (exists(name + ".dir")) {
                fault.reason += " (give the map's name, " + name + ", without " + std::string(ext) + ")";
                return fault;
            }
        }
    }
    if (!exists(path + ".dir") && !exists(path + ".pag") && exists(path))
        return {path, "not a map (give the map's name, without .dir or .pag; to make a map of an aliases text, use "
                      "aliasmap load)"};
    return fault;
}

// A bus error on the memory map is all we see of either cause: a file cut
// short under us and a disk that failed to deliver a page look alike.
const char* const map_cut_short =
    "a page of the map could not be read: another program cut it short (rewriting it in place?), or the disk "
    "failed; run again once it is whole";

namespace {

// The handle's last error other than a key not found (which a later lookup
// may have left as the library's own last error), with the system's errno
// when the error came from a system call, else 0.
struct handle_error {
    gdbm_error code;
    int sys;
};

handle_error error_of(const void* handle, int saved_errno)
{
    const DBM* db = static_cast<const DBM*>(handle);
    const gdbm_error code = db->_dbm_errno;
    if (code == GDBM_NO_ERROR)
        return {code, saved_errno};
    // Memory is the system's to explain, in its own words: gdbm's ("Malloc
    // error") name a call, and the damage its other errors suggest is not
    // there.
    if (code == GDBM_MALLOC_ERROR)
        return {code, ENOMEM};
    int sys = 0;
    if (gdbm_check_syserr(code)) {
        sys = gdbm_last_errno(db->file) == code ? gdbm_last_syserr(db->file) : 0;
        if (sys == 0)
            sys = saved_errno;
    }
    return {code, sys};
}

}  // namespace

std::string ndbm_map::failure_reason(int saved_errno) const
{
    if (db_ == nullptr)
        return map_failure_reason(saved_errno);
    const handle_error e = error_of(db_, saved_errno);
    if (e.sys != 0)
        return std::strerror(e.sys);
    return e.code == GDBM_NO_ERROR ? "" : gdbm_strerror(e.code);
}

std::string ndbm_map::read_failure_reason() const
{
    if (db_ == nullptr)
        return "";
    const handle_error e = error_of(db_, 0);
    // A failed read or write is the disk's to explain; a failed seek only
    // ever went to an offset that the map's own bytes gave (its EINVAL
    // would say nothing), so it is the map's.
    if (e.sys != 0 && e.code != GDBM_FILE_SEEK_ERROR)
        return std::strerror(e.sys);
    if (e.code == GDBM_NO_ERROR)
        return "";
    // The library found the map's bytes inconsistent: either they are, or
    // another program wrote them between two of its reads, which a reader
    // cannot tell apart. Its words alone ("Database needs recovery") send
    // the administrator to a repair tool, for what is more often a map
    // rebuilt in place while it was read.
    return std::string("the map is damaged, or changed while it was read (another program writing it?): ") +
           gdbm_strerror(e.code);
}

std::string with_reason(int saved_errno)
{
    const std::string reason = map_failure_reason(saved_errno);
    return reason.empty() ? reason : ": " + reason;
}

}  // namespace mapdb
