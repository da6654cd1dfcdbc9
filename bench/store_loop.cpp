// SPDX-License-Identifier: ISC
// The reference for ravenet's speed: the same stores into an ndbm map in a
// plain loop of ndbm calls with nothing else to do, with the library's
// defaults.
//
//   store_loop export ALIASES REVERSE PAIRS
//       writes to PAIRS the stores that built the map REVERSE from the alias
//       map ALIASES, in the order of the walk over ALIASES
//   store_loop entries MAP PAIRS
//       writes to PAIRS every entry of MAP as it is stored, in the order of
//       the walk: the stores that make a map of the same content
//   store_loop sort PAIRS SORTED
//       writes to SORTED the stores of PAIRS in the order of gdbm's buckets
//       (ascending hash), one for each key: the last one made under it
//   store_loop PAIRS OUT [BLOCK]
//       stores every entry of PAIRS, in their order, into a new map OUT; with
//       BLOCK, one whose buckets are of BLOCK bytes, reached through the
//       library's memory map with a cache of 16 buckets, as ravenet writes
//       its maps
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <gdbm.h>
#include <ndbm.h>
int _gdbm_hash(datum key);  // exported by gdbm, not in its headers
}

namespace {

datum as_datum(const std::string& s) { return {const_cast<char*>(s.data()), static_cast<int>(s.size())}; }

// The text of a stored value without its leading blanks, with its NUL.
std::string address_key(const datum& d)
{
    std::string s(d.dptr, static_cast<std::size_t>(d.dsize));
    s = s.substr(0, s.find('\0'));
    s.erase(0, s.find_first_not_of(" \t\n\v\f\r"));
    return s + '\0';
}

void write_pair(std::FILE* out, const datum& key, const datum& value)
{
    const std::uint32_t sizes[2] = {static_cast<std::uint32_t>(key.dsize), static_cast<std::uint32_t>(value.dsize)};
    std::fwrite(sizes, sizeof sizes, 1, out);
    std::fwrite(key.dptr, 1, static_cast<std::size_t>(key.dsize), out);
    std::fwrite(value.dptr, 1, static_cast<std::size_t>(value.dsize), out);
}

// PAIRS: for each store, the key size, the value size (32-bit each), the bytes.
int export_stores(char* aliases_path, char* reverse_path, const char* pairs_path)
{
    DBM* aliases = dbm_open(aliases_path, O_RDONLY, 0);
    DBM* lookup = dbm_open(aliases_path, O_RDONLY, 0);
    DBM* reverse = dbm_open(reverse_path, O_RDONLY, 0);
    std::FILE* out = std::fopen(pairs_path, "wb");
    if (aliases == nullptr || lookup == nullptr || reverse == nullptr || out == nullptr)
        return 1;
    for (datum k = dbm_firstkey(aliases); k.dptr != nullptr; k = dbm_nextkey(aliases)) {
        const datum v = dbm_fetch(lookup, k);
        if (v.dptr == nullptr)
            continue;
        const std::string key = address_key(v);
        const datum r = dbm_fetch(reverse, as_datum(key));
        if (r.dptr == nullptr || key.rfind("QD_", 0) == 0)
            continue;
        write_pair(out, as_datum(key), r);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

int export_entries(char* map_path, const char* pairs_path)
{
    DBM* walk = dbm_open(map_path, O_RDONLY, 0);
    DBM* lookup = dbm_open(map_path, O_RDONLY, 0);
    std::FILE* out = std::fopen(pairs_path, "wb");
    if (walk == nullptr || lookup == nullptr || out == nullptr)
        return 1;
    for (datum k = dbm_firstkey(walk); k.dptr != nullptr; k = dbm_nextkey(walk)) {
        const datum v = dbm_fetch(lookup, k);
        if (v.dptr == nullptr)
            return 1;
        write_pair(out, k, v);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

bool read_file(const char* path, std::string& data)
{
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr)
        return false;
    char buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
        data.append(buf, n);
    return std::fclose(in) == 0;
}

struct pair {
    datum key, value;
    std::size_t record;  // offset of its whole record in the file
};

std::vector<pair> pairs_of(std::string& data)
{
    std::vector<pair> pairs;
    for (std::size_t at = 0; at + 8 <= data.size();) {
        std::uint32_t sizes[2];
        std::memcpy(sizes, data.data() + at, sizeof sizes);
        const std::size_t record = at;
        at += sizeof sizes;
        pairs.push_back({{data.data() + at, static_cast<int>(sizes[0])},
                         {data.data() + at + sizes[0], static_cast<int>(sizes[1])}, record});
        at += sizes[0] + sizes[1];
    }
    return pairs;
}

int sort_stores(const char* pairs_path, const char* sorted_path)
{
    std::string data;
    if (!read_file(pairs_path, data))
        return 1;
    std::vector<pair> pairs = pairs_of(data);
    std::vector<std::pair<int, std::size_t>> order;  // (hash, index)
    for (std::size_t i = 0; i < pairs.size(); ++i)
        order.emplace_back(_gdbm_hash(pairs[i].key), i);
    // Stable, and keys tied: a key stored twice comes as a run, last store last.
    const auto bytes = [&](std::size_t i) { return std::string_view(pairs[i].key.dptr, pairs[i].key.dsize); };
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : bytes(a.second) < bytes(b.second);
    });
    std::FILE* out = std::fopen(sorted_path, "wb");
    if (out == nullptr)
        return 1;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const pair& p = pairs[order[i].second];
        if (i + 1 < order.size() && bytes(order[i + 1].second) == bytes(order[i].second))
            continue;
        std::fwrite(data.data() + p.record, 1, 8 + static_cast<std::size_t>(p.key.dsize + p.value.dsize), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

int store_all(const char* pairs_path, char* out_path, int block)
{
    std::string data;
    if (!read_file(pairs_path, data))
        return 1;
    const std::vector<pair> pairs = pairs_of(data);
    int flags = O_RDWR | O_CREAT | O_TRUNC;
    if (block > 0) {
        // The ndbm call has no block size: the .pag is made by gdbm's own.
        GDBM_FILE pag = gdbm_open((std::string(out_path) + ".pag").c_str(), block, GDBM_NEWDB | GDBM_BSEXACT, 0644,
                                  nullptr);
        if (pag == nullptr || gdbm_close(pag) != 0)
            return 1;
        flags = O_RDWR | O_CREAT;
    }
    DBM* out = dbm_open(out_path, flags, 0644);
    if (out == nullptr)
        return 1;
    if (block > 0) {
        int on = 1;
        std::size_t cache = 16;
        gdbm_setopt(out->file, GDBM_SETMMAP, &on, sizeof on);
        gdbm_setopt(out->file, GDBM_SETCACHESIZE, &cache, sizeof cache);
    }
    for (const pair& p : pairs)
        if (dbm_store(out, p.key, p.value, DBM_REPLACE) != 0)
            return 1;
    dbm_close(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "export") == 0)
        return export_stores(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "entries") == 0)
        return export_entries(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "sort") == 0)
        return sort_stores(argv[2], argv[3]);
    if (argc == 3 || argc == 4)
        return store_all(argv[1], argv[2], argc == 4 ? std::atoi(argv[3]) : 0);
    std::fprintf(stderr, "usage: store_loop export ALIASES REVERSE PAIRS\n       store_loop entries MAP PAIRS\n       store_loop sort PAIRS SORTED\n       store_loop PAIRS OUT [BLOCK]\n");
    return 1;
}
