// SPDX-License-Identifier: ISC
#include "load.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "aliases_file.h"
#include "complaint.h"
#include "db.h"
#include "map_error.h"
#include "map_writer.h"

namespace aliasmap {

namespace {

// The whole file into text; the errno of a failure, or 0.
int read_whole_file(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // Room for the whole file at once, and the byte the reader may add.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        text.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buf[1 << 16];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            text.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) {
            err = n == 0 ? 0 : errno;
            break;
        }
    }
    ::close(fd);
    return err;
}

// Gives the new map the shape planned for all the names, before the first
// store, then stores them in the order of their hash. The names are
// distinct: one key each.
bool store_all(const aliases_read& read, mapdb::ndbm_map& map, const std::string& map_path)
{
    const std::vector<alias>& entries = read.entries;
    std::vector<std::uint32_t> hashes(entries.size());
    std::transform(entries.begin(), entries.end(), hashes.begin(), [](const alias& a) { return a.hash; });
    const mapdb::new_keys keys{hashes, [&](std::size_t i) { return entries[i].stored_name(); }, read.stored_bytes,
                               "alias names"};
    std::string refusal;
    switch (map.shape_for(keys, refusal)) {
    case mapdb::shape_result::ready:
        break;
    case mapdb::shape_result::refused:
        complain(stderr, map_path, "%s", refusal.c_str());
        return false;
    case mapdb::shape_result::failed:
        complain(stderr, map_path, "cannot create map%s", mapdb::with_reason(errno).c_str());
        return false;
    }
    // The entries' bytes lie in the order of the text, met here in another:
    // each is asked for well before its store, which then finds it at hand.
    constexpr std::size_t ahead = 16;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + ahead < entries.size())
            __builtin_prefetch(entries[i + ahead].name);
        const alias& a = entries[i];
        // Both with their terminating NUL, the form aliases are read in.
        if (!map.store(a.stored_name(), a.stored_expansion())) {
            const int err = errno;
            complain(stderr, map_path, "cannot store alias %s%s", a.name, mapdb::with_reason(err).c_str());
            return false;
        }
    }
    return true;
}

int write_map(const aliases_read& read, const std::string& map_path)
{
    mapdb::map_writer writer(map_path);
    if (!writer)
        return complain(stderr, map_path.empty() ? "''" : map_path, "cannot create map: %s", writer.failure_reason().c_str());
    if (const std::string remark = writer.remark(); !remark.empty())
        complain(stderr, "", "%s", remark.c_str());
    if (!store_all(read, writer.map(), map_path))
        return 1;
    // The run ends with the map: in place and status 0, or the old one.
    if (!writer.commit_as_last_step())
        return complain(stderr, map_path, "cannot write map: %s", writer.failure_reason().c_str());
    if (const std::string caveat = writer.caveat(); !caveat.empty())
        complain(stderr, "", "%s", caveat.c_str());
    return 0;
}

// The text at path read and reported on; false, said why, when it cannot
// be read. Out of memory, the failure is the text's.
bool read_text(const std::string& path, std::string& text, aliases_read& read)
{
    try {
        if (const int err = read_whole_file(path, text); err != 0) {
            complain(stderr, path, "%s", std::strerror(err));
            return false;
        }
        read = read_aliases(text);
        report(read.notices, path, stderr);
    } catch (const std::bad_alloc&) {
        complain(stderr, path, "%s", std::strerror(ENOMEM));
        return false;
    }
    return true;
}

}  // namespace

int load(const std::string& aliases_path, const std::string& map_path, bool strict)
{
    // The entries are the text's own bytes: it lives until the map is in.
    std::string text;
    aliases_read read;
    if (!read_text(aliases_path, text, read))
        return 1;
    if (strict && !read.notices.empty()) {
        const std::size_t lines = lines_reported(read.notices);
        return complain(stderr, map_path, "not replaced: %zu line%s of %s reported", lines, lines == 1 ? "" : "s",
                        aliases_path.c_str());
    }
    // Out of memory, the failure is the map's; the writer's temporaries go
    // as it unwinds.
    try {
        return write_map(read, map_path);
    } catch (const std::bad_alloc&) {
        return complain(stderr, map_path, "cannot write map: %s", std::strerror(ENOMEM));
    }
}

int check(const std::string& aliases_path)
{
    std::string text;
    aliases_read read;
    if (!read_text(aliases_path, text, read))
        return 1;
    return read.notices.empty() ? 0 : 1;
}

}  // namespace aliasmap
