#include "run.h"

#include <ctime>

#include "db.h"
#include "reverse_pass.h"
#include "stamp.h"

namespace ravenet {

int run(const std::string& input, const std::string& output, bool verbose, std::FILE* msgs)
{
    // Lookups go through one handle so that they never move the walk of the other.
    ndbm_map lookup = ndbm_map::open_read(input);
    ndbm_map walk = lookup ? ndbm_map::open_read(input) : ndbm_map();
    if (!walk) {
        std::fprintf(msgs, "Unable to open input database %s\n", input.c_str());
        return 1;
    }
    // Creating the output empties it: never when it is the input itself.
    ndbm_map out = mapdb::same_map(input, output) ? ndbm_map() : ndbm_map::create(output);
    if (!out) {
        std::fprintf(msgs, "Unable to open output database %s\n", output.c_str());
        return 1;
    }

    const pass_result pass = build_reverse_map(lookup, walk, out, verbose ? msgs : nullptr);
    if (pass == pass_result::read_failed) {
        std::fprintf(msgs, "Unable to read input database %s\n", input.c_str());
        return 1;
    }
    const bool written = pass == pass_result::done && stamp_map(out, std::time(nullptr), host_name()) &&
                         !out.failed();
    lookup.close();
    walk.close();
    out.close();
    if (!written) {
        std::fprintf(msgs, "Unable to write output database %s\n", output.c_str());
        return 1;
    }
    return 0;
}

}  // namespace ravenet
