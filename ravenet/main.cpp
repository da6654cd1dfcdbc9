// SPDX-License-Identifier: ISC
// ravenet: build the reverse map of a mail alias map, address -> alias.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "run.h"

int main(int argc, char** argv)
{
    bool verbose = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (argv[i][1] == 'v')
            verbose = true;
        else if (argv[i][1] == '\0')
            // A lone dash has no letter to name: it is named whole, so that no
            // NUL byte reaches the output (and the cron mail).
            std::printf("Unknown option -\n");
        else
            std::printf("Unknown option %c\n", argv[i][1]);
    }
    int status = 1;
    if (argc - i != 2) {
        std::printf("Usage: ravenet <input> <output>\n");
    } else {
        try {
            status = ravenet::run(argv[i], argv[i + 1], verbose, stdout);
        } catch (const std::bad_alloc&) {
            // Not even the operands could be held: the run stopped before
            // its first step.
            std::printf("Unable to open input database %s\n", argv[i]);
            std::fflush(stdout);
            std::fprintf(stderr, "ravenet: %s: %s\n", argv[i], std::strerror(ENOMEM));
        }
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "ravenet: stdout: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}
