// SPDX-License-Identifier: ISC
#include "bus_error_guard.h"

#include <csetjmp>
#include <csignal>

namespace mapdb {

namespace {

// Where a bus error jumps to; set only while a guarded read runs.
sigjmp_buf* volatile landing = nullptr;
// What SIGBUS did before the guard: the map writer's cleanup, say.
struct sigaction previous;

void on_bus_error(int sig, siginfo_t* info, void*)
{
    // A page past the end of a mapped file is BUS_ADRERR; anything else (a
    // SIGBUS sent by kill) is not ours to hide: it goes where it would have
    // gone, once this handler returns.
    if (landing != nullptr && info->si_code == BUS_ADRERR)
        siglongjmp(*landing, 1);
    ::sigaction(sig, &previous, nullptr);
    ::raise(sig);
}

}  // namespace

bool run_catching_bus_error(void (*read)(void*), void* context)
{
    struct sigaction act = {};
    act.sa_sigaction = on_bus_error;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    if (::sigaction(SIGBUS, &act, &previous) != 0) {
        read(context);  // unguarded, as before
        return true;
    }
    // Restores what was there on every way out.
    struct restore {
        ~restore()
        {
            landing = nullptr;
            ::sigaction(SIGBUS, &previous, nullptr);
        }
    } restore_on_exit;

    sigjmp_buf env;
    // The signal mask is saved with the place, and put back by the jump:
    // SIGBUS, blocked while the handler runs, is open again after it.
    if (sigsetjmp(env, 1) != 0)
        return false;
    landing = &env;
    read(context);
    landing = nullptr;
    return true;
}

}  // namespace mapdb
