// SPDX-License-Identifier: ISC
#include "db.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <iterator>
#include <utility>

extern "C" {
#include <gdbm.h>
#include <ndbm.h>
// Exported by gdbm but left out of its public headers.
int _gdbm_hash(datum key);
}

namespace mapdb {

namespace {

datum to_datum(std::string_view bytes)
{
    return {const_cast<char*>(bytes.data()), static_cast<int>(bytes.size())};
}

std::optional<std::string_view> from_datum(datum d)
{
    if (d.dptr == nullptr || d.dsize < 0)
        return std::nullopt;
    return std::string_view(d.dptr, static_cast<std::size_t>(d.dsize));
}

DBM* dbm(void* db) { return static_cast<DBM*>(db); }

// gdbm's switches, for the handle under an ndbm map.
bool set_option(void* db, int option, auto value)
{
    return gdbm_setopt(dbm(db)->file, option, &value, sizeof value) == 0;
}

int get_option(void* db, int option)
{
    int value = 0;
    return db != nullptr && gdbm_setopt(dbm(db)->file, option, &value, sizeof value) == 0 ? value : 0;
}

// Opens file for reading without waiting on what it is; false with errno
// unless it is a plain file.
bool open_plain(const std::string& file, int& fd)
{
    fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    return true;
}

bool same_file(const std::string& path, int fd)
{
    struct stat a, b;
    return ::stat(path.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

input_files::input_files(const std::string& path) : path_(path)
{
    // Asked to open a map without its .dir, gdbm leaves an empty one behind
    // even as it fails: the .dir is opened first, and the library never
    // asked for a map that lacks it.
    if (!open_plain(path + ".dir", dir_fd_) || !open_plain(path + ".pag", pag_fd_)) {
        error_ = errno;
        gdbm_errno = GDBM_NO_ERROR;  // nothing of the library's to tell
        return;
    }
    lead_to_descriptors();
}

// Our own folder, made afresh, holds MAP.dir and MAP.pag, each a link to
// this process's descriptor of the file checked. Where no such folder can
// be made, or the system shows no descriptors to link to, the library opens
// the map's own names, and a file put there since is its to meet.
void input_files::lead_to_descriptors()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/.mapdb-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr)
        return;
    links_ = folder;
    dir_link_ = folder + "/map.dir";
    pag_link_ = folder + "/map.pag";
    on_signal_.emplace(dir_link_, pag_link_);
    const std::string fds = "/proc/self/fd/";
    if (::symlink((fds + std::to_string(dir_fd_)).c_str(), dir_link_.c_str()) != 0 ||
        ::symlink((fds + std::to_string(pag_fd_)).c_str(), pag_link_.c_str()) != 0 ||
        !same_file(dir_link_, dir_fd_) || !same_file(pag_link_, pag_fd_)) {
        remove_links();
        return;
    }
    path_ = folder + "/map";
}

void input_files::remove_links()
{
    if (links_.empty())
        return;
    ::unlink(dir_link_.c_str());
    ::unlink(pag_link_.c_str());
    ::rmdir(links_.c_str());
    on_signal_.reset();
    links_.clear();
}

input_files::~input_files()
{
    remove_links();
    for (const int fd : {dir_fd_, pag_fd_})
        if (fd >= 0)
            ::close(fd);
}

ndbm_map ndbm_map::open_read(const input_files& files)
{
    if (files.error_ != 0) {
        errno = files.error_;
        return {};
    }
    // The library only reads the path it asks for as mutable. No object
    // with a destructor lives here during the open, which a bus error may
    // cut short.
    return ndbm_map(dbm_open(const_cast<char*>(files.path_.c_str()), O_RDONLY, 0));
}

ndbm_map ndbm_map::open_read(const std::string& path)
{
    const input_files files(path);
    return open_read(files);
}

void ndbm_map::begin_pass()
{
    // The pass goes through the buckets once, in order: a few cached
    // buckets serve, where the library would keep them all.
    if (db_ != nullptr)
        set_option(db_, GDBM_SETCACHESIZE, std::size_t{4});
}

void ndbm_map::end_pass()
{
    // Its memory map, as large as the map, can go.
    if (db_ != nullptr)
        set_option(db_, GDBM_SETMMAP, 0);
}

ndbm_map ndbm_map::create(const std::string& path) { return create(path, 0); }

ndbm_map ndbm_map::create(const std::string& path, std::size_t block_size)
{
    std::string p = path;
    int flags = O_RDWR | O_CREAT | O_TRUNC;
    // The ndbm call has no block size: the .pag is made empty by gdbm's own
    // call with the size asked for, then opened as it stands; the ndbm layer
    // writes its marker into the .dir as for any new map.
    if (block_size != 0) {
        if (block_size > INT_MAX) {
            errno = EINVAL;
            return {};
        }
        GDBM_FILE pag = gdbm_open((path + ".pag").c_str(), static_cast<int>(block_size),
                                  GDBM_NEWDB | GDBM_BSEXACT | GDBM_CLOEXEC, 0644, nullptr);
        if (pag == nullptr || gdbm_close(pag) != 0)
            return {};
        flags = O_RDWR | O_CREAT;
    }
    ndbm_map map(dbm_open(p.data(), flags, 0644));
    if (!map)
        return map;
    map.path_ = path;
    // gdbm writes the changed bucket through at every store. Through its
    // memory map of a file that keeps growing, that costs about twice the
    // time of plain writes, so a map filled in no known order is written
    // plainly.
    set_option(map.db_, GDBM_SETMMAP, 0);
    return map;
}

bool ndbm_map::make_anew(std::size_t block_size)
{
    if (block_size != this->block_size()) {
        const std::string path = path_;
        close();
        *this = create(path, block_size);
        if (db_ == nullptr)
            return false;
    }
    // Each bucket takes its stores in a row while it fills: through the
    // memory map that is a copy in memory, not a write to the file, and a
    // few buckets in the cache serve. gdbm also reads back every stored key
    // of a hash met again: through the map, not a read call.
    set_option(db_, GDBM_SETMMAP, 1);
    set_option(db_, GDBM_SETCACHESIZE, std::size_t{16});
    return true;
}

ndbm_map::ndbm_map(ndbm_map&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_))
{
}

ndbm_map& ndbm_map::operator=(ndbm_map&& other) noexcept
{
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

std::optional<std::string_view> ndbm_map::fetch(std::string_view key)
{
    return from_datum(dbm_fetch(dbm(db_), to_datum(key)));
}

std::optional<std::string_view> ndbm_map::first_key() { return from_datum(dbm_firstkey(dbm(db_))); }

std::optional<std::string_view> ndbm_map::next_key() { return from_datum(dbm_nextkey(dbm(db_))); }

bool ndbm_map::store(std::string_view key, std::string_view value)
{
    return dbm_store(dbm(db_), to_datum(key), to_datum(value), DBM_REPLACE) == 0;
}

bool ndbm_map::failed() { return dbm_error(dbm(db_)) != 0; }

bool ndbm_map::flush()
{
    // The ndbm interface has no call for it; gdbm's own does it and tells
    // whether the writes went through, which closing the map would not.
    return db_ != nullptr && gdbm_sync(dbm(db_)->file) == 0;
}

int ndbm_map::dir_fd() const { return db_ != nullptr ? dbm_dirfno(dbm(db_)) : -1; }

int ndbm_map::pag_fd() const { return db_ != nullptr ? dbm_pagfno(dbm(db_)) : -1; }
std::size_t ndbm_map::block_size() { return static_cast<std::size_t>(get_option(db_, GDBM_GETBLOCKSIZE)); }

std::size_t ndbm_map::bucket_capacity() { return static_cast<std::size_t>(get_option(db_, GDBM_GETBUCKETSIZE)); }

unsigned ndbm_map::directory_depth() { return static_cast<unsigned>(get_option(db_, GDBM_GETDIRDEPTH)); }

void ndbm_map::close()
{
    if (db_ != nullptr)
        dbm_close(dbm(std::exchange(db_, nullptr)));
}

void ndbm_map::forsake()
{
    // Kept where the leak checker still sees them, in storage that is
    // never torn down: let go, not lost. A run forsakes its two handles.
    static void* forsaken[16];
    static std::size_t count = 0;
    void* db = std::exchange(db_, nullptr);
    if (db != nullptr && count < std::size(forsaken))
        forsaken[count++] = db;
}

std::uint32_t bucket_hash(std::string_view key) { return static_cast<std::uint32_t>(_gdbm_hash(to_datum(key))); }

std::string_view stored_text(std::string_view bytes)
{
    const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
    return nul == nullptr ? bytes : bytes.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - bytes.data()));
}

bool same_map(const std::string& a, const std::string& b)
{
    for (const char* ext_a : {".pag", ".dir"}) {
        struct stat sa;
        if (::stat((a + ext_a).c_str(), &sa) != 0)
            continue;
        for (const char* ext_b : {".pag", ".dir"}) {
            struct stat sb;
            if (::stat((b + ext_b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
                return true;
        }
    }
    return false;
}

}  // namespace mapdb
