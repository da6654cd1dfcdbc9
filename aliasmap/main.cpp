// SPDX-License-Identifier: ISC
// aliasmap: load an aliases text file into an ndbm map, or dump a map.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aliases_file.h"
#include "bucket_plan.h"
#include "db.h"
#include "dump.h"
#include "map_error.h"
#include "map_writer.h"

namespace {

int usage()
{
    std::fprintf(stderr, "aliasmap: usage: aliasmap load ALIASES MAP | aliasmap dump MAP\n");
    return 1;
}

int help()
{
    std::printf("Usage: aliasmap load ALIASES MAP\n"
                "       aliasmap dump MAP\n"
                "       aliasmap --help | --version\n"
                "\n"
                "load: make the ndbm map MAP (MAP.pag and MAP.dir) of the aliases text file\n"
                "      ALIASES, replacing any map of that name whole.\n"
                "dump: print every entry of MAP as KEY<TAB>VALUE, sorted.\n"
                "\n"
                "See aliasmap(8).\n");
    return 0;
}

int version()
{
    std::printf("aliasmap (%s) %s\n", RELEASE_PACKAGE, RELEASE_VERSION);
    return 0;
}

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
std::string_view stored_name(const aliasmap::alias& a) { return {a.name.c_str(), a.name.size() + 1}; }

// An alias with the library's hash of its stored name, to store the map in
// the order of its buckets.
struct hashed {
    std::uint32_t hash;
    const aliasmap::alias* alias;
};

// Gives the new map the shape planned for all the names, before the first
// store, then stores them in the order of their hash. The names are
// distinct: one key each.
bool store_all(const std::vector<aliasmap::alias>& aliases, mapdb::ndbm_map& map, const std::string& map_path)
{
    std::vector<hashed> order;
    order.reserve(aliases.size());
    for (const auto& a : aliases)
        order.push_back({mapdb::bucket_hash(stored_name(a)), &a});
    std::sort(order.begin(), order.end(), [](const hashed& x, const hashed& y) {
        return x.hash != y.hash ? x.hash < y.hash : x.alias->name < y.alias->name;
    });
    std::vector<std::uint32_t> hashes(order.size());
    std::transform(order.begin(), order.end(), hashes.begin(), [](const hashed& h) { return h.hash; });
    const mapdb::bucket_plan plan = mapdb::plan_buckets(hashes);
    if (!plan.fits) {
        const auto in_crowd = [&](const hashed& h) { return mapdb::in_crowd(h.hash, plan.crowd); };
        const std::string reason =
            mapdb::refusal_reason(plan.crowd, "alias names", std::find_if(order.begin(), order.end(), in_crowd)->alias->name);
        std::fprintf(stderr, "aliasmap: %s: %s\n", map_path.c_str(), reason.c_str());
        return false;
    }
    if (!map.prepare(plan, mapdb::store_order::hash)) {
        const int err = errno;
        std::fprintf(stderr, "aliasmap: %s: cannot create map%s\n", map_path.c_str(), mapdb::with_reason(err).c_str());
        return false;
    }
    for (const hashed& h : order) {
        const aliasmap::alias& a = *h.alias;
        // Both with their terminating NUL, the form aliases are read in.
        if (!map.store(stored_name(a), {a.expansion.c_str(), a.expansion.size() + 1})) {
            const int err = errno;
            std::fprintf(stderr, "aliasmap: %s: cannot store alias %s%s\n", map_path.c_str(), a.name.c_str(),
                         mapdb::with_reason(err).c_str());
            return false;
        }
    }
    return true;
}

int load(const std::string& aliases_path, const std::string& map_path)
{
    std::string text;
    if (const int err = read_whole_file(aliases_path, text); err != 0) {
        std::fprintf(stderr, "aliasmap: %s: %s\n", aliases_path.c_str(), std::strerror(err));
        return 1;
    }
    const auto aliases = aliasmap::parse_aliases(text, aliases_path, stderr);
    mapdb::map_writer writer(map_path);
    if (!writer) {
        std::fprintf(stderr, "aliasmap: %s: cannot create map: %s\n", map_path.empty() ? "''" : map_path.c_str(),
                     writer.failure_reason().c_str());
        return 1;
    }
    if (const std::string remark = writer.remark(); !remark.empty())
        std::fprintf(stderr, "aliasmap: %s\n", remark.c_str());
    if (!store_all(aliases, writer.map(), map_path))
        return 1;
    if (!writer.commit()) {
        std::fprintf(stderr, "aliasmap: %s: cannot write map: %s\n", map_path.c_str(), writer.failure_reason().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int status;
    if (argc == 4 && std::strcmp(argv[1], "load") == 0)
        status = load(argv[2], argv[3]);
    else if (argc == 3 && std::strcmp(argv[1], "dump") == 0)
        status = aliasmap::dump(argv[2], stdout);
    else if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        status = help();
    else if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        status = version();
    else
        status = usage();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "aliasmap: stdout: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}
