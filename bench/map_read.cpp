// SPDX-License-Identifier: ISC
// A reader of a map, as the directory service reads one, through the ndbm
// interface: to time against the same map made with other buckets.
//
//   map_read MAP KEYS ROUNDS FETCHES
//
// KEYS holds keys to look up, one a line (each stored with a NUL after it).
// Each of ROUNDS rounds opens the map, fetches the next FETCHES keys of KEYS
// (from the start again at its end) and closes it; every key must be found.
// Prints the map's block size and directory depth.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <gdbm.h>
#include <ndbm.h>
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: map_read MAP KEYS ROUNDS FETCHES\n");
        return 1;
    }
    char* path = argv[1];
    std::vector<std::string> keys;
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);)
        keys.push_back(line + '\0');
    const long rounds = std::strtol(argv[3], nullptr, 10);
    const std::size_t fetches = std::strtoul(argv[4], nullptr, 10);
    if (keys.empty() && fetches > 0)
        return 1;
    std::size_t next = 0, missing = 0;
    int block = 0, depth = 0;
    for (long r = 0; r < rounds; ++r) {
        DBM* db = dbm_open(path, O_RDONLY, 0);
        if (db == nullptr)
            return 1;
        for (std::size_t i = 0; i < fetches; ++i, next = (next + 1) % keys.size()) {
            datum k{keys[next].data(), static_cast<int>(keys[next].size())};
            missing += dbm_fetch(db, k).dptr == nullptr;
        }
        if (r == 0) {
            gdbm_setopt(db->file, GDBM_GETBLOCKSIZE, &block, sizeof block);
            gdbm_setopt(db->file, GDBM_GETDIRDEPTH, &depth, sizeof depth);
        }
        dbm_close(db);
    }
    std::printf("block %d depth %d directory %ld bytes\n", block, depth, 8L << depth);
    return missing == 0 ? 0 : 2;
}
