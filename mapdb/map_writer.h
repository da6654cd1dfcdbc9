// SPDX-License-Identifier: ISC
// Puts a new map in place whole or not at all.
//
// The map is built under a temporary name beside the output,
//   DIR/.BASE.new-PID-RANDOM.dir and .pag
// (see temp_names.h), both created exclusively, then flushed to disk and
// renamed over the output's files, .dir first and .pag last. The output's
// own files are never opened for writing, so a reader sees the old map or
// the new one, and a run that fails or is interrupted, by any signal that
// ends it, leaves the old map as it was and no temporary behind.
//
// Whatever can be known before the renames is checked before the map is
// built: that the output names a map (a name ending in '/' would make the
// hidden files DIR/.dir and DIR/.pag), that the folder can be written and
// opened to flush it, and that the output's names can be replaced (a folder
// there cannot).
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "db.h"
#include "signal_cleanup.h"

namespace mapdb {

class map_writer {
public:
    // Creates the temporary map for the output at path, first removing the
    // temporaries that a dead run left for the same output. Tests false when
    // the output cannot be written, with failure() telling why and errno
    // set.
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
    // output. False on any failure, with failure() telling why: the
    // temporaries are gone and the output is as it was. (Should the second
    // rename fail, the old .dir is put back where the filesystem can swap
    // two names at once.) True once the new map is in place: should the
    // folder then not flush, caveat() says so.
    bool commit();
    // As commit, for a program whose run ends with it. The signals that end
    // a run wait while the renames are done, as with commit; once the new
    // map is in place they stay held off for the rest of the process, which
    // then ends with the status of its success, never by a signal with its
    // new map already there. Should the renames fail they strike, the old
    // map in place.
    bool commit_as_last_step();

    // After a commit that put the new map in place, "" or "folder: reason":
    // the folder did not flush, so the renames may not last a power cut.
    std::string caveat() const { return caveat_; }

    // Drops the new map and its temporaries now, and lets go of the folder.
    void abandon();

    // For the last failure, "" when none: "file: reason", the file being the
    // one at fault (the output, one of its files, or its folder, by its
    // absolute path when it is the folder the program runs in; never a
    // temporary, which is gone), and the reason alone.
    std::string failure() const { return failed_file_.empty() ? failure_ : failed_file_ + ": " + failure_; }
    const std::string& failure_reason() const { return failure_; }

    // A remark on the output's name for the one who ran us, "" when none:
    // "file: remark". A name ending in .dir or .pag is built as named (its
    // files are x.pag.dir and x.pag.pag), but was most likely meant as the
    // map's own name.
    std::string remark() const;

    // A test hook: the temporary map's path, without .dir or .pag.
    const std::string& temp_path() const { return temp_; }

private:
    bool start();
    bool fail(const std::string& file, int err, const char* hint = nullptr);
    bool check_replaceable(const std::string& file);
    bool create_temporaries();
    void remove_temporaries();
    bool rename_into_place();
    bool commit(bool hold_signals);

    std::string out_;       // the output map's path, without .dir or .pag
    std::string folder_;    // the folder both live in
    std::string temp_;      // the temporary map's path, without extension
    std::string temp_dir_, temp_pag_;
    int folder_fd_ = -1;    // opened first: the flush after the renames needs it
    int dir_fd_ = -1;       // our own handles on the temporaries: the lock,
    int pag_fd_ = -1;       // the flush and the mode go through them
    mode_t new_mode_ = 0644;
    bool live_ = false;     // temporaries exist and are ours to remove
    std::optional<signal_cleanup> on_signal_;  // while live_
    std::string failed_file_, failure_;
    std::string caveat_;
    ndbm_map map_;
};

}  // namespace mapdb
