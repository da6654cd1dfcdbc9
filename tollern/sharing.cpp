// SPDX-License-Identifier: ISC
// Why nothing written depends on timing: group ids are numbered window by
// window in input order, and each share takes its names slice by slice,
// window by window, so it sees its users' memberships in input order
// whoever runs it. A user's memberships never involve another share, so its
// table is exactly what the one table would hold in its buckets. Warnings
// are filed at the bytes they are about and merged by that place, and the
// listing takes each bucket from its one share. Which thread does a piece
// of work changes only who waits.
#include "sharing.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "report.h"
#include "slices.h"
#include "thread_policy.h"

namespace tollern {

namespace {

// Windows in the ring: one read ahead, one being split, one being added.
// More cost memory and gained nothing measurable.
constexpr std::size_t ring_windows = 3;
// The least window size windows of short names are read at
// (window_size_after).
constexpr std::size_t least_window_size = std::size_t{64} << 10;

// A window of the ring, and how far its pieces of work are.
struct ring_window {
    window w;
    std::vector<warning_list> warnings;  // the tables', one per share
    unsigned unclaimed = 0;              // slices no thread has taken to split
    unsigned splitting = 0;              // slices yet to split
    unsigned adding = 0;                 // shares yet to add its names
};

// How far a share's table is through the input.
struct share_progress {
    std::uint64_t next = 0;  // the window it adds next
    bool busy = false;       // a thread is adding to it
};

}  // namespace

// The build's state, all of it under mutex. Windows are counted from the
// input's first: window k sits at ring[k % ring.size()], and
//   written <= every share's next <= numbered <= read <= written + ring.size().
// A window is read, split slice by slice, numbered once all its slices are
// split, added by each share, and written (its warnings) once all have
// added it, which frees its buffer. Reading, numbering and writing are each
// done by one thread at a time, in input order, its flag set meanwhile.
struct shared_tables::schedule {
    shared_tables& tables;
    line_source& input;
    std::FILE* err;
    std::vector<std::unique_ptr<ring_window>> ring;
    std::vector<share_progress> shares;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t read = 0;           // windows read
    std::uint64_t numbered = 0;       // windows split and their group ids numbered
    std::uint64_t written = 0;        // windows added by every share and their warnings written
    std::uint64_t lines_written = 0;  // lines in those windows
    std::size_t full_window_size = 0;  // the input's window size, as it came
    std::size_t window_size = 0;       // that of the windows read next
    bool reading = false;
    bool numbering = false;
    bool writing = false;
    bool input_done = false;
    std::exception_ptr failed;

