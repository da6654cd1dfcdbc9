// SPDX-License-Identifier: ISC
#include "run.h"

#include <cerrno>
#include <ctime>
#include <optional>
#include <sys/stat.h>
#include <string>

#include "bus_error_guard.h"
#include "db.h"
#include "map_error.h"
#include "map_writer.h"
#include "reverse_pass.h"
#include "stamp.h"

namespace ravenet {

using mapdb::ndbm_map;

namespace {

// The reason on standard error, below the message on standard output, for
// whoever reads a cron job's mail.
void say_why(const std::string& file, const std::string& reason)
{
    if (!reason.empty())
        std::fprintf(stderr, "ravenet: %s: %s\n", file.c_str(), reason.c_str());
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Why the input is not a map that can be opened, with a hint when it names
// a map's file or some other file in place of a map.
std::string open_failure(const std::string& input, int err)
{
    std::string reason = mapdb::map_open_failure_reason(input, err);
    for (const char* ext : {".pag", ".dir"}) {
        const std::string_view e = ext;
        if (input.size() > e.size() && input.ends_with(e)) {
            const std::string name = input.substr(0, input.size() - e.size());
            if (exists(name + ".dir"))
                return reason + " (give the map's name, " + name + ", without " + ext + ")";
        }
    }
    if (!exists(input + ".dir") && exists(input))
        return "not a map (give the map's name, without .dir or .pag; to make a map of an aliases text, "
               "use aliasmap load)";
    return reason;
}

const char* const cut_short =
    "the map changed size while it was read (another program rewrote it in place); run again once it is whole";

}  // namespace

int run(const std::string& input, const std::string& output, bool verbose, std::FILE* msgs)
{
    // Lookups go through one handle so that they never move the walk of the other.
    ndbm_map lookup, walk;
    int open_errno = 0;
    // Opening reads the map's directory, through the memory map already.
    const bool steady = mapdb::catching_bus_error([&] {
        lookup = ndbm_map::open_read(input);
        if (lookup)
            walk = ndbm_map::open_read(input);
        open_errno = errno;
    });
    if (!steady) {
        lookup.forsake();
        walk.forsake();
        std::fprintf(msgs, "Unable to read input database %s\n", input.c_str());
        say_why(input, cut_short);
        return 1;
    }
    if (!walk) {
        std::fprintf(msgs, "Unable to open input database %s\n", input.c_str());
        say_why(input, open_failure(input, open_errno));
        return 1;
    }
    // The reverse map would take the place of the alias map it is made
    // from: a map is never built over its own input.
    if (mapdb::same_map(input, output)) {
        std::fprintf(msgs, "Unable to open output database %s\n", output.c_str());
        say_why(output, "names the input map's own files; give the output another name");
        return 1;
    }
    mapdb::map_writer out(output);
    if (!out) {
        std::fprintf(msgs, "Unable to open output database %s\n", output.c_str());
        std::fprintf(stderr, "ravenet: %s\n", out.failure().c_str());
        return 1;
    }

    std::string refusal;
    const pass_result pass =
        build_reverse_map(lookup, walk, out.map(), verbose ? msgs : nullptr, store_order::bucket, &refusal);
    if (pass == pass_result::read_failed || pass == pass_result::input_changed) {
        std::fprintf(msgs, "Unable to read input database %s\n", input.c_str());
        say_why(input, pass == pass_result::input_changed ? cut_short
                       : walk.failed()                    ? walk.failure_reason()
                                                          : lookup.failure_reason());
        return 1;
    }
    if (pass == pass_result::crowded) {
        // Refused before the first store: the old map stays.
        std::fprintf(msgs, "Unable to write output database %s\n", output.c_str());
        say_why(output, refusal);
        return 1;
    }
    lookup.close();
    walk.close();
    std::string why;
    if (pass != pass_result::done || !stamp_map(out.map(), std::time(nullptr), host_name())) {
        if (const std::string reason = out.map().failure_reason(errno); !reason.empty())
            why = output + ": " + reason;
    } else if (verbose && (std::fflush(msgs) != 0 || std::ferror(msgs))) {
        // The trace was not all written: the run fails, and so the old map
        // stays, rather than a new one with a failure reported over it.
        return 1;
    } else if (!out.commit()) {
        why = out.failure();
    } else {
        return 0;
    }
    std::fprintf(msgs, "Unable to write output database %s\n", output.c_str());
    if (!why.empty())
        std::fprintf(stderr, "ravenet: %s\n", why.c_str());
    return 1;
}

}  // namespace ravenet
