// SPDX-License-Identifier: ISC
// What a map costs its readers, through the ndbm interface: the time to open
// it and close it again, and to fetch keys at random, on a fresh handle and
// on one that has been used a while.
//
//   map_read MAP OPENS FETCHES SEED
//
// prints one line: the block size, the directory's depth and bytes, the
// microseconds of an open and close, and the nanoseconds of a fetch, the
// first FETCHES / 100 after an open (cold) and all FETCHES (warm).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <gdbm.h>
#include <ndbm.h>
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

datum as_datum(const std::string& s) { return {const_cast<char*>(s.data()), static_cast<int>(s.size())}; }

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: map_read MAP OPENS FETCHES SEED\n");
        return 1;
    }
    char* path = argv[1];
    const long opens = std::strtol(argv[2], nullptr, 10);
    const std::size_t fetches = std::strtoul(argv[3], nullptr, 10);
    std::mt19937_64 rng(std::strtoull(argv[4], nullptr, 10));

    DBM* db = dbm_open(path, O_RDONLY, 0);
    if (db == nullptr)
        return 1;
    std::vector<std::string> keys;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
        keys.emplace_back(k.dptr, static_cast<std::size_t>(k.dsize));
    int block = 0, depth = 0;
    gdbm_setopt(db->file, GDBM_GETBLOCKSIZE, &block, sizeof block);
    gdbm_setopt(db->file, GDBM_GETDIRDEPTH, &depth, sizeof depth);
    dbm_close(db);
    if (keys.empty())
        return 1;
    std::vector<const std::string*> order(fetches);
    for (auto& k : order)
        k = &keys[rng() % keys.size()];

    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < opens; ++i) {
        DBM* d = dbm_open(path, O_RDONLY, 0);
        if (d == nullptr)
            return 1;
        dbm_close(d);
    }
    const double open_us = 1e6 * seconds_since(t0) / static_cast<double>(opens);

    // Cold: a fresh handle for each hundredth of the fetches.
    const std::size_t cold_n = std::max<std::size_t>(1, fetches / 100);
    double cold = 0;
    std::size_t found = 0;
    for (int round = 0; round < 10; ++round) {
        DBM* d = dbm_open(path, O_RDONLY, 0);
        t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < cold_n; ++i)
            found += dbm_fetch(d, as_datum(*order[(round * cold_n + i) % fetches])).dptr != nullptr;
        cold += seconds_since(t0);
        dbm_close(d);
    }
    DBM* d = dbm_open(path, O_RDONLY, 0);
    t0 = std::chrono::steady_clock::now();
    for (const std::string* k : order)
        found += dbm_fetch(d, as_datum(*k)).dptr != nullptr;
    const double warm = seconds_since(t0);
    dbm_close(d);
    if (found != fetches + 10 * cold_n)
        return 2;
    std::printf("block %d depth %d dir_bytes %ld open_us %.1f cold_fetch_ns %.0f warm_fetch_ns %.0f\n", block, depth,
                8L << depth, open_us, 1e9 * cold / static_cast<double>(10 * cold_n),
                1e9 * warm / static_cast<double>(fetches));
    return 0;
}
