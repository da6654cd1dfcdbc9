// SPDX-License-Identifier: ISC
#include "signal_cleanup.h"

#include <unistd.h>
#include <utility>
#include <vector>

namespace mapdb {

namespace {

// Every signal whose default action ends the process. SIGXFSZ is not among
// them: past a file size limit the writer wants the write to fail (EFBIG,
// reported like a full disk), so it is ignored instead.
const std::vector<int>& ending_signals()
{
    static const std::vector<int> sigs = [] {
        std::vector<int> v = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,
                              SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM,
                              SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS};
#ifdef SIGSTKFLT
        v.push_back(SIGSTKFLT);
#endif
#ifdef SIGPOLL
        v.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
        v.push_back(SIGPWR);
#endif
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
            v.push_back(sig);
        return v;
    }();
    return sigs;
}

sigset_t ending_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals())
        sigaddset(&set, sig);
    return set;
}

}  // namespace

signals_blocked::signals_blocked()
{
    const sigset_t set = ending_set();
    ::sigprocmask(SIG_BLOCK, &set, &old_);
}

signals_blocked::~signals_blocked()
{
    if (restore_)
        ::sigprocmask(SIG_SETMASK, &old_, nullptr);
}

// The registered files, for the handler. Changed only with the signals
// blocked, so the handler never sees the list half linked.
struct cleanup_list {
    static void on_signal(int sig, siginfo_t* info, void*);
    static void install();
    static void restore();

    static inline signal_cleanup* head = nullptr;
    static inline struct sigaction saved[NSIG];
    static inline bool changed[NSIG];
};

void cleanup_list::on_signal(int sig, siginfo_t* info, void*)
{
    // Only async-signal-safe calls here: unlink of paths made beforehand.
    for (const signal_cleanup* c = head; c != nullptr; c = c->next_) {
        ::unlink(c->a_);
        ::unlink(c->b_);
    }
    // Then end as if we had never been there, through what we displaced:
    // the default action, or a crash reporter such as a sanitizer's. A fault
    // of the program's own strikes again when the faulting instruction runs
    // again; a signal that was sent is sent anew, and strikes once we return,
    // since it is blocked while we are here.
    ::sigaction(sig, &saved[sig], nullptr);
    const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
    if (!fault || info == nullptr || info->si_code <= 0)
        ::raise(sig);
}

void cleanup_list::install()
{
    struct sigaction act = {};
    act.sa_sigaction = on_signal;
    act.sa_flags = SA_SIGINFO;
    act.sa_mask = ending_set();
    for (int sig : ending_signals()) {
        changed[sig] = false;
        if (::sigaction(sig, nullptr, &saved[sig]) != 0)
            continue;
        // A signal the caller ignores (nohup) stays ignored.
        if (saved[sig].sa_handler == SIG_IGN)
            continue;
        changed[sig] = ::sigaction(sig, &act, nullptr) == 0;
    }
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    changed[SIGXFSZ] = ::sigaction(SIGXFSZ, &ign, &saved[SIGXFSZ]) == 0;
}

void cleanup_list::restore()
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (std::exchange(changed[sig], false))
            ::sigaction(sig, &saved[sig], nullptr);
}

signal_cleanup::signal_cleanup(const std::string& a, const std::string& b) : a_(a.c_str()), b_(b.c_str())
{
    signals_blocked blocked;
    if (cleanup_list::head == nullptr)
        cleanup_list::install();
    next_ = cleanup_list::head;
    cleanup_list::head = this;
}

signal_cleanup::~signal_cleanup()
{
    signals_blocked blocked;
    for (signal_cleanup** p = &cleanup_list::head; *p != nullptr; p = &(*p)->next_)
        if (*p == this) {
            *p = next_;
            break;
        }
    if (cleanup_list::head == nullptr)
        cleanup_list::restore();
}

}  // namespace mapdb
