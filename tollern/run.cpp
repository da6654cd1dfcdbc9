// SPDX-License-Identifier: ISC
#include "run.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "group_reader.h"
#include "output.h"
#include "sharing.h"
#include "thread_policy.h"

namespace tollern {

namespace {

// The size of a regular input file, 0 when it cannot be known.
std::size_t input_size(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
}

// The window size: fit to a small file, a megabyte otherwise.
std::size_t default_window_size(std::size_t input_bytes)
{
    constexpr std::size_t most = std::size_t{1} << 20;
    return input_bytes == 0 ? most : std::clamp<std::size_t>(input_bytes + 1, 4096, most);
}

// The process-wide choices of a run on several threads, all made here.
// By default each thread would take 8 MiB of stack and an arena reserving
// 64 MiB or more, address space that alone could exceed a ulimit -v sized
// for the input; the big arrays are mapped apart from malloc, so one arena
// costs nothing measurable.
void set_up_for_threads()
{
    ::mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) == 0) {
        ::pthread_attr_setstacksize(&attr, 1u << 20);
        ::pthread_setattr_default_np(&attr);
        ::pthread_attr_destroy(&attr);
    }
}

}  // namespace

unsigned thread_count(const char* setting)
{
    const std::string_view s = setting != nullptr ? setting : "";
    unsigned n = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (error == std::errc() && end == s.data() + s.size() && n >= 1 && n <= thread_policy::available_cores())
        return n;
    return thread_policy::default_threads();
}

int run(int in_fd, std::string_view input_name, const run_options& opt, int out_fd, std::FILE* err)
{
    if (opt.threads > 1)
        set_up_for_threads();
    const std::size_t bytes = input_size(in_fd);
    line_source input(in_fd, opt.window_size != 0 ? opt.window_size : default_window_size(bytes));
    shared_tables tables(opt.threads, opt.key ? *opt.key : random_sip_key(), bytes);
    tables.build(input, err);
    if (input.read_error() != 0) {
        std::fprintf(err, "%.*s: %s\n", static_cast<int>(input_name.size()), input_name.data(),
                     std::strerror(input.read_error()));
        return 1;
    }
    // Warnings first, should both streams share one file.
    std::fflush(err);
    // What the build let go of goes back before the listing takes more.
    ::malloc_trim(0);

    output out(out_fd);
    tables.print(out);
    if (out.error() != 0) {
        std::fprintf(err, "stdout: %s\n", std::strerror(out.error()));
        return 1;
    }
    if (opt.verbose)
        tables.print_stats(err);
    return 0;
}

}  // namespace tollern
