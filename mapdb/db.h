// SPDX-License-Identifier: ISC
// The keyed database layer, over gdbm's ndbm: every map call of both
// programs goes through here, and only here are gdbm's own calls and
// switches named. Callers say how they will use a map; the layer makes the
// library's choices that suit it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "signal_cleanup.h"

namespace mapdb {

// All the keys a new map is to hold, for ndbm_map::shape_for.
struct new_keys {
    // bucket_hash of each key, ascending; a key given more than once comes
    // as many times, in a row.
    std::span<const std::uint32_t> hashes;
    // The stored bytes of the key of hashes[i].
    std::function<std::string_view(std::size_t)> key;
    // The bytes of all the keys and values to be stored, each key once.
    std::size_t data_bytes = 0;
    // What the keys are, for a refusal: "addresses", "alias names".
    std::string_view what;
};

enum class shape_result {
    ready,    // shaped for the keys, ready for their stores
    refused,  // no map holds them at the cost of an ordinary one
    failed,   // the map could not be made anew; errno says why
};

// An input map's two files, opened before the library opens the map:
// without waiting on whatever they are (the open of a FIFO waits for a
// writer for ever), and kept only when both are plain files. The library,
// which opens a map by name, is then led to these very files through names
// of our own, so that nothing put at the map's names since is opened in
// their place. As it holds objects with destructors, it is made before any
// read that a bus error may cut short, and let go once the map is open.
class input_files {
public:
    explicit input_files(const std::string& path);
    ~input_files();
    input_files(const input_files&) = delete;
    input_files& operator=(const input_files&) = delete;

private:
    friend class ndbm_map;
    void lead_to_descriptors();
    void remove_links();

    std::string path_;  // what the library opens: the map's, or our links'
    int error_ = 0;     // why the files were refused, 0 when they were not
    int dir_fd_ = -1, pag_fd_ = -1;
    std::string links_, dir_link_, pag_link_;  // our folder of links, or ""
    std::optional<signal_cleanup> on_signal_;
};

// An open ndbm map, closed when the object goes.
class ndbm_map {
public:
    // Opens an existing map read-only; an unusable map tests false, with
    // errno set (a file that is not a plain file gives EINVAL, or EISDIR).
    static ndbm_map open_read(const input_files& files);
    static ndbm_map open_read(const std::string& path);
    // Creates the map, emptying it if it exists (mode 0644), in the
    // library's own shape, for stores in any order.
    static ndbm_map create(const std::string& path);
    // A test hook: the same with buckets of block_size bytes, to hold the
    // plan's estimates against what the library makes of a block size.
    static ndbm_map create(const std::string& path, std::size_t block_size);
    // Gives a map that create made, and nothing has been stored in, the
    // shape that holds keys at the least cost, ready for their stores in
    // ascending order of bucket_hash, each key once (the last of a run).
    // refused: no block size builds them within half as much time again
    // and a fifth as much room again as as many ordinary keys; the map is
    // left as it was and refusal says why, naming every key of the crowd.
    // failed: the map could not be made anew and is closed.
    shape_result shape_for(const new_keys& keys, std::string& refusal);
    // The map is about to be read in one pass: one walk over every key, or
    // a fetch of each key as the walk gives it. Any other call still works
    // after it, if more slowly.
    void begin_pass();
    // The pass is over: what the library held for it (a memory map as large
    // as the file) is let go, and any later call reads the file.
    void end_pass();

    ndbm_map() = default;
    ndbm_map(ndbm_map&& other) noexcept;
    ndbm_map& operator=(ndbm_map&& other) noexcept;
    ~ndbm_map() { close(); }

    explicit operator bool() const { return db_ != nullptr; }

    // The stored bytes under the exact key bytes, valid until the next call
    // on this map; nullopt when absent.
    std::optional<std::string_view> fetch(std::string_view key);
    // Walks the keys in the library's order; nullopt at the end.
    std::optional<std::string_view> first_key();
    std::optional<std::string_view> next_key();
    // Stores, replacing any value under the key. False on failure.
    bool store(std::string_view key, std::string_view value);
    // Whether the library has reported an error on this map.
    bool failed();
    // Writes out what the library still holds in memory. False on failure.
    bool flush();
    // The library's descriptors of the two files, -1 when not open.
    int dir_fd() const;
    int pag_fd() const;
    // The size of the map's buckets in bytes, how many keys one holds and
    // the depth of its directory, as the library tells them; 0 when not
    // known. Only the tests ask: the shape is the plan's.
    std::size_t block_size();
    std::size_t bucket_capacity();
    unsigned directory_depth();
    void close();
    // Lets go of a handle whose state is unknown (a read cut short by a
    // bus error) without a further call on it: its memory and descriptors
    // stay with the process until it ends.
    void forsake();
    // Why the library failed on this map, in words: the system's reason
    // when a system call failed (saved_errno when the library kept none),
    // else the library's own; "" when it reported nothing.
    std::string failure_reason(int saved_errno = 0) const;
    // Why a read through this map failed, for a reader's message: the
    // system's reason for a failed system call, else that the map is
    // damaged or changed under the read, then the library's words.
    std::string read_failure_reason() const;

private:
    explicit ndbm_map(void* db) : db_(db) {}
    // Makes the map anew at its path with buckets of block_size bytes, set
    // for stores in ascending order of bucket_hash. False when it cannot;
    // the map is then closed.
    bool make_anew(std::size_t block_size);
    void* db_ = nullptr;  // the library's handle, kept opaque here
    std::string path_;    // where create made it, for make_anew
};

// The text of a stored key or value: its bytes up to the first NUL, or all
// of them when there is none.
std::string_view stored_text(std::string_view bytes);

// The library's hash of a key. Stores made in ascending order of it fill the
// map's buckets one after another instead of going back to them at random;
// the order decides only the speed, never the content.
std::uint32_t bucket_hash(std::string_view key);

// Whether two map paths name the same files, through whatever link.
bool same_map(const std::string& a, const std::string& b);

}  // namespace mapdb
