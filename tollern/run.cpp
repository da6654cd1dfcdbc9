// SPDX-License-Identifier: ISC
#include "run.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "group_reader.h"
#include "mapped_array.h"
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

// The input's buffer: fit to a small file, a megabyte otherwise.
std::size_t buffer_size(std::size_t input_bytes)
{
    constexpr std::size_t most = std::size_t{1} << 20;
    return input_bytes == 0 ? most : std::clamp<std::size_t>(input_bytes + 1, 4096, most);
}

// The glibc tunable that puts the heap in huge pages.
constexpr std::string_view hugetlb_tunable = "glibc.malloc.hugetlb";

// Whether tunables (GLIBC_TUNABLES, or nullptr) set it to 1 or 2.
bool heap_in_huge_pages(const char* tunables)
{
    const std::string_view all = tunables != nullptr ? tunables : "";
    const std::size_t at = all.find(hugetlb_tunable);
    if (at == std::string_view::npos)
        return false;
    const std::string_view value = all.substr(at + hugetlb_tunable.size());
    return value.starts_with("=1") || value.starts_with("=2");
}

// The process-wide choices of a run on several threads. By default each
// thread would take 8 MiB of stack and an arena reserving 64 MiB or more,
// address space that alone could exceed a ulimit -v sized for the input;
// the big arrays are mapped apart from malloc, so one arena costs nothing
// measurable. With the heap in huge pages, blocks up to a megabyte (the
// indexes' shards most of all) come from it, not small pages of their own.
void set_up_for_threads()
{
    ::mallopt(M_ARENA_MAX, 1);
    if (heap_in_huge_pages(std::getenv("GLIBC_TUNABLES"))) {
        constexpr std::size_t heap_blocks = std::size_t{1} << 20;
        ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(heap_blocks));
        heap_array_bytes = heap_blocks;
    }
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) == 0) {
        ::pthread_attr_setstacksize(&attr, 1u << 20);
        ::pthread_setattr_default_np(&attr);
        ::pthread_attr_destroy(&attr);
    }
}

}  // namespace

std::optional<std::string> tunables_with_huge_page_heap(const char* old)
{
    const std::string_view was = old != nullptr ? old : "";
    if (was.find(hugetlb_tunable) != std::string_view::npos)
        return std::nullopt;
    return (was.empty() ? "" : std::string(was) + ":") + std::string(hugetlb_tunable) + "=1";
}

// A first write to a small page costs some 10 us here, and the threads'
// faults wait on one another: with the heap in huge pages, 8 threads took
// 0.94 of the time on a 41 MB file and 0.88 on a 37 MB one, while a small
// file would not repay starting again (2 ms). glibc reads that choice only
// from the environment it starts with.
void restart_with_huge_page_heap(int in_fd, unsigned threads, char** argv)
{
    constexpr std::size_t least_input = std::size_t{4} << 20;
    if (threads < 2 || input_size(in_fd) < least_input)
        return;
    constexpr const char* name = "GLIBC_TUNABLES";
    const char* const set = std::getenv(name);
    const std::optional<std::string> was = set != nullptr ? std::optional<std::string>(set) : std::nullopt;
    const std::optional<std::string> tunables = tunables_with_huge_page_heap(set);
    if (!tunables || ::setenv(name, tunables->c_str(), 1) != 0)
        return;
    ::execv("/proc/self/exe", argv);
    // No /proc, or no exec allowed: the run goes on in this process.
    if (was)
        ::setenv(name, was->c_str(), 1);
    else
        ::unsetenv(name);
}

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
    line_source input(in_fd, opt.window != 0 ? opt.window : buffer_size(bytes));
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
