// SPDX-License-Identifier: ISC
#include "map_writer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "map_error.h"
#include "temp_names.h"

namespace mapdb {

namespace {

constexpr const char* folder_hint = "the output's folder must be readable and writable";

int open_new(const std::string& path)
{
    // Never through something already there, a symbolic link included.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(std::exchange(fd, -1));
}

bool same_file(int a, int b)
{
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The folder the program runs in, as a message names it: "." says nothing
// in cron mail, whose reader does not know where the job started.
std::string where_we_run()
{
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? buf : ".";
}

bool is_permission_error(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Gives the temporary at fd the permission bits of the output file it
// replaces, and, for root, its owner and group. A new output, or a name
// that is not a plain file (a symbolic link is replaced, never followed),
// gets the mode a new map is created with.
bool carry_over_attributes(int fd, const std::string& out_file, mode_t new_mode)
{
    struct stat st;
    if (::lstat(out_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return ::fchmod(fd, new_mode) == 0;
    if (::geteuid() == 0 && ::fchown(fd, st.st_uid, st.st_gid) != 0)
        return false;
    return ::fchmod(fd, st.st_mode & 0777) == 0;
}

// Puts from in the place of to, and what was at to (when there was
// something) at from, in one step. False with errno when the filesystem
// cannot swap, or there is nothing at to: the caller then renames.
bool swap_names(const std::string& from, const std::string& to)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

map_writer::map_writer(const std::string& path) : out_(path)
{
    // A writer that cannot start holds nothing: not even the folder.
    if (!start()) {
        const int err = errno;
        abandon();
        errno = err;
    }
}

bool map_writer::start()
{
    const std::size_t slash = out_.rfind('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : out_.substr(0, slash);
    const std::string base = slash == std::string::npos ? out_ : out_.substr(slash + 1);
    // The map's files are BASE.dir and BASE.pag: with no BASE they would be
    // hidden files in the folder, and the map nowhere an administrator
    // looks for it.
    if (base.empty() || base == "." || base == "..") {
        failed_file_ = out_.empty() ? "''" : out_;
        failure_ = out_.empty()    ? "no map name"
                   : base.empty() ? "no map name after the folder"
                                  : "names a folder, not a map";
        failure_ += " (give the map's name, as DIR/NAME for DIR/NAME.dir and DIR/NAME.pag)";
        errno = EINVAL;
        return false;
    }

    // A new map gets 0644 less the umask, which can only be read by setting it.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    new_mode_ = 0644 & ~mask;

    // The folder is flushed after the renames, when it is too late to fail
    // for want of it; and the sweep of dead runs' temporaries lists it.
    folder_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0)
        return fail(folder_, errno, is_permission_error(errno) ? folder_hint : nullptr);
    if (!check_replaceable(out_ + ".dir") || !check_replaceable(out_ + ".pag"))
        return false;

    remove_stale(folder_, base);
    for (int attempt = 0; attempt < 100 && !live_; ++attempt) {
        temp_ = new_temp_path(folder_, base);
        temp_dir_ = temp_ + ".dir";
        temp_pag_ = temp_ + ".pag";
        on_signal_.emplace(temp_dir_, temp_pag_);
        live_ = create_temporaries();
        if (!live_) {
            const int err = errno;
            on_signal_.reset();
            if (err != EEXIST)
                return fail(folder_, err, is_permission_error(err) ? folder_hint : nullptr);
        }
    }
    if (!live_)
        return fail(folder_, EEXIST);
    // The library opens the files we made; that they are the same files,
    // and not something put there meanwhile, is checked.
    map_ = ndbm_map::create(temp_);
    if (!map_ || !same_file(map_.dir_fd(), dir_fd_) || !same_file(map_.pag_fd(), pag_fd_)) {
        const int err = map_ ? EEXIST : errno;
        // The temporary is gone by the time this is read: the output is
        // what the one who ran us can look for.
        failed_file_ = out_;
        failure_ = map_ ? std::strerror(EEXIST) : map_failure_reason(err);
        errno = err;
        return false;
    }
    return true;
}

std::string map_writer::remark() const
{
    for (const std::string_view ext : {".dir", ".pag"})
        if (out_.size() > ext.size() && out_.ends_with(ext))
            return out_ + ": the map is built as " + out_ + ".dir and " + out_ + ".pag; a map's name is usually given without " +
                   std::string(ext);
    return "";
}

bool map_writer::fail(const std::string& file, int err, const char* hint)
{
    failed_file_ = file == "." ? where_we_run() : file;
    failure_ = std::strerror(err);
    if (hint != nullptr)
        failure_ += std::string(" (") + hint + ")";
    errno = err;
    return false;
}

// Whether the output's file can be replaced by a rename: what is there now
// decides it, before any work is done.
bool map_writer::check_replaceable(const std::string& file)
{
    struct stat st, folder;
    if (::lstat(file.c_str(), &st) != 0)
        return errno == ENOENT || fail(file, errno);
    if (S_ISDIR(st.st_mode))
        return fail(file, EISDIR, "a map's files are plain files");
    if (::fstat(folder_fd_, &folder) != 0)
        return fail(folder_, errno);
    if (st.st_dev != folder.st_dev)  // something mounted on the name
        return fail(file, EBUSY);
    // In a sticky folder only the owner of a file, or of the folder, may
    // replace it.
    const uid_t me = ::geteuid();
    if ((folder.st_mode & S_ISVTX) && me != 0 && me != st.st_uid && me != folder.st_uid)
        return fail(file, EPERM, "a sticky folder lets only the file's owner replace it");
    return true;
}

bool map_writer::create_temporaries()
{
    dir_fd_ = open_new(temp_dir_);
    if (dir_fd_ < 0)
        return false;
    // The lock tells a later run that this temporary is still in use.
    ::flock(dir_fd_, LOCK_EX | LOCK_NB);
    pag_fd_ = open_new(temp_pag_);
    if (pag_fd_ < 0) {
        const int err = errno;
        ::unlink(temp_dir_.c_str());
        close_fd(dir_fd_);
        errno = err;
        return false;
    }
    return true;
}

map_writer::~map_writer() { abandon(); }

void map_writer::remove_temporaries()
{
    ::unlink(temp_dir_.c_str());
    ::unlink(temp_pag_.c_str());
}

void map_writer::abandon()
{
    map_.close();
    if (live_) {
        remove_temporaries();
        live_ = false;
        on_signal_.reset();
    }
    close_fd(pag_fd_);
    close_fd(dir_fd_);
    close_fd(folder_fd_);
}

bool map_writer::commit() { return commit(false); }

bool map_writer::commit_as_last_step() { return commit(true); }

bool map_writer::commit(bool hold_signals)
{
    if (!live_ || !map_)
        return false;
    // The map may have been made anew since: it must still be in our files.
    if (!same_file(map_.dir_fd(), dir_fd_) || !same_file(map_.pag_fd(), pag_fd_)) {
        fail(out_, EEXIST);
        abandon();
        return false;
    }
    if (!map_.flush() || map_.failed()) {
        const int err = errno;
        failed_file_ = out_;  // its new map, as the one who ran us knows it
        failure_ = map_.failure_reason(err);
        abandon();
        return false;
    }
    map_.close();
    const std::string out_dir = out_ + ".dir", out_pag = out_ + ".pag";
    if (::fsync(pag_fd_) != 0 || ::fsync(dir_fd_) != 0) {
        fail(out_, errno);
        abandon();
        return false;
    }
    if (!carry_over_attributes(dir_fd_, out_dir, new_mode_) || !carry_over_attributes(pag_fd_, out_pag, new_mode_)) {
        fail(out_, errno);
        abandon();
        return false;
    }
    bool ok;
    {
        // Once the renames begin, a signal waits until they are done: the
        // output then holds the whole new map, or the old one.
        signals_blocked blocked;
        ok = rename_into_place();
        if (!ok)
            remove_temporaries();
        live_ = false;
        on_signal_.reset();
        // A signal that came during the renames, or comes later, would end
        // the run as failed with its map in place.
        if (ok && hold_signals)
            blocked.hold_to_the_end();
    }
    close_fd(pag_fd_);
    close_fd(dir_fd_);
    // The renames last through a power cut only once the folder is on disk;
    // but readers see the new map already, and nothing can undo that now.
    if (ok && ::fsync(folder_fd_) != 0) {
        const int err = errno;
        caveat_ = (folder_ == "." ? where_we_run() : folder_) +
                  ": the new map is in place, but its folder could not be flushed to disk: " + std::strerror(err);
    }
    close_fd(folder_fd_);
    return ok;
}

// The .dir is the same few marker bytes for every map, so between the two
// renames a reader still opens the whole old map. Should the .pag's rename
// fail, the old .dir goes back.
bool map_writer::rename_into_place()
{
    const std::string out_dir = out_ + ".dir", out_pag = out_ + ".pag";
    struct stat st;
    const bool had_dir = ::lstat(out_dir.c_str(), &st) == 0;
    // Swapped, the old .dir waits under the temporary's name.
    const bool swapped = had_dir && swap_names(temp_dir_, out_dir);
    if (!swapped && ::rename(temp_dir_.c_str(), out_dir.c_str()) != 0)
        return fail(out_dir, errno);
    if (::rename(temp_pag_.c_str(), out_pag.c_str()) != 0) {
        const int err = errno;
        if (swapped)
            swap_names(temp_dir_, out_dir);
        else if (!had_dir)
            ::unlink(out_dir.c_str());
        // (A filesystem that cannot swap names leaves the new .dir, the
        // same bytes as the old, beside the old .pag: the old map.)
        return fail(out_pag, err);
    }
    if (swapped)
        ::unlink(temp_dir_.c_str());
    return true;
}

}  // namespace mapdb
