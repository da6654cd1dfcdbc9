#include "map_writer.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace mapdb {

namespace {

constexpr const char* temp_marker = ".new-";

// The signals that end a run early and after which the temporaries must go.
constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP};

class signals_blocked {
public:
    signals_blocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : fatal_signals)
            sigaddset(&set, sig);
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_blocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

private:
    sigset_t old_;
};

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

std::string random_part()
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s(6, ' ');
    for (char& c : s)
        c = chars[rd() % (sizeof chars - 1)];
    return s;
}

// Whether name, a file in the output's folder, is one of the temporary
// files of the map whose base name is base; the pid of the run that made it
// goes to pid.
bool is_temporary_of(const std::string& name, const std::string& base, pid_t& pid)
{
    // .BASE.new-PID-XXXXXX.dir or .pag
    const std::string prefix = "." + base + temp_marker;
    if (!name.starts_with(prefix) || name.size() < prefix.size() + 1 + 1 + 6 + 4)
        return false;
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    const std::string_view ext = rest.substr(rest.size() - 4);
    if (ext != ".dir" && ext != ".pag")
        return false;
    rest.remove_suffix(4);
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || rest.size() - dash - 1 != 6)
        return false;
    long long n = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    for (char c : rest.substr(dash + 1))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    pid = static_cast<pid_t>(n);
    return n > 0;
}

// Removes the temporaries of base in folder that a run which is gone left
// behind: its pid is no longer alive, and nobody holds the lock on its
// .dir. A run in progress keeps both, so it never loses its files to us.
void remove_stale(const std::string& folder, const std::string& base)
{
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr)
        return;
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        pid_t pid = 0;
        if (!is_temporary_of(name, base, pid) || pid == self)
            continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        const std::string path = folder + "/" + name;
        if (name.ends_with(".dir")) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue;
            const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (free) {
                ::unlink(path.c_str());
                ::unlink((path.substr(0, path.size() - 4) + ".pag").c_str());
            }
            ::close(fd);
        } else {
            // A .pag's run locked its .dir: while that is there, leave it.
            const std::string dir_path = path.substr(0, path.size() - 4) + ".dir";
            if (::access(dir_path.c_str(), F_OK) != 0 && errno == ENOENT)
                ::unlink(path.c_str());
        }
    }
    ::closedir(d);
}

bool fsync_folder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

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

}  // namespace

// Writers in progress, for the signal handler. Changed only with the
// signals blocked, so the handler never sees a list half linked.
struct live_writers {
    static void add(map_writer* w);
    static void drop(map_writer* w);
    static void on_signal(int sig);

    static inline map_writer* head = nullptr;
    static inline struct sigaction saved[std::size(fatal_signals)];
    static inline struct sigaction saved_xfsz;
};

void live_writers::on_signal(int sig)
{
    // Only async-signal-safe calls here: unlink of paths made beforehand.
    for (map_writer* w = head; w != nullptr; w = w->next_live_) {
        ::unlink(w->temp_dir_.c_str());
        ::unlink(w->temp_pag_.c_str());
    }
    // Then die of the signal as if it had never been caught.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void live_writers::add(map_writer* w)
{
    signals_blocked blocked;
    if (head == nullptr) {
        for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
            ::sigaction(fatal_signals[i], nullptr, &saved[i]);
            // A signal the caller ignores (nohup) stays ignored.
            if (saved[i].sa_handler == SIG_IGN)
                continue;
            struct sigaction act = {};
            act.sa_handler = on_signal;
            sigemptyset(&act.sa_mask);
            for (int sig : fatal_signals)
                sigaddset(&act.sa_mask, sig);
            ::sigaction(fatal_signals[i], &act, nullptr);
        }
        // Past a file size limit a write then fails with EFBIG, which is
        // reported like a full disk, instead of killing the run.
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ign, &saved_xfsz);
    }
    w->next_live_ = head;
    head = w;
}

void live_writers::drop(map_writer* w)
{
    signals_blocked blocked;
    for (map_writer** p = &head; *p != nullptr; p = &(*p)->next_live_)
        if (*p == w) {
            *p = w->next_live_;
            break;
        }
    w->next_live_ = nullptr;
    if (head == nullptr) {
        for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
            ::sigaction(fatal_signals[i], &saved[i], nullptr);
        ::sigaction(SIGXFSZ, &saved_xfsz, nullptr);
    }
}

map_writer::map_writer(const std::string& path) : out_(path)
{
    const std::size_t slash = path.rfind('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    // A new map gets 0644 less the umask, which can only be read by setting it.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    new_mode_ = 0644 & ~mask;

    remove_stale(folder_, base);
    const std::string stem = folder_ + "/." + base + temp_marker + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100 && !live_; ++attempt) {
        temp_ = stem + random_part();
        temp_dir_ = temp_ + ".dir";
        temp_pag_ = temp_ + ".pag";
        live_writers::add(this);
        live_ = create_temporaries();
        if (!live_) {
            const int err = errno;
            live_writers::drop(this);
            errno = err;
            if (err != EEXIST)
                return;
        }
    }
    if (!live_)
        return;
    // The library opens the files we made; that they are the same files,
    // and not something put there meanwhile, is checked.
    map_ = ndbm_map::create(temp_);
    if (!map_ || !same_file(map_.dir_fd(), dir_fd_) || !same_file(map_.pag_fd(), pag_fd_)) {
        const int err = map_ ? EEXIST : errno;
        abandon();
        errno = err;
    }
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
        live_writers::drop(this);
    }
    close_fd(pag_fd_);
    close_fd(dir_fd_);
}

bool map_writer::commit()
{
    if (!live_ || !map_)
        return false;
    // The map may have been made anew since: it must still be in our files.
    bool ok = same_file(map_.dir_fd(), dir_fd_) && same_file(map_.pag_fd(), pag_fd_) && map_.flush() &&
              !map_.failed();
    map_.close();
    ok = ok && ::fsync(pag_fd_) == 0 && ::fsync(dir_fd_) == 0 &&
         carry_over_attributes(dir_fd_, out_ + ".dir", new_mode_) &&
         carry_over_attributes(pag_fd_, out_ + ".pag", new_mode_);
    if (!ok) {
        abandon();
        return false;
    }
    {
        // Once the renames begin, a signal waits until they are done: the
        // output then holds the whole new map, not a half-made switch.
        signals_blocked blocked;
        // The .dir is the same few marker bytes for every map, so between
        // the two renames a reader still opens the whole old map.
        ok = ::rename(temp_dir_.c_str(), (out_ + ".dir").c_str()) == 0 &&
             ::rename(temp_pag_.c_str(), (out_ + ".pag").c_str()) == 0;
        if (!ok) {
            remove_temporaries();
        }
        live_ = false;
        live_writers::drop(this);
    }
    close_fd(pag_fd_);
    close_fd(dir_fd_);
    // The renames last through a power cut only once the folder is on disk.
    return fsync_folder(folder_) && ok;
}

}  // namespace mapdb
