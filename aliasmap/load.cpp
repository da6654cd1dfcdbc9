// SPDX-License-Identifier: ISC
#include "load.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "aliases_file.h"
#include "bucket_plan.h"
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

// The name with its NUL, as it is stored.
std::string_view stored_name(const alias& a) { return {a.name.c_str(), a.name.size() + 1}; }

// An alias with the library's hash of its stored name, to store the map in
// the order of its buckets.
struct hashed {
    std::uint32_t hash;
    const aliasmap::alias* entry;
};

// Gives the new map the shape planned for all the names, before the first
// store, then stores them in the order of their hash. The names are
// distinct: one key each.
bool store_all(const std::vector<alias>& aliases, mapdb::ndbm_map& map, const std::string& map_path)
{
    std::vector<hashed> order;
    order.reserve(aliases.size());
    for (const auto& a : aliases)
        order.push_back({mapdb::bucket_hash(stored_name(a)), &a});
    std::sort(order.begin(), order.end(), [](const hashed& x, const hashed& y) {
        return x.hash != y.hash ? x.hash < y.hash : x.entry->name < y.entry->name;
    });
    std::vector<std::uint32_t> hashes(order.size());
    std::transform(order.begin(), order.end(), hashes.begin(), [](const hashed& h) { return h.hash; });
    const mapdb::bucket_plan plan = mapdb::plan_buckets(hashes);
    if (!plan.fits) {
        const auto in_crowd = [&](const hashed& h) { return mapdb::in_crowd(h.hash, plan.crowd); };
        const std::string reason =
            mapdb::refusal_reason(plan.crowd, "alias names", std::find_if(order.begin(), order.end(), in_crowd)->entry->name);
        complain(stderr, map_path, "%s", reason.c_str());
        return false;
    }
    if (!map.prepare(plan, mapdb::store_order::hash)) {
        const int err = errno;
        complain(stderr, map_path, "cannot create map%s", mapdb::with_reason(err).c_str());
        return false;
    }
    for (const hashed& h : order) {
        const alias& a = *h.entry;
        // Both with their terminating NUL, the form aliases are read in.
        if (!map.store(stored_name(a), {a.expansion.c_str(), a.expansion.size() + 1})) {
            const int err = errno;
            complain(stderr, map_path, "cannot store alias %s%s", a.name.c_str(), mapdb::with_reason(err).c_str());
            return false;
        }
    }
    return true;
}

int write_map(const std::vector<alias>& aliases, const std::string& map_path)
{
    mapdb::map_writer writer(map_path);
    if (!writer)
        return complain(stderr, map_path.empty() ? "''" : map_path, "cannot create map: %s", writer.failure_reason().c_str());
    if (const std::string remark = writer.remark(); !remark.empty())
        complain(stderr, "", "%s", remark.c_str());
    if (!store_all(aliases, writer.map(), map_path))
        return 1;
    // The run ends with the map: in place and status 0, or the old one.
    if (!writer.commit_as_last_step())
        return complain(stderr, map_path, "cannot write map: %s", writer.failure_reason().c_str());
    if (const std::string caveat = writer.caveat(); !caveat.empty())
        complain(stderr, "", "%s", caveat.c_str());
    return 0;
}

}  // namespace

int load(const std::string& aliases_path, const std::string& map_path)
{
    // Out of memory, the load fails on the file it was at; the text is let
    // go before the map is built, and the writer's temporaries as it unwinds.
    std::vector<alias> aliases;
    try {
        std::string text;
        if (const int err = read_whole_file(aliases_path, text); err != 0)
            return complain(stderr, aliases_path, "%s", std::strerror(err));
        aliases = parse_aliases(text, aliases_path, stderr);
    } catch (const std::bad_alloc&) {
        return complain(stderr, aliases_path, "%s", std::strerror(ENOMEM));
    }
    try {
        return write_map(aliases, map_path);
    } catch (const std::bad_alloc&) {
        return complain(stderr, map_path, "cannot write map: %s", std::strerror(ENOMEM));
    }
}


}  // namespace aliasmap