    schedule(shared_tables& t, line_source& in, std::FILE* e) : tables(t), input(in), err(e) {}
    void start(std::unique_ptr<ring_window> first, unsigned shares_n);
    void work(unsigned me);
    bool split_next(std::unique_lock<std::mutex>& lock);
    void read_next(std::unique_lock<std::mutex>& lock);
    void number_split(std::unique_lock<std::mutex>& lock);
    void add(ring_window& rw, unsigned share);
    void write_added(std::unique_lock<std::mutex>& lock);
    void write_warnings(ring_window& rw);
    std::size_t window_size_after(const window& w) const;
};

// Buckets lean towards the remainders of small sums: mixed first.
unsigned share_of_bucket(int bucket, unsigned shares)
{
    const std::uint32_t mixed = static_cast<std::uint32_t>(bucket) * 0x9e3779b1U;
    return static_cast<unsigned>((std::uint64_t{mixed} * shares) >> 32);
}

shared_tables::shared_tables(unsigned threads, sip_key key, std::size_t input_bytes)
    : threads_(std::max(threads, 1u)), key_(key), input_bytes_(input_bytes), gids_(key, input_bytes)
{
}

shared_tables::~shared_tables() = default;

// Readies the ring of n shares, its first window read already.
void shared_tables::schedule::start(std::unique_ptr<ring_window> first, unsigned n)
{
    shares.resize(n);
    ring.push_back(std::move(first));
    while (ring.size() < (n == 1 ? 1 : ring_windows))
        ring.push_back(std::make_unique<ring_window>());
    for (auto& rw : ring) {
        rw->warnings.resize(n);
        rw->w.slices.resize(n);
        for (slice& s : rw->w.slices)
            s.by_share.resize(n);
    }
    ring_window& rw = *ring[0];
    cut(rw.w);
    rw.unclaimed = rw.splitting = rw.adding = n;
    if (rw.w.lines.empty())
        input_done = true;
    else
        read = 1;
}

// Reads the next window into its free buffer; the lock is let go meanwhile.
void shared_tables::schedule::read_next(std::unique_lock<std::mutex>& lock)
{
    reading = true;
    ring_window& rw = *ring[read % ring.size()];
    window& w = rw.w;
    const std::size_t now = window_size;
    lock.unlock();
    if (now < w.window_size) {
        // Buffers sized for larger windows than those now read go first.
        w.buf.release();
        for (slice& s : w.slices)
            s.by_share = std::vector<share_names>(s.by_share.size());
    }
    w.window_size = now;
    input.set_window_size(now);
    w.lines = input.next_window(w.buf);
    cut(w);
    lock.lock();
    reading = false;
    rw.unclaimed = rw.splitting = rw.adding = static_cast<unsigned>(shares.size());
    if (w.lines.empty())
        input_done = true;
    else
        ++read;
    changed.notify_all();
}

// Splits the earliest slice no thread has taken, if there is one.
bool shared_tables::schedule::split_next(std::unique_lock<std::mutex>& lock)
{
    ring_window* rw = nullptr;
    for (std::uint64_t k = numbered; k < read && rw == nullptr; ++k)
        if (ring[k % ring.size()]->unclaimed > 0)
            rw = ring[k % ring.size()].get();
    if (rw == nullptr)
        return false;
    const std::size_t i = rw->w.slices.size() - rw->unclaimed--;
    lock.unlock();
    split(rw->w, i, tables.share_of_sum_, tables.gids_);
    lock.lock();
    --rw->splitting;
    number_split(lock);
    return true;
}

// Numbers the ids of split windows in input order, unless another thread is.
void shared_tables::schedule::number_split(std::unique_lock<std::mutex>& lock)
{
    while (!numbering && numbered < read && ring[numbered % ring.size()]->splitting == 0) {
        numbering = true;
        window& w = ring[numbered % ring.size()]->w;
        lock.unlock();
        group_ids& gids = tables.gids_;
        number_groups(w, gids);
        // The first window tells about how many ids a file of known size
        // holds: room for them at once, not many growths on this thread.
        const std::size_t input_bytes = tables.input_bytes_;
        if (numbered == 0 && input_bytes > w.lines.size())
            gids.expect(static_cast<std::size_t>(static_cast<double>(gids.size()) * static_cast<double>(input_bytes) /
                                                 static_cast<double>(w.lines.size())));
        lock.lock();
        numbering = false;
        ++numbered;
        changed.notify_all();
    }
}

// Gives a share's table its names from every slice of a window.
void shared_tables::schedule::add(ring_window& rw, unsigned share)
{
    user_table& table = tables.table_of(share);
    for (slice& s : rw.w.slices) {
        share_names& f = s.by_share[share];
        if (!f.names.empty())
            table.add(s.lines.data(), {f.names.data(), f.names.size()}, {f.lines.data(), f.lines.size()},
                      {s.groups.data(), s.groups.size()}, rw.warnings[share]);
        // A window grown far past its size by a long line gives its names'
        // room back at once, while the tables grow: the next is seldom alike.
        if (rw.w.lines.size() > 4 * full_window_size)
            f.names.release();
        else
            f.names.clear();
        f.lines.clear();
    }
}

// Writes added windows' warnings in order, freeing their buffers, unless
// another thread is at it.
void shared_tables::schedule::write_added(std::unique_lock<std::mutex>& lock)
{
    while (!writing && written < numbered && ring[written % ring.size()]->adding == 0) {
        writing = true;
        ring_window& done = *ring[written % ring.size()];
        lock.unlock();
        write_warnings(done);
        const std::size_t next_size = window_size_after(done.w);
        lock.lock();
        writing = false;
        window_size = next_size;
        ++written;
        changed.notify_all();
    }
}

// Writes a window's warnings, its invalid lines counted now they can be.
void shared_tables::schedule::write_warnings(ring_window& rw)
{
    warning_list invalid;
    std::vector<slice_repeats> repeats;
    std::uint64_t before = lines_written;
    for (slice& s : rw.w.slices) {
        for (const auto& [at, line_no] : s.invalid)
            invalid.add(at, {"tollern: WARNING: line ", std::to_string(before + line_no),
                             " is not a valid group entry, skipped.\n"});
        s.invalid.clear();
        before += s.line_count;
        repeats.emplace_back(s);
    }
    lines_written = before;
    std::vector<warning_source*> sources{&invalid};
    for (warning_list& l : rw.warnings)
        sources.push_back(&l);
    for (slice_repeats& r : repeats)
        sources.push_back(&r);
    write_merged(sources, err);
    for (warning_list& l : rw.warnings)
        l.clear();
    const bool oversized = rw.w.lines.size() > 4 * full_window_size;
    for (slice& s : rw.w.slices) {
        if (oversized) {
            s.repeat_at.release();
            s.repeat_lines.release();
        }
        s.repeat_at.clear();
        s.repeat_lines.clear();
    }
}

// A window's names take 8 bytes apiece until every share has added them,
// several times the window on short names: such windows are read smaller,
// so that their names take about the window's own room.
std::size_t shared_tables::schedule::window_size_after(const window& w) const
{
    std::size_t names = 0;
    for (const slice& s : w.slices)
        names += s.name_count;
    const double room = static_cast<double>(names) * sizeof(user_table::filed_name);
    const auto bytes = static_cast<double>(w.lines.size());
    if (room <= bytes)
        return full_window_size;
    return std::min(full_window_size,
                    std::max(least_window_size, static_cast<std::size_t>(static_cast<double>(full_window_size) * bytes / room)));
}

// A thread's work until the input is read and added: whatever is ready, its
// own share's first, so that one descheduled holds up only what it holds.
void shared_tables::schedule::work(unsigned me)
{
    std::unique_lock lock(mutex);
    auto ready = [&](unsigned i) { return !shares[i].busy && shares[i].next < numbered; };
    try {
        while (!failed && !(input_done && written == read)) {
            unsigned adder = me;
            if (!ready(me)) {
                if (!reading && !input_done && read < written + ring.size()) {
                    read_next(lock);
                    continue;
                }
                // A slice to split, else the share furthest behind of those
                // ready to add.
                if (split_next(lock))
                    continue;
                for (unsigned i = 0; i < shares.size(); ++i)
                    if (ready(i) && (!ready(adder) || shares[i].next < shares[adder].next))
                        adder = i;
            }
            if (!ready(adder)) {
                changed.wait(lock);
                continue;
            }
            share_progress& s = shares[adder];
            s.busy = true;
            ring_window& rw = *ring[s.next % ring.size()];
            lock.unlock();
            add(rw, adder);
            lock.lock();
            s.busy = false;
            ++s.next;
            --rw.adding;
            write_added(lock);
        }
    } catch (...) {
        if (!lock.owns_lock())
            lock.lock();
        if (!failed)
            failed = std::current_exception();
    }
    changed.notify_all();
}

void shared_tables::build(line_source& input, std::FILE* err)
{
    // A share costs a thread and a table: one per megabyte of a file, and
    // one for an input that comes whole in its first window.
    constexpr std::size_t small = std::size_t{1} << 20;
    constexpr std::size_t bytes_a_share = std::size_t{1} << 20;
    schedule sched(*this, input, err);
    // Later windows start smaller, until one tells the room names take.
    sched.full_window_size = input.window_size();
    sched.window_size =
        sched.full_window_size >= 4 * least_window_size ? sched.full_window_size / 4 : sched.full_window_size;
    auto first = std::make_unique<ring_window>();
    first->w.window_size = sched.full_window_size;
    first->w.lines = input.next_window(first->w.buf);
    const bool one = input.at_end() && first->w.lines.size() < small;

    const unsigned n = one ? 1
                           : input_bytes_ == 0 ? threads_
                                               : static_cast<unsigned>(std::clamp<std::size_t>(input_bytes_ / bytes_a_share, 1, threads_));
    tables_.resize(n);
    share_of_sum_.resize(2 * bucket_count + 3);
    for (std::int64_t sum = -bucket_count - 1; sum <= bucket_count + 1; ++sum)
        share_of_sum_[static_cast<std::size_t>(sum + bucket_count + 1)] =
            static_cast<std::uint16_t>(share_of_bucket(bucket_of_sum(sum), n));
    sched.start(std::move(first), n);

    // A thread per share; should fewer start, they do all the work.
    thread_policy::run_jobs(n, [&](unsigned me) { sched.work(me); });
    sched.ring.clear();  // the listing needs room more than these
    for (unsigned i = 0; i < n; ++i)
        table_of(i).done_adding();
    gids_.done_numbering();
    if (sched.failed)
        std::rethrow_exception(sched.failed);
}

// A share's table, made by its first adder: in parallel, near that thread.
user_table& shared_tables::table_of(unsigned share)
{
    std::unique_ptr<user_table>& t = tables_[share];
    if (!t)
        t = std::make_unique<user_table>(input_bytes_, key_, static_cast<unsigned>(tables_.size()));
    return *t;
}

void shared_tables::print_stats(std::FILE* err) const
{
    std::vector<const user_table*> tables;
    for (const auto& t : tables_)
        tables.push_back(t.get());
    tollern::print_stats(tables, err);
}

}  // namespace tollern
