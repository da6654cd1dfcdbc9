// SPDX-License-Identifier: ISC
// The listing of the shares' tables, each share's gathered on a thread of
// its own, then cut into ranges of about one size that every thread
// renders a few ahead of the writer, which writes them in order. Which
// thread renders a range changes only how long the writer waits.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "report.h"
#include "sharing.h"
#include "thread_policy.h"

namespace tollern {

namespace {

// Bytes of listing a range holds, about, and the texts of the ring per
// thread: enough that none waits, few enough that the heap reuses them.
constexpr std::size_t range_bytes = std::size_t{64} << 10;
constexpr std::size_t ahead_per_thread = 2;

// Where a range begins: a bucket and a user in it.
struct place {
    int bucket;
    std::size_t user;
};

}  // namespace

void shared_tables::print(output& out)
{
    const auto n = static_cast<unsigned>(tables_.size());
    std::vector<std::optional<table_listing>> listings(n);
    thread_policy::run_jobs(n, [&](unsigned i) {
        gids_.write_short_ids(i, n);
        listings[i].emplace(table_of(i), gids_);
    });
    auto listing_of = [&](int bucket) -> const table_listing& { return *listings[share_of_bucket(bucket, n)]; };

    std::vector<place> starts{{0, 0}};
    std::size_t bytes = 0;
    for (int b = 0; b < bucket_count; ++b) {
        const table_listing& l = listing_of(b);
        for (std::size_t u = 0; u < l.bucket_size(b); ++u) {
            bytes += l.line_bytes(b, u);
            if (bytes >= range_bytes) {
                starts.push_back({b, u + 1});
                bytes = 0;
            }
        }
    }
    starts.push_back({bucket_count, 0});
    const std::size_t ranges = starts.size() - 1;

    // Ranges are rendered into a ring of texts: a range waits for the one a
    // ring before it to be written, which bounds how far the rendering runs
    // ahead of the writer.
    std::vector<listing_text> texts(ahead_per_thread * n);
    std::vector<char> rendered(ranges, 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t claimed = 0, written = 0;
    std::exception_ptr failed;

    auto job = [&](unsigned me) {
        std::unique_lock lock(mutex);
        while (!failed) {
            // Thread 0 writes, rendering the next itself if no other has.
            if (me == 0 && written < ranges && rendered[written] != 0) {
                const listing_text& text = texts[written % texts.size()];
                lock.unlock();
                out.put({text.room.data(), text.used});
                lock.lock();
                ++written;
                changed.notify_all();
            } else if (claimed < std::min(ranges, written + texts.size())) {
                const std::size_t i = claimed++;
                lock.unlock();
                listing_text& text = texts[i % texts.size()];
                text.used = 0;
                try {
                    const place from = starts[i], to = starts[i + 1];
                    for (int b = from.bucket; b <= to.bucket && b < bucket_count; ++b) {
                        const table_listing& l = listing_of(b);
                        l.render(b, b == from.bucket ? from.user : 0, b == to.bucket ? to.user : l.bucket_size(b), text);
                    }
                } catch (...) {
                    lock.lock();
                    if (!failed)
                        failed = std::current_exception();
                    break;
                }
                lock.lock();
                rendered[i] = 1;
                changed.notify_all();
            } else if (claimed == ranges && (me != 0 || written == ranges)) {
                break;
            } else {
                changed.wait(lock);
            }
        }
        changed.notify_all();
    };
    thread_policy::run_jobs(n, job);
    if (failed)
        std::rethrow_exception(failed);
}

}  // namespace tollern
