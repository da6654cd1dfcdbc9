// SPDX-License-Identifier: ISC
// What a process holds that a library may take and must give back: its
// descriptors and its signal dispositions, taken as snapshots to compare;
// and a way to check something in a child process of its own.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testing_support {

// Every descriptor of this process, with the file it refers to.
using fd_table = std::map<int, std::pair<dev_t, ino_t>>;

inline fd_table open_descriptors()
{
    fd_table fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        throw std::runtime_error("cannot list /proc/self/fd");
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        struct stat st;
        if (fd != own && fstat(fd, &st) == 0)
            fds[fd] = {st.st_dev, st.st_ino};
    }
    closedir(d);
    return fds;
}

// The disposition of every signal that has one (handler, flags, mask),
// then the set of blocked signals, one line each.
inline std::vector<std::string> signal_state()
{
    const auto bits = [](const sigset_t& set) {
        std::string s;
        for (int sig = 1; sig < NSIG; ++sig)
            s += sigismember(&set, sig) == 1 ? '1' : '0';
        return s;
    };
    std::vector<std::string> all;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0)
            continue;
        // The C library adds its own restorer flag to every disposition it
        // sets, a default put back included: not a difference a caller sees.
        constexpr int restorer = 0x04000000;
        std::ostringstream line;
        line << "signal " << sig << ": handler " << reinterpret_cast<void*>(sa.sa_handler) << " flags " << std::hex
             << (sa.sa_flags & ~restorer) << " mask " << bits(sa.sa_mask);
        all.push_back(line.str());
    }
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    all.push_back("blocked " + bits(blocked));
    return all;
}

// The lines of after that differ from before, "" when none.
inline std::string changes(const std::vector<std::string>& before, const std::vector<std::string>& after)
{
    std::string out;
    for (std::size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
        const std::string b = i < before.size() ? before[i] : "(none)", a = i < after.size() ? after[i] : "(none)";
        if (a != b)
            out += "was " + b + ", now " + a + "\n";
    }
    return out;
}

inline void callers_handler(int) {}

// Dispositions a caller may have set before it makes a writer: the writer
// must hand back these, not the defaults. Put back as they were when the
// object goes.
class caller_signals {
public:
    caller_signals()
    {
        for (int sig = 1; sig < NSIG; ++sig)
            saved_ok_[sig] = sigaction(sig, nullptr, &saved_[sig]) == 0;
        sigprocmask(SIG_BLOCK, nullptr, &saved_mask_);
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ign, nullptr);
        sigaction(SIGPIPE, &ign, nullptr);
        struct sigaction own = {};
        own.sa_handler = callers_handler;
        own.sa_flags = SA_RESTART;
        sigemptyset(&own.sa_mask);
        sigaddset(&own.sa_mask, SIGUSR2);
        for (int sig : {SIGTERM, SIGXFSZ, SIGUSR1, SIGALRM})
            sigaction(sig, &own, nullptr);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGQUIT);
        sigprocmask(SIG_BLOCK, &block, nullptr);
    }
    ~caller_signals()
    {
        for (int sig = 1; sig < NSIG; ++sig)
            if (saved_ok_[sig])
                sigaction(sig, &saved_[sig], nullptr);
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    }
    caller_signals(const caller_signals&) = delete;
    caller_signals& operator=(const caller_signals&) = delete;

private:
    struct sigaction saved_[NSIG];
    bool saved_ok_[NSIG] = {};
    sigset_t saved_mask_;
};

// Leaves this process unable to start a thread: a process limit of none
// for the user it runs as (root is not held by the limit, so it becomes
// nobody; the check runs in this process and needs nothing from the build
// tree, so even one nobody cannot reach will do). "" once no thread starts,
// else why not. For a child process.
inline std::string forbid_threads()
{
    if (getuid() == 0) {
        const passwd* pw = getpwnam("nobody");
        if (pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
            return "cannot leave root";
    }
    const struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0)
        return "setrlimit failed";
    try {
        std::thread probe([] {});
        probe.join();
        return "a thread started all the same";
    } catch (const std::system_error&) {
    }
    return "";
}

// Runs check in a child process; its answer ("" when all was well), or how
// the child ended when it could not answer.
inline std::string in_child(const std::function<std::string()>& check)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        const std::string answer = check();
        if (!answer.empty() && write(p[1], answer.data(), answer.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(p[1]);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFSIGNALED(ws))
        return answer + "child killed by signal " + std::to_string(WTERMSIG(ws));
    if (WEXITSTATUS(ws) != 0)
        return answer + "child exited " + std::to_string(WEXITSTATUS(ws));
    return answer;
}

}  // namespace testing_support
