// SPDX-License-Identifier: ISC
// The user table built and listed on several threads: the users are shared
// out by bucket, one table per share.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "crew.h"
#include "group_reader.h"
#include "output.h"
#include "siphash.h"
#include "user_table.h"

namespace tollern {

// The threads a run may use: the cores this process may run on, or the
// number in TOLLERN_THREADS when it holds a positive one.
unsigned thread_count();

class shared_tables {
public:
    // Up to threads shares, keyed with key. input_bytes, when known, sizes
    // the tables.
    shared_tables(unsigned threads, sip_key key, std::size_t input_bytes);
    shared_tables(const shared_tables&) = delete;
    shared_tables& operator=(const shared_tables&) = delete;
    ~shared_tables();

    // Reads every group of the input into the tables, writing the warnings
    // on err in the order of the input. An input that comes whole in its
    // first window of under a megabyte takes one share. On a read error the
    // reading stops; see input.read_error().
    void build(line_source& input, std::FILE* err);

    // Writes the listing on out.
    void print(output& out);

    // The report of the buckets' use, on err.
    void print_stats(std::FILE* err) const;

private:
    struct share;
    struct slice;
    void cut(std::string_view window, std::uint64_t first_line);
    void parse(slice& c);
    void take(unsigned me, std::size_t upto);
    void write_warnings(std::size_t upto, std::FILE* err);
    unsigned owner(std::string_view name) const;
    static unsigned share_of_bucket(int bucket, unsigned shares);
    user_table& table_of(unsigned share);

    unsigned threads_;
    sip_key key_;
    std::size_t input_bytes_;
    std::optional<crew> crew_;
    std::vector<std::unique_ptr<share>> shares_;
    std::vector<std::unique_ptr<slice>> slices_;
    std::vector<std::uint16_t> share_of_sum_;  // by byte sum + bucket_count
};

}  // namespace tollern
