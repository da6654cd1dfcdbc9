// SPDX-License-Identifier: ISC
#include "temp_names.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace mapdb {

namespace {

// new_temp_path writes this between the cut base and the pid, and is_temporary_of looks for it at
// exactly that place.
constexpr std::string_view marker = ".new-";
constexpr std::size_t random_size = 6;
constexpr std::size_t max_pid_digits = 10;  // any pid_t
// The bytes of a temporary's name besides BASE, at the longest pid.
constexpr std::size_t name_overhead = 1 + marker.size() + max_pid_digits + 1 + random_size + 4;

// Draws from 62 letters and digits; the 1 taken off sizeof keeps the terminating NUL out. is_alnum
// must accept whatever is drawn here, or the sweep would no longer recognise the names.
std::string random_part()
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s(random_size, ' ');
    for (char& c : s)
        c = chars[rd() % (sizeof chars - 1)];
    return s;
}

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether name is one of the temporary files of the output whose cut base
// is base; the pid of the run that made it goes to pid.
bool is_temporary_of(std::string_view name, const std::string& base, pid_t& pid)
{
    // .BASE.new-PID-XXXXXX.dir or .pag
    if (name.size() < 1 + base.size() + marker.size() || name[0] != '.' || name.substr(1, base.size()) != base ||
        name.substr(1 + base.size(), marker.size()) != marker)
        return false;
    // With base "map", .map.new-412-aB3xY9.dir leaves 412-aB3xY9.dir here. Without its extension
    // that is 10 bytes with the dash at 3, so 10 - 3 - 1 = 6 random characters.
    std::string_view rest = name.substr(1 + base.size() + marker.size());
    if (rest.size() < 1 + 1 + random_size + 4)
        return false;
    const std::string_view ext = rest.substr(rest.size() - 4);
    if (ext != ".dir" && ext != ".pag")
        return false;
    rest.remove_suffix(4);
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > max_pid_digits || rest.size() - dash - 1 != random_size)
        return false;
    // Ten digits can exceed an int, so the sum is kept wider until the range test below. That test
    // also drops 0, which kill would take as the caller's own process group.
    long long n = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    for (char c : rest.substr(dash + 1))
        if (!is_alnum(c))
            return false;
    if (n <= 0 || n > INT_MAX)
        return false;
    pid = static_cast<pid_t>(n);
    return true;
}

}  // namespace

std::string temp_base(const std::string& base)
{
    // The overhead is 1 + 5 + 10 + 1 + 6 + 4 = 27 bytes, so where NAME_MAX is 255 a base keeps up
    // to 228.
    return base.size() + name_overhead <= NAME_MAX ? base : base.substr(0, NAME_MAX - name_overhead);
}

std::string new_temp_path(const std::string& folder, const std::string& base)
{
    return folder + "/." + temp_base(base) + std::string(marker) + std::to_string(::getpid()) + "-" + random_part();
}

void remove_stale(const std::string& folder, const std::string& base)
{
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr)
        return;
    const std::string cut = temp_base(base);
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        pid_t pid = 0;
        if (!is_temporary_of(name, cut, pid) || pid == self)
            continue;
        // Only ESRCH proves the pid gone: EPERM, for one, means a process exists that we may not
        // signal.
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        const std::string path = folder + "/" + name;
        if (name.ends_with(".dir")) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue;
            // Tried without waiting, and held across both unlinks until the descriptor is closed.
            const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (free) {
                ::unlink(path.c_str());
                ::unlink((path.substr(0, path.size() - 4) + ".pag").c_str());
            }
            ::close(fd);
        } else {
            // A .pag's run locked its .dir: while that is there, leave it.
            const std::string dir_path = path.substr(0, path.size() - 4) + ".dir";
            // A .pag already removed with its .dir may still be returned by readdir; the unlink
            // then merely fails. An error other than ENOENT leaves the file.
            if (::access(dir_path.c_str(), F_OK) != 0 && errno == ENOENT)
                ::unlink(path.c_str());
        }
    }
    ::closedir(d);
}

}  // namespace mapdb
