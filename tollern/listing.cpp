// SPDX-License-Identifier: ISC
// The listing of the shares' tables, each share's gathered on a thread of
// its own, then divided into ranges of about one size that every thread
// renders a few ahead of the writer, which writes them in order. Which
// thread renders a range changes only how long the writer waits.
#include <condition_variable>
#include <exception>
#include <functional>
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

// The listing of the share that holds a bucket.
using listing_of = std::function<const table_listing&(int bucket)>;

// Where a range begins: a bucket and a user in it.
struct position {
    int bucket;
    std::size_t user;
};

// Where each range begins, and one past the last.
std::vector<position> range_starts(const listing_of& listing)
{
    std::vector<position> starts{{0, 0}};
    std::size_t bytes = 0;
    for (int b = 0; b < bucket_count; ++b) {
        const table_listing& l = listing(b);
        for (std::size_t u = 0; u < l.bucket_size(b); ++u) {
            bytes += l.line_bytes(b, u);
            if (bytes >= range_bytes) {
                starts.push_back({b, u + 1});
                bytes = 0;
            }
        }
    }
    starts.push_back({bucket_count, 0});
    return starts;
}

// Renders the lines from one position to before another into text.
void render(const listing_of& listing, position from, position to, listing_text& text)
{
    text.used = 0;
    for (int b = from.bucket; b <= to.bucket && b < bucket_count; ++b) {
        const table_listing& l = listing(b);
        l.render(b, b == from.bucket ? from.user : 0, b == to.bucket ? to.user : l.bucket_size(b), text);
    }
}

// The ranges rendered into a ring of texts and written in order: a range
// waits for the one a ring before it to be written, which bounds how far
// the rendering runs ahead of the writer. Thread 0 writes, rendering the
// next range itself when no other has.
class range_writer {
public:
    range_writer(const listing_of& listing, std::vector<position> starts, unsigned threads, output& out)
        : listing_(listing), starts_(std::move(starts)), ranges_(starts_.size() - 1), texts_(ahead_per_thread * threads),
          rendered_(ranges_, 0), out_(out)
    {
    }

    // A thread's work until every range is written, or one failed.
    void work(unsigned me)
    {
        std::unique_lock lock(mutex_);
        while (!failed_) {
            if (me == 0 && written_ < ranges_ && rendered_[written_] != 0)
                write_next(lock);
            else if (claimed_ < std::min(ranges_, written_ + texts_.size()))
                render_next(lock);
            else if (claimed_ == ranges_ && (me != 0 || written_ == ranges_))
                break;
            else
                changed_.wait(lock);
        }
        changed_.notify_all();
    }

    // The first failure of a rendering, if one failed.
    std::exception_ptr failed() const { return failed_; }

private:
    void write_next(std::unique_lock<std::mutex>& lock)
    {
        const listing_text& text = texts_[written_ % texts_.size()];
        lock.unlock();
        out_.put({text.room.data(), text.used});
        lock.lock();
        ++written_;
        changed_.notify_all();
    }

    void render_next(std::unique_lock<std::mutex>& lock)
    {
        const std::size_t i = claimed_++;
        lock.unlock();
        try {
            render(listing_, starts_[i], starts_[i + 1], texts_[i % texts_.size()]);
        } catch (...) {
            lock.lock();
            if (!failed_)
                failed_ = std::current_exception();
            return;
        }
        lock.lock();
        rendered_[i] = 1;
        changed_.notify_all();
    }

    const listing_of& listing_;
    const std::vector<position> starts_;
    const std::size_t ranges_;
    std::vector<listing_text> texts_;
    std::vector<char> rendered_;  // by range
    output& out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t claimed_ = 0;  // ranges a thread took to render
    std::size_t written_ = 0;
    std::exception_ptr failed_;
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
    const listing_of listing = [&](int bucket) -> const table_listing& { return *listings[share_of_bucket(bucket, n)]; };
    range_writer writer(listing, range_starts(listing), n, out);
    thread_policy::run_jobs(n, [&](unsigned me) { writer.work(me); });
    if (writer.failed())
        std::rethrow_exception(writer.failed());
}

}  // namespace tollern
