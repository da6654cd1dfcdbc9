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

int cannot_open(const std::string& path, int open_errno)
{
    const mapdb::map_fault fault = mapdb::map_open_fault(path, open_errno);
    return complain(stderr, fault.file, "cannot open map: %s", fault.reason.c_str());
}

// What a read that did not reach its end says.
int cannot_read(const std::string& path, const mapdb::ndbm_map& map)
{
    const std::string reason = map.read_failure_reason();
    // Else a key walked had no value, and the library no error: the map
    // changed between the walk and the fetch.
    return cannot(path, "read",
                  !reason.empty() ? reason
                                  : "the map changed while it was read (another program writing it?); run again "
                                    "once it is whole");
}

// Opens the map at path and reads it with read(map), which tells whether
// it read all it was to. The library reads the map through a memory map of
// its file, from the open on: a map rewritten in place under the read is a
// failure to read it, not a bus error. 0 when read, else 1, said why.
template <class Read>
int read_map(const std::string& path, Read read)
{
    mapdb::ndbm_map map;
    int open_errno = 0;
    bool whole = false;
    std::optional<mapdb::input_files> files(path);
    const bool steady = mapdb::catching_bus_error([&] {
        map = mapdb::ndbm_map::open_read(*files);
        open_errno = errno;
        if (map)
            whole = read(map);
    });
    files.reset();  // after the guard: both set the handler of SIGBUS, and undo it in turn
    if (!steady) {
        map.forsake();
        return cannot(path, "read", mapdb::map_cut_short);
    }
    if (!map)
        return cannot_open(path, open_errno);
    if (!whole)
        return cannot_read(path, map);
    return 0;
}

int read_and_print(const std::string& path, std::FILE* out)
{
    using entry = std::pair<std::string, std::string>;
    std::vector<entry> entries;
    // Between two library calls the vector is whole, which is all a read
    // cut short may leave behind.
    const int status = read_map(path, [&](mapdb::ndbm_map& map) {
        for (auto key = map.first_key(); key; key = map.next_key())
            entries.emplace_back(*key, std::string());
        // Each read stops at the first error, whose words are worth telling:
        // after it, gdbm only says that the map needs recovery.
        if (map.failed())
            return false;
        for (entry& e : entries) {
            const auto value = map.fetch(e.first);
            if (!value)
                return false;
            e.second = *value;
        }
        return !map.failed();
    });
    if (status != 0)
        return status;
    std::sort(entries.begin(), entries.end());
    for (const auto& [key, value] : entries)
        std::fprintf(out, "%s\t%s\n", escape(key).c_str(), escape(value).c_str());
    return 0;
}

int look_up_and_print(const std::string& path, const std::vector<std::string>& keys, std::FILE* out)
{
    // Alias maps store each key with its NUL, the stamps without: a key is
    // looked up in the first form, then in the other.
    std::vector<std::string> with_nul(keys.begin(), keys.end());
    for (std::string& k : with_nul)
        k += '\0';
    std::vector<std::optional<std::string>> values(keys.size());
    const int read = read_map(path, [&](mapdb::ndbm_map& map) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::string_view key = with_nul[i];
            auto value = map.fetch(key);
            if (!value && !map.failed())
                value = map.fetch(key.substr(0, key.size() - 1));
            if (map.failed())
                return false;
            if (value)
                values[i] = value->ends_with('\0') ? value->substr(0, value->size() - 1) : *value;
        }
        return true;
    });
    if (read != 0)
        return read;
    int status = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (values[i])
            std::fprintf(out, "%s\n", escape(*values[i]).c_str());
        else
            status = complain(stderr, path, "no entry for %s", escape(keys[i]).c_str());
    }
    return status;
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

int get(const std::string& path, const std::vector<std::string>& keys, std::FILE* out)
{
    try {
        return look_up_and_print(path, keys, out);
    } catch (const std::bad_alloc&) {
        return complain(stderr, path, "cannot read map: %s", std::strerror(ENOMEM));
    }
}

}  // namespace aliasmap
