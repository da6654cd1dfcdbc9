// SPDX-License-Identifier: ISC
// The user table built and listed on several threads.
//
// A share is the part of the 8209 buckets one table holds, one per thread;
// a window is whole lines read at a time, cut into a slice per share (a
// long line among its members); the ring is the few windows not yet done
// with. A window's work comes in pieces: reading it, splitting each slice
// into names filed by share, numbering its group ids, and giving each
// share's table its names. Any thread takes any piece that is ready, so one
// that is descheduled holds up only the piece in its hands, and the rest
// once the ring is full behind it.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "group_ids.h"
#include "group_reader.h"
#include "output.h"
#include "siphash.h"
#include "user_table.h"

namespace tollern {

class shared_tables {
public:
    // Up to threads shares, keyed with key. input_bytes, when known, sizes
    // the tables.
    shared_tables(unsigned threads, sip_key key, std::size_t input_bytes);
    shared_tables(const shared_tables&) = delete;
    shared_tables& operator=(const shared_tables&) = delete;
    ~shared_tables();

    // Reads every group of the input into the tables, the warnings on err
    // in input order. On a read error the reading stops: input.read_error().
    void build(line_source& input, std::FILE* err);

    // Writes the listing on out.
    void print(output& out);

    // The report of the buckets' use, on err.
    void print_stats(std::FILE* err) const;

private:
    struct share;
    struct window;
    void work(unsigned me, line_source& input, std::FILE* err);
    void read_next(std::unique_lock<std::mutex>& lock, line_source& input);
    void cut(window& w) const;
    void split(window& w, unsigned slice);
    void number_groups(window& w);
    void number_split(std::unique_lock<std::mutex>& lock);
    void add(window& w, unsigned share);
    void write_added(std::unique_lock<std::mutex>& lock, std::FILE* err);
    void write_warnings(window& w, std::FILE* err);
    std::size_t block_after(const window& w) const;
    user_table& table_of(unsigned share);

    unsigned threads_;
    sip_key key_;
    std::size_t input_bytes_;
    std::vector<std::unique_ptr<share>> shares_;
    group_ids gids_;  // numbered a window at a time, in input order
    std::vector<std::uint16_t> share_of_sum_;  // by byte sum, clamped, + bucket_count + 1

    // The ring of windows, and how far the shares are through the input.
    std::vector<std::unique_ptr<window>> ring_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t read_ = 0;      // windows read
    std::uint64_t numbered_ = 0;  // windows split, their group ids numbered
    std::uint64_t written_ = 0;   // windows added by every share and their warnings written: their places are free
    std::uint64_t lines_written_ = 0;  // lines in those windows
    std::size_t full_block_ = 0;  // the input's block, as it came
    std::size_t block_ = 0;       // the block for the windows read next
    bool reading_ = false;
    bool numbering_ = false;
    bool writing_ = false;
    bool input_done_ = false;
    std::exception_ptr failed_;
};

// The share that holds a bucket, of shares shares.
unsigned share_of_bucket(int bucket, unsigned shares);

}  // namespace tollern
