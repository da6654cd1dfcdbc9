// SPDX-License-Identifier: ISC
// The user table built and listed on several threads, a table per share
// (slices.h says what shares, windows and slices are).
//
// The ring is the few windows not yet done with. A window's work comes in
// pieces: reading it, splitting each slice, numbering its group ids, giving
// each share's table its names, and writing its warnings. Any thread takes
// any piece that is ready, so one that is descheduled holds up only the
// piece in its hands, and the rest once the ring is full behind it.
#pragma once

#include <cstdio>
#include <memory>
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
    struct schedule;
    user_table& table_of(unsigned share);

    unsigned threads_;
    sip_key key_;
    std::size_t input_bytes_;
    std::vector<std::unique_ptr<user_table>> tables_;  // one per share, made by its first adder
    group_ids gids_;  // numbered a window at a time, in input order
    std::vector<std::uint16_t> share_of_sum_;  // by byte sum, clamped, + bucket_count + 1
};

// The share that holds a bucket, of shares shares.
unsigned share_of_bucket(int bucket, unsigned shares);

}  // namespace tollern
