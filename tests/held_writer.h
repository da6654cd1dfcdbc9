// SPDX-License-Identifier: ISC
// Map writers held in child processes: runs in progress, and runs killed
// while they built, as a later run finds them.
#pragma once

#include <csignal>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "map_writer.h"
#include "ravenet_map_util.h"

namespace testing_support {

// A writer in a child process, stopped once its temporaries exist, until
// told to commit (or killed).
struct held_writer {
    pid_t pid = -1;
    int go = -1;       // write 'c' to commit
    std::string temp;  // its temporary map's path
};

inline held_writer start_held_writer(const std::string& out, const std::string& address)
{
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(go[1]);
        mapdb::map_writer w(out);
        if (!w || !w.map().store(z(address), z("held")))
            _exit(3);
        if (write(ready[1], w.temp_path().data(), w.temp_path().size()) < 0)
            _exit(4);
        close(ready[1]);
        char c = 0;
        if (read(go[0], &c, 1) != 1 || c != 'c')
            _exit(5);
        _exit(w.commit() ? 0 : 6);
    }
    close(ready[1]);
    close(go[0]);
    held_writer h{pid, go[1], {}};
    char buf[4096];
    for (ssize_t n; (n = read(ready[0], buf, sizeof buf)) > 0;)
        h.temp.append(buf, static_cast<std::size_t>(n));
    close(ready[0]);
    return h;
}

inline int wait_for(pid_t pid)
{
    int ws = 0;
    waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// The temporaries of a run killed while it built, as a later run finds them.
inline void leave_dead_run(const std::string& out)
{
    const held_writer dead = start_held_writer(out, "dead@host");
    kill(dead.pid, SIGKILL);
    wait_for(dead.pid);
    close(dead.go);
}

}  // namespace testing_support
