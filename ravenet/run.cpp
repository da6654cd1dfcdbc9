// SPDX-License-Identifier: ISC
#include "run.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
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

// "file: reason", what follows "ravenet: " on standard error; "" when there
// is no reason to give.
std::string about(const std::string& file, const std::string& reason)
{
    return reason.empty() ? reason : file + ": " + reason;
}

// A failure's line on standard output, then its cause on standard error.
// Cron mails both streams through one pipe, where standard output waits in
// its buffer: it is flushed first, so that the mail reads in that order.
int fail(std::FILE* msgs, const char* what, const std::string& map, const std::string& why)
{
    std::fprintf(msgs, "%s %s\n", what, map.c_str());
    std::fflush(msgs);
    if (!why.empty())
        std::fprintf(stderr, "ravenet: %s\n", why.c_str());
    return 1;
}

const char* const cannot_open_input = "Unable to open input database";
const char* const cannot_read_input = "Unable to read input database";
const char* const cannot_open_output = "Unable to open output database";
const char* const cannot_write_output = "Unable to write output database";

// What a failure at this point of the run says, and of which map.
struct step {
    const char* what;
    const std::string* map;
};

// Out of memory: the step's line and its cause, with nothing allocated.
int fail_for_memory(std::FILE* msgs, const step& now)
{
    std::fprintf(msgs, "%s %s\n", now.what, now.map->c_str());
    std::fflush(msgs);
    std::fprintf(stderr, "ravenet: %s: %s\n", now.map->c_str(), std::strerror(ENOMEM));
    return 1;
}

int run_steps(const std::string& input, const std::string& output, bool verbose, std::FILE* msgs, step& now)
{
    // Lookups go through one handle so that they never move the walk of the other.
    ndbm_map lookup, walk;
    int open_errno = 0;
    std::optional<mapdb::input_files> files(input);
    // Opening reads the map's directory, through the memory map already.
    const bool steady = mapdb::catching_bus_error([&] {
        lookup = ndbm_map::open_read(*files);
        if (lookup)
            walk = ndbm_map::open_read(*files);
        open_errno = errno;
    });
    files.reset();  // after the guard: both set the handler of SIGBUS, and undo it in turn
    if (!steady) {
        lookup.forsake();
        walk.forsake();
        return fail(msgs, cannot_read_input, input, about(input, mapdb::map_cut_short));
    }
    if (!walk) {
        const mapdb::map_fault fault = mapdb::map_open_fault(input, open_errno);
        return fail(msgs, cannot_open_input, input, about(fault.file, fault.reason));
    }
    // The reverse map would take the place of the alias map it is made
    // from: a map is never built over its own input.
    if (mapdb::same_map(input, output))
        return fail(msgs, cannot_open_output, output,
                    about(output, "names the input map's own files; give the output another name"));
    now = {cannot_open_output, &output};
    mapdb::map_writer out(output);
    if (!out)
        return fail(msgs, cannot_open_output, output, out.failure());
    if (const std::string remark = out.remark(); !remark.empty())
        std::fprintf(stderr, "ravenet: %s\n", remark.c_str());

    now = {cannot_write_output, &output};
    std::string refusal;
    const pass_result pass = build_reverse_map(lookup, walk, out.map(), verbose ? msgs : nullptr, refusal);
    if (pass == pass_result::input_too_large)
        return fail(msgs, cannot_read_input, input, about(input, std::strerror(ENOMEM)));
    if (pass == pass_result::input_changed)
        return fail(msgs, cannot_read_input, input, about(input, mapdb::map_cut_short));
    if (pass == pass_result::read_failed)
        return fail(msgs, cannot_read_input, input,
                    about(input, walk.failed() ? walk.read_failure_reason() : lookup.read_failure_reason()));
    if (pass == pass_result::crowded)  // refused before the first store: the old map stays
        return fail(msgs, cannot_write_output, output, about(output, refusal));
    lookup.close();
    walk.close();
    if (pass != pass_result::done || !stamp_map(out.map(), std::time(nullptr), host_name()))
        return fail(msgs, cannot_write_output, output, about(output, out.map().failure_reason(errno)));
    // What is left to say goes out before the new map is put in place: a
    // trace or a message not all written fails the run, and so the old map
    // stays, rather than a new one with a failure reported over it. The
    // entry says why, as for every failure to write standard output.
    if (std::fflush(msgs) != 0 || std::ferror(msgs))
        return 1;
    // From the renames on, the run ends with its map: in place and status
    // 0, or the old map and a failure.
    if (!out.commit_as_last_step())
        return fail(msgs, cannot_write_output, output, out.failure());
    if (const std::string caveat = out.caveat(); !caveat.empty())
        std::fprintf(stderr, "ravenet: %s\n", caveat.c_str());
    return 0;
}

}  // namespace

int run(const std::string& input, const std::string& output, bool verbose, std::FILE* msgs)
{
    // Out of memory, the run fails at the step it had reached, as any other
    // failure there would; the writer's temporaries go as it unwinds.
    step now = {cannot_open_input, &input};
    try {
        return run_steps(input, output, verbose, msgs, now);
    } catch (const std::bad_alloc&) {
        return fail_for_memory(msgs, now);
    }
}

}  // namespace ravenet
