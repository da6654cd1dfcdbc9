// Puts a new map in place whole or not at all.
//
// The map is built under a temporary name beside the output,
//   DIR/.BASE.new-PID-RANDOM.dir and .pag,
// both created exclusively, then flushed to disk and renamed over the
// output's files, .dir first and .pag last. The output's own files are never
// opened for writing, so a reader sees the old map or the new one, and a run
// that fails or is interrupted leaves the old map as it was.
#pragma once

#include <string>
#include <sys/types.h>

#include "db.h"

namespace mapdb {

class map_writer {
public:
    // Creates the temporary map for the output at path, first removing the
    // temporaries that a dead run left for the same output. Tests false when
    // it cannot be created, with errno telling why.
    explicit map_writer(const std::string& path);
    // Removes the temporaries unless the map was committed.
    ~map_writer();
    map_writer(const map_writer&) = delete;
    map_writer& operator=(const map_writer&) = delete;

    explicit operator bool() const { return static_cast<bool>(map_); }

    // The new map, to store every entry into before commit.
    ndbm_map& map() { return map_; }

    // Flushes the new map to disk, gives it the output's permission bits
    // (and, run as root, its owner and group) and renames it over the
    // output. False on any failure: the temporaries are gone and the output
    // is as it was. (Should the second rename fail, the .dir, the same bytes
    // for every map, is already the new one; should the folder not flush
    // after the renames, the new map is in place but not known to be on disk.)
    bool commit();

    // Drops the new map and its temporaries now.
    void abandon();

    // The temporary map's path, without .dir or .pag.
    const std::string& temp_path() const { return temp_; }

private:
    friend struct live_writers;  // the signal handler's list of writers in progress

    bool create_temporaries();
    void remove_temporaries();

    std::string out_;       // the output map's path, without .dir or .pag
    std::string folder_;    // the folder both live in
    std::string temp_;      // the temporary map's path, without extension
    std::string temp_dir_, temp_pag_;
    int dir_fd_ = -1;       // our own handles on the temporaries: the lock,
    int pag_fd_ = -1;       // the flush and the mode go through them
    mode_t new_mode_ = 0644;
    bool live_ = false;     // temporaries exist and are ours to remove
    map_writer* next_live_ = nullptr;
    ndbm_map map_;
};

}  // namespace mapdb
