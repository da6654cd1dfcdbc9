#include "run.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

#include "group_reader.h"
#include "output.h"
#include "report.h"
#include "user_table.h"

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

int run(int in_fd, std::string_view input_name, bool verbose, int out_fd, std::FILE* err)
{
    const std::size_t bytes = input_size(in_fd);
    group_reader reader(in_fd, err, buffer_size(bytes));
    user_table table(err, bytes);
    while (const group_record* rec = reader.next_group()) {
        table.begin_group(rec->gr_gid);
        do
            table.add_memberships(rec->gr_mem);
        while (reader.next_members());
    }
    table.done_adding();
    if (reader.read_error() != 0) {
        std::fprintf(err, "%.*s: %s\n", static_cast<int>(input_name.size()), input_name.data(),
                     std::strerror(reader.read_error()));
        return 1;
    }
    // Warnings first, should both streams share one file.
    std::fflush(err);

    output out(out_fd, buffer_size(bytes));
    print_table(table, out);
    if (!out.flush()) {
        std::fprintf(err, "stdout: %s\n", std::strerror(out.error()));
        return 1;
    }
    if (verbose)
        print_stats(table, err);
    return 0;
}

}  // namespace tollern
