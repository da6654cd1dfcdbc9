// SPDX-License-Identifier: ISC
#include "dump.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "bus_error_guard.h"
#include "complaint.h"
#include "db.h"
#include "map_error.h"

namespace aliasmap {

std::string escape(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

namespace {

int cannot(const std::string& path, const char* what, const std::string& reason)
{
    return complain(stderr, path, "cannot %s map%s%s", what, reason.empty() ? "" : ": ", reason.c_str());
}

int read_and_print(const std::string& path, std::FILE* out)
{
    using entry = std::pair<std::string, std::string>;
    std::vector<entry> entries;
    mapdb::ndbm_map map;
    int open_errno = 0;
    bool whole = false;
    // The library reads the map through a memory map of its file, from the
    // open on: a map rewritten in place under the read is a failure to
    // read it, not a bus error. Between two library calls the vector is
    // whole, which is all a read cut short may leave behind.
    std::optional<mapdb::input_files> files(path);
    const bool steady = mapdb::catching_bus_error([&] {
        map = mapdb::ndbm_map::open_read(*files);
        open_errno = errno;
        if (!map)
            return;
        for (auto key = map.first_key(); key; key = map.next_key())
            entries.emplace_back(*key, std::string());
        // Each read stops at the first error, whose words are worth telling:
        // after it, gdbm only says that the map needs recovery.
        if (map.failed())
            return;
        for (entry& e : entries) {
            const auto value = map.fetch(e.first);
            if (!value)
                return;
            e.second = *value;
        }
        whole = !map.failed();
    });
    files.reset();  // after the guard: both set the handler of SIGBUS, and undo it in turn
    if (!steady) {
        map.forsake();
        return cannot(path, "read", mapdb::map_cut_short);
    }
    if (!map) {
        const mapdb::map_fault fault = mapdb::map_open_fault(path, open_errno);
        return complain(stderr, fault.file, "cannot open map: %s", fault.reason.c_str());
    }
    if (!whole) {
        const std::string reason = map.read_failure_reason();
        // Else a key walked had no value, and the library no error: the
        // map changed between the walk and the fetch.
        return cannot(path, "read",
                      !reason.empty() ? reason
                                      : "the map changed while it was read (another program writing it?); run "
                                        "again once it is whole");
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [key, value] : entries)
        std::fprintf(out, "%s\t%s\n", escape(key).c_str(), escape(value).c_str());
    return 0;
}

}  // namespace

int dump(const std::string& path, std::FILE* out)
{
    // A want of memory is thrown between two library calls, the map whole.
    try {
        return read_and_print(path, out);
    } catch (const std::bad_alloc&) {
        return complain(stderr, path, "cannot read map: %s", std::strerror(ENOMEM));
    }
}

}  // namespace aliasmap
