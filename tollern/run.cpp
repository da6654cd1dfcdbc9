// SPDX-License-Identifier: ISC
#include "run.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

#include "group_reader.h"
#include "output.h"
#include "sharing.h"

namespace tollern {

namespace {

// The size of a regular input file, 0 when it cannot be known.
std::size_t input_size(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
}

// Buffers fit to the input when its size is known, so that a small file
// takes little memory; a megabyte otherwise.
std::size_t buffer_size(std::size_t input_bytes)
{
    constexpr std::size_t most = std::size_t{1} << 20;
    return input_bytes == 0 ? most : std::clamp<std::size_t>(input_bytes + 1, 4096, most);
}

}  // namespace

int run(int in_fd, std::string_view input_name, const run_options& opt, int out_fd, std::FILE* err)
{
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

    output out(out_fd, buffer_size(bytes));
    tables.print(out);
    if (!out.flush()) {
        std::fprintf(err, "stdout: %s\n", std::strerror(out.error()));
        return 1;
    }
    if (opt.verbose)
        tables.print_stats(err);
    return 0;
}

}  // namespace tollern
