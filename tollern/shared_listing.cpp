// SPDX-License-Identifier: ISC
//
// The listing of the shares' tables. Each share's users are gathered for the
// listing on a thread of their own. The listing is then cut, in its order,
// into ranges of about the same size, which every thread renders, a few
// ahead of the one being written; one thread writes them in order,
// rendering the next itself when no other thread has. Which thread renders
// a range changes only how long the writer waits, never what comes next.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "report.h"
#include "sharing.h"
#include "thread_policy.h"

namespace tollern {

namespace {

// Bytes of listing a range holds, about, and the ranges each thread may
// render ahead of the one being written: enough that none waits for the
// writer, few enough that their text stays in memory the heap reuses.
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
    const auto n = static_cast<unsigned>(shares_.size());
    std::vector<std::optional<table_listing>> listings(n);
    thread_policy::run_jobs(n, [&](unsigned i) { listings[i].emplace(table_of(i), gids_); });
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

    const std::size_t ranges_ahead = ahead_per_thread * n;
    std::vector<std::string> texts(ranges_ahead);
    std::vector<char> rendered(ranges_ahead, 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t claimed = 0, written = 0;
    bool stop = false;
    std::exception_ptr failed;

    // The next range to render, when one is due; called with the lock held.
    auto claim = [&]() -> std::optional<std::size_t> {
        if (claimed < ranges && claimed < written + ranges_ahead)
            return claimed++;
        return std::nullopt;
    };
    // Renders range i, without the lock, and says so.
    auto render = [&](std::unique_lock<std::mutex>& lock, std::size_t i) {
        lock.unlock();
        std::string& text = texts[i % ranges_ahead];
        text.clear();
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
            changed.notify_all();
            return;
        }
        lock.lock();
        rendered[i % ranges_ahead] = 1;
        changed.notify_all();
    };
    auto renderer = [&] {
        std::unique_lock lock(mutex);
        while (!stop && !failed) {
            if (const auto i = claim())
                render(lock, *i);
            else if (claimed == ranges)
                return;
            else
                changed.wait(lock);
        }
    };

    // The writer takes its ranges in order, rendering the next itself when
    // no other thread has.
    auto writer = [&] {
        std::unique_lock lock(mutex);
        for (std::size_t i = 0; i < ranges && !failed; ++i) {
            while (!rendered[i % ranges_ahead] && !failed) {
                if (const auto j = claim())
                    render(lock, *j);
                else
                    changed.wait(lock);
            }
            if (failed)
                break;
            lock.unlock();
            out.put(texts[i % ranges_ahead]);
            lock.lock();
            rendered[i % ranges_ahead] = 0;
            ++written;
            changed.notify_all();
        }
        stop = true;
        changed.notify_all();
    };
    thread_policy::run_jobs(n, [&](unsigned i) { i == 0 ? writer() : renderer(); });
    if (failed)
        std::rethrow_exception(failed);
}

}  // namespace tollern
