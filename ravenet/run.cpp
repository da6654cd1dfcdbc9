#include "run.h"

#include <ctime>
#include <optional>
#include <string>

#include "db.h"
#include "map_writer.h"
#include "reverse_pass.h"
#include "stamp.h"

namespace ravenet {

namespace {

std::string crowd_reason(const crowded_addresses& crowd)
{
    const std::string shared = crowd.bits == 31 ? "one hash"
                                                : "the first " + std::to_string(crowd.bits) + " bits of their hash";
    return std::to_string(crowd.count) + " addresses share " + shared + ", more than a map can hold; among them " +
           crowd.example;
}

}  // namespace

int run(const std::string& input, const std::string& output, bool verbose, std::FILE* msgs)
{
    // Lookups go through one handle so that they never move the walk of the other.
    ndbm_map lookup = ndbm_map::open_read(input);
    ndbm_map walk = lookup ? ndbm_map::open_read(input) : ndbm_map();
    if (!walk) {
        std::fprintf(msgs, "Unable to open input database %s\n", input.c_str());
        return 1;
    }
    // The reverse map would take the place of the alias map it is made
    // from: a map is never built over its own input.
    const bool own_input = mapdb::same_map(input, output);
    std::optional<mapdb::map_writer> out;
    if (!own_input)
        out.emplace(output);
    if (own_input || !*out) {
        std::fprintf(msgs, "Unable to open output database %s\n", output.c_str());
        return 1;
    }

    crowded_addresses crowd;
    const pass_result pass =
        build_reverse_map(lookup, walk, out->map(), verbose ? msgs : nullptr, store_order::bucket, &crowd);
    if (pass == pass_result::read_failed) {
        std::fprintf(msgs, "Unable to read input database %s\n", input.c_str());
        return 1;
    }
    if (pass == pass_result::crowded) {
        // Refused before the first store: the old map stays.
        std::fprintf(msgs, "Unable to write output database %s\n", output.c_str());
        std::fprintf(stderr, "ravenet: %s: %s\n", output.c_str(), crowd_reason(crowd).c_str());
        return 1;
    }
    const bool written = pass == pass_result::done && stamp_map(out->map(), std::time(nullptr), host_name()) &&
                         out->commit();
    lookup.close();
    walk.close();
    if (!written) {
        std::fprintf(msgs, "Unable to write output database %s\n", output.c_str());
        return 1;
    }
    return 0;
}

}  // namespace ravenet
