#include "run.h"

#include <cstring>

#include "group_reader.h"
#include "output.h"
#include "report.h"
#include "user_table.h"

namespace tollern {

int run(int in_fd, std::string_view input_name, bool verbose, int out_fd, std::FILE* err)
{
    group_reader reader(in_fd, err);
    user_table table(err);
    while (const group_record* rec = reader.next_group()) {
        table.begin_group(rec->gr_gid);
        table.add_memberships(rec->gr_mem);
    }
    table.done_adding();
    if (reader.read_error() != 0) {
        std::fprintf(err, "%.*s: %s\n", static_cast<int>(input_name.size()), input_name.data(),
                     std::strerror(reader.read_error()));
        return 1;
    }
    // Warnings first, should both streams share one file.
    std::fflush(err);

    output out(out_fd);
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
