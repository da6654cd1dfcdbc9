// SPDX-License-Identifier: ISC
// tollern: list every group member with the ids of the groups naming it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "run.h"

namespace {

struct options {
    const char* input = nullptr;  // nullptr: standard input
    bool verbose = false;
};

// "-v" counts only as the first argument; with it, a file is named only when
// exactly one more argument follows. Anything else first is the file name.
options parse_options(int argc, char** argv)
{
    options opt;
    opt.verbose = argc >= 2 && std::strcmp(argv[1], "-v") == 0;
    if (opt.verbose ? argc == 3 : argc >= 2)
        opt.input = argv[opt.verbose ? 2 : 1];
    return opt;
}

// Closes the input on every way out of main.
struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd > STDERR_FILENO)
            ::close(fd);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    // Warnings can come by the thousand; write them 64 KiB at a time.
    static char err_buf[1 << 16];
    std::setvbuf(stderr, err_buf, _IOFBF, sizeof err_buf);

    const options opt = parse_options(argc, argv);
    int fd = STDIN_FILENO;
    if (opt.input != nullptr) {
        fd = ::open(opt.input, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(opt.input);
            return 1;
        }
    }
    const fd_closer closer{fd};
    try {
        tollern::run_options run_opt;
        run_opt.verbose = opt.verbose;
        run_opt.threads = tollern::thread_count(std::getenv("TOLLERN_THREADS"));
        return tollern::run(fd, opt.input != nullptr ? opt.input : "stdin", run_opt, STDOUT_FILENO, stderr);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        std::perror("malloc");
        return 1;
    }
}
