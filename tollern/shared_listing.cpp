// SPDX-License-Identifier: ISC
//
// The listing of the shares' tables. Each share renders the lines of its own
// buckets, in bucket order, on its own thread, a chunk at a time and a few
// chunks ahead; the calling thread writes them out bucket by bucket, each
// bucket from the one share that holds it, and renders its own share's
// buckets itself as it comes to them. Which thread finishes first changes
// only how long the writer waits, never what comes next.
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "report.h"
#include "sharing.h"

namespace tollern {

namespace {

// Rendered at a time, and how many such chunks a share may render ahead.
constexpr std::size_t chunk_bytes = std::size_t{1} << 16;
constexpr std::size_t chunks_ahead = 4;

struct chunk {
    std::string text;
    struct piece {
        int bucket;
        std::size_t end;   // in text; the piece begins where the one before ends
        bool bucket_done;  // the last piece of its bucket
    };
    std::vector<piece> pieces;
};

// The chunks a share has rendered and the writer has not yet taken, and
// those written out, to be rendered into again.
struct rendered {
    std::deque<chunk> chunks;
    std::vector<chunk> spare;
    bool done = false;
};

// The next bucket after b that holds users of the listing's share.
int next_bucket(int b, const table_listing& listing)
{
    do
        ++b;
    while (b < bucket_count && listing.bucket_size(b) == 0);
    return b;
}

}  // namespace

void shared_tables::print(output& out)
{
    const auto n = static_cast<unsigned>(shares_.size());
    std::vector<std::optional<table_listing>> listings(n);
    std::vector<rendered> ahead(n);
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    std::exception_ptr failed;

    auto render_share = [&](unsigned me) {
        try {
            listings[me].emplace(table_of(me), gids_);
            const table_listing& listing = *listings[me];
            std::size_t user = 0;
            for (int b = next_bucket(-1, listing); b < bucket_count;) {
                chunk c;
                {
                    const std::lock_guard lock(mutex);
                    if (!ahead[me].spare.empty()) {
                        c = std::move(ahead[me].spare.back());
                        ahead[me].spare.pop_back();
                    }
                }
                c.text.clear();
                c.pieces.clear();
                while (b < bucket_count && c.text.size() < chunk_bytes) {
                    user = listing.render_bucket(b, user, c.text, chunk_bytes);
                    const bool done = user == listing.bucket_size(b);
                    c.pieces.push_back({b, c.text.size(), done});
                    if (done) {
                        b = next_bucket(b, listing);
                        user = 0;
                    }
                }
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || ahead[me].chunks.size() < chunks_ahead; });
                if (stop)
                    return;
                ahead[me].chunks.push_back(std::move(c));
                changed.notify_all();
            }
        } catch (...) {
            const std::lock_guard lock(mutex);
            if (!failed)
                failed = std::current_exception();
        }
        const std::lock_guard lock(mutex);
        ahead[me].done = true;
        changed.notify_all();
    };

    std::vector<std::thread> threads;
    std::vector<bool> on_thread(n, false);
    for (unsigned i = 1; i < n; ++i) {
        try {
            threads.emplace_back(render_share, i);
            on_thread[i] = true;
        } catch (const std::system_error&) {
            break;  // the writer renders the rest itself
        }
    }

    try {
        for (unsigned i = 0; i < n; ++i)
            if (!on_thread[i])
                listings[i].emplace(table_of(i), gids_);
        std::vector<std::optional<chunk>> taken(n);  // the chunk being written, per share
        std::vector<std::size_t> next_piece(n, 0), written(n, 0);
        std::string text;
        for (int b = 0; b < bucket_count; ++b) {
            const unsigned owner = share_of_bucket(b, n);
            if (!on_thread[owner]) {
                const table_listing& listing = *listings[owner];
                for (std::size_t user = 0; user < listing.bucket_size(b);) {
                    text.clear();
                    user = listing.render_bucket(b, user, text, chunk_bytes);
                    out.put(text);
                }
                continue;
            }
            for (;;) {
                std::optional<chunk>& c = taken[owner];
                if (!c || next_piece[owner] == c->pieces.size()) {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return failed || !ahead[owner].chunks.empty() || ahead[owner].done; });
                    if (failed)
                        std::rethrow_exception(failed);
                    if (ahead[owner].chunks.empty()) {
                        c.reset();
                        break;  // the share is listed whole
                    }
                    if (c)
                        ahead[owner].spare.push_back(std::move(*c));
                    c = std::move(ahead[owner].chunks.front());
                    ahead[owner].chunks.pop_front();
                    changed.notify_all();
                    next_piece[owner] = written[owner] = 0;
                }
                const chunk::piece& p = c->pieces[next_piece[owner]];
                if (p.bucket != b)
                    break;
                out.put(std::string_view(c->text).substr(written[owner], p.end - written[owner]));
                written[owner] = p.end;
                ++next_piece[owner];
                if (p.bucket_done)
                    break;
            }
        }
    } catch (...) {
        {
            const std::lock_guard lock(mutex);
            stop = true;
            changed.notify_all();
        }
        for (std::thread& t : threads)
            t.join();
        throw;
    }
    for (std::thread& t : threads)
        t.join();
}

}  // namespace tollern
