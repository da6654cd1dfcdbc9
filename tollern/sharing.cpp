// SPDX-License-Identifier: ISC
// Why nothing written depends on timing: group ids are numbered window by
// window in input order, and each share takes its names slice by slice,
// window by window, so it sees its users' memberships in input order
// whoever runs it. A user's memberships never involve another share, so its
// table is exactly the part of the one table that holds its buckets.
// Warnings are filed at the bytes they are about and merged by that place,
// and the listing takes each bucket from its one share. Which thread does a
// piece of work changes only who waits.
#include "sharing.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <optional>
#include <tuple>
#include <utility>

#include "report.h"
#include "thread_policy.h"

namespace tollern {

namespace {

// Windows in the ring: one read ahead, one being split, one being added.
// More cost memory and gained nothing measurable.
constexpr std::size_t ring_windows = 3;
// The least block windows of short names are read in (block_after).
constexpr std::size_t least_block = std::size_t{64} << 10;
// A line this long is split looking out for repeats (recent_names).
constexpr std::size_t long_line_bytes = std::size_t{64} << 10;

// The last name filed under each of some byte sums, on one line: a name met
// again there is a repeat, told without filing it. A line of a few names
// repeated a million times would otherwise file every repeat, and hold a
// warning's text for each, before its table found them. Names of one sum
// take turns here, so some repeats are filed all the same: the table tells
// those.
class recent_names {
public:
    void clear() { std::fill(std::begin(names_), std::end(names_), name_in_text{0, 0}); }
    // Whether name, at offset in text, is the last one filed under its sum;
    // if not, it becomes that one.
    bool seen(std::string_view name, std::int64_t sum, const char* text, std::uint32_t offset)
    {
        name_in_text& last = names_[static_cast<std::uint64_t>(sum) % std::size(names_)];
        if (last.size == name.size() && std::memcmp(text + last.offset, name.data(), name.size()) == 0)
            return true;
        last = {offset, static_cast<std::uint32_t>(name.size())};
        return false;
    }

private:
    using name_in_text = user_table::name_in_text;
    name_in_text names_[64];  // size 0: none; a name has one at least
};

}  // namespace

struct shared_tables::share {
    std::optional<user_table> table;  // made by the first thread to add to it
    std::uint64_t next = 0;  // the window it adds next
    bool busy = false;       // a thread is adding to it
};

struct shared_tables::window {
    mapped_array<char> buf;
    std::size_t block = 0;  // what buf and the names' arrays were last sized for
    std::string_view lines;
    // One slice per thread, and what its split made of it.
    struct names_of_share {
        mapped_array<user_table::name_in_text> names;  // in the slice's lines
        mapped_array<user_table::line_names> lines;
    };
    struct slice {
        std::string_view lines;
        // Each line that names members; until numbered, its id's hash where
        // the number goes.
        mapped_array<user_table::group_line> line_gids;
        std::vector<names_of_share> by_share;
        std::vector<std::pair<const char*, std::uint64_t>> invalid;  // where, and the line's number in the slice
        // Names met again on a long line, found as it was split and never
        // filed: each one's offset in the slice, and where each line's
        // begin among them, with the line's place in line_gids.
        mapped_array<std::uint32_t> repeat_at;
        struct repeat_run {
            std::uint32_t first;
            std::uint32_t line;
        };
        mapped_array<repeat_run> repeat_runs;
        std::uint64_t line_count = 0;
        std::size_t name_count = 0;
        // Begins among the members of a line cut across slices; the slice
        // before then ends among them.
        bool continues = false;
    };
    std::vector<slice> slices;
    std::vector<warning_list> warnings;  // one per share
    unsigned unclaimed = 0;              // slices no thread has taken to split
    unsigned splitting = 0;              // slices yet to split
    unsigned adding = 0;                 // shares yet to add their names
};

// Bucket numbers lean towards the remainders of small sums: mixed first.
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

// Reads the next window into its free place; the lock is let go meanwhile.
void shared_tables::read_next(std::unique_lock<std::mutex>& lock, line_source& input)
{
    reading_ = true;
    window& w = *ring_[read_ % ring_.size()];
    const std::size_t block = block_;
    lock.unlock();
    if (block < w.block) {
        // Buffers sized for larger windows than those now read go first.
        w.buf.release();
        for (window::slice& s : w.slices)
            s.by_share = std::vector<window::names_of_share>(s.by_share.size());
    }
    w.block = block;
    input.set_block(block);
    w.lines = input.next_window(w.buf);
    cut(w);
    lock.lock();
    reading_ = false;
    w.unclaimed = w.splitting = w.adding = static_cast<unsigned>(shares_.size());
    if (w.lines.empty())
        input_done_ = true;
    else
        ++read_;
    changed_.notify_all();
}

// Cuts a window into a slice per share at line ends, or after a comma among
// the members of a line running on for half a slice more: one line of a
// megabyte would hold up a whole window's adding.
void shared_tables::cut(window& w) const
{
    const std::size_t n = w.slices.size();
    const std::string_view lines = w.lines;
    std::size_t begin = 0;
    std::string_view members;  // of the last line found long
    bool inside = false;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t end = lines.size();
        w.slices[i].continues = std::exchange(inside, false);
        if (i + 1 < n) {
            end = std::max(begin, lines.size() / n * (i + 1));
            const std::size_t line_end = std::min(lines.find('\n', end == 0 ? 0 : end - 1), lines.size());
            std::size_t comma = std::string_view::npos;
            if (line_end > end + lines.size() / n / 2) {
                if (members.data() + members.size() != lines.data() + line_end) {
                    const auto* nl = static_cast<const char*>(::memrchr(lines.data(), '\n', end));
                    const std::size_t start = nl == nullptr ? 0 : static_cast<std::size_t>(nl - lines.data()) + 1;
                    group_record rec;
                    members = parse_group_line(lines.substr(start, line_end - start), rec) == line_kind::group ? rec.gr_mem : "";
                }
                comma = lines.substr(0, line_end).find(',', end);
                inside = !members.empty() && lines.data() + end >= members.data() && comma != std::string_view::npos;
            }
            end = inside ? comma + 1 : std::min(line_end + 1, lines.size());
        }
        w.slices[i].lines = lines.substr(begin, end - begin);
        begin = end;
    }
}

// Splits a slice of a window into member names, filed by share.
void shared_tables::split(window& w, unsigned slice)
{
    window::slice& s = w.slices[slice];
    // Names are kept by a 32-bit offset: only a line of over 4 GiB is beyond.
    if (s.lines.size() > UINT32_MAX)
        throw std::bad_alloc();
    const char* const text = s.lines.data();
    const bool all_mine = shares_.size() == 1;
    const std::uint16_t* const share_at = share_of_sum_.data() + bucket_count + 1;
    window::names_of_share* const by_share = s.by_share.data();
    std::vector<std::uint32_t> named(s.by_share.size(), 0);  // each share's names before the line
    // Room for a name per 8 bytes, about the least a group file holds.
    for (window::names_of_share& f : s.by_share)
        f.names.reserve(s.lines.size() / 8 / s.by_share.size());
    s.line_gids.clear();
    std::size_t names = 0;
    // A slice that continues a line cut across slices begins with the rest
    // of its members, taken as its first line: its gid is the part's before
    // (number_groups). Each part of such a line is filed even without names,
    // so that the next part finds it.
    const bool cut_short = slice + 1 < w.slices.size() && w.slices[slice + 1].continues;
    std::string_view rest = s.lines;
    std::uint64_t line_no = 0;  // in the slice
    group_record rec;
    recent_names recent;
    for (bool first = s.continues; !rest.empty(); first = false) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(line.size() + 1, rest.size()));
        if (first) {
            rec.gr_mem = line;
        } else {
            ++line_no;
            const line_kind kind = parse_group_line(line, rec);
            if (kind == line_kind::invalid)
                s.invalid.push_back({line.data(), line_no});
            if (kind != line_kind::group)
                continue;
        }
        const bool cut = first || (cut_short && rest.empty());
        const std::size_t names_before = names;
        const bool long_line = line.size() >= long_line_bytes;
        if (long_line)
            recent.clear();
        bool repeated = false;
        for_each_member(rec.gr_mem, [&](std::string_view name, std::int64_t sum) {
            const auto offset = static_cast<std::uint32_t>(name.data() - text);
            if (long_line && recent.seen(name, sum, text, offset)) {
                if (!repeated)
                    s.repeat_runs.push_back({static_cast<std::uint32_t>(s.repeat_at.size()),
                                             static_cast<std::uint32_t>(s.line_gids.size())});
                repeated = true;
                s.repeat_at.push_back(offset);
                return;
            }
            window::names_of_share& f = by_share[all_mine ? 0 : share_at[std::clamp<std::int64_t>(sum, -bucket_count - 1, bucket_count + 1)]];
            f.names.push_back({offset, static_cast<std::uint32_t>(name.size())});
            ++names;
        });
        if (names == names_before && !cut)
            continue;
        // A run of the line for each share that took some of its names.
        const auto place = static_cast<std::uint32_t>(s.line_gids.size());
        for (std::size_t i = 0; i < named.size(); ++i)
            if (by_share[i].names.size() != named[i]) {
                by_share[i].lines.push_back({place, named[i]});
                named[i] = static_cast<std::uint32_t>(by_share[i].names.size());
            }
        s.line_gids.push_back({rec.gr_gid, gids_.hash(rec.gr_gid).hash, false});
    }
    s.line_count = line_no;
    s.name_count = names;
}

void shared_tables::number_groups(window& w)
{
    const user_table::group_line* before = nullptr;  // the line numbered last
    for (window::slice& s : w.slices) {
        // Hashed on every thread as they were split: numbering, on one
        // thread at a time, only looks them up.
        constexpr std::size_t ahead = 16;
        for (std::size_t i = 0; i < s.line_gids.size(); ++i) {
            if (i + ahead < s.line_gids.size())
                gids_.prefetch({s.line_gids[i + ahead].gid, s.line_gids[i + ahead].id});
            user_table::group_line& g = s.line_gids[i];
            if (i == 0 && s.continues)
                g = *before;  // the rest of its line: that line's gid, and as new
            else
                std::tie(g.id, g.new_gid) = gids_.number({g.gid, g.id});
            before = &g;
        }
    }
}

// Gives a share's table its names from every slice of a window.
void shared_tables::add(window& w, unsigned share)
{
    user_table& table = table_of(share);
    for (window::slice& s : w.slices) {
        window::names_of_share& f = s.by_share[share];
        if (!f.names.empty())
            table.add(s.lines.data(), {f.names.data(), f.names.size()}, {f.lines.data(), f.lines.size()},
                      {s.line_gids.data(), s.line_gids.size()}, w.warnings[share]);
        // A window grown far past the block by a long line gives its names'
        // room back at once, while the tables grow: the next is seldom alike.
        if (w.lines.size() > 4 * full_block_)
            f.names.release();
        else
            f.names.clear();
        f.lines.clear();
    }
}

// Numbers the ids of split windows in input order, unless another thread is.
void shared_tables::number_split(std::unique_lock<std::mutex>& lock)
{
    while (!numbering_ && numbered_ < read_ && ring_[numbered_ % ring_.size()]->splitting == 0) {
        numbering_ = true;
        window& w = *ring_[numbered_ % ring_.size()];
        lock.unlock();
        number_groups(w);
        // The first window tells about how many ids a file of known size
        // holds: room for them at once, not many growths on this thread.
        if (numbered_ == 0 && input_bytes_ > w.lines.size())
            gids_.expect(static_cast<std::size_t>(static_cast<double>(gids_.size()) * static_cast<double>(input_bytes_) /
                                                  static_cast<double>(w.lines.size())));
        lock.lock();
        numbering_ = false;
        ++numbered_;
        changed_.notify_all();
    }
}

// Writes added windows' warnings in order, freeing their places, unless
// another thread is at it.
void shared_tables::write_added(std::unique_lock<std::mutex>& lock, std::FILE* err)
{
    while (!writing_ && written_ < numbered_ && ring_[written_ % ring_.size()]->adding == 0) {
        writing_ = true;
        window& done = *ring_[written_ % ring_.size()];
        lock.unlock();
        write_warnings(done, err);
        const std::size_t block = block_after(done);
        lock.lock();
        writing_ = false;
        block_ = block;
        ++written_;
        changed_.notify_all();
    }
}

// Writes a window's warnings, its invalid lines numbered now they can be.
void shared_tables::write_warnings(window& w, std::FILE* err)
{
    // A slice's repeats as warnings, their text made as each is written.
    class slice_repeats final : public warning_source {
    public:
        explicit slice_repeats(const window::slice& s) : s_(s) {}
        const char* next_place() const override
        {
            return next_ < s_.repeat_at.size() ? s_.lines.data() + s_.repeat_at[next_] : nullptr;
        }
        void write_next(std::FILE* err) override
        {
            while (run_ + 1 < s_.repeat_runs.size() && s_.repeat_runs[run_ + 1].first <= next_)
                ++run_;
            const char* const name = next_place();
            const char* const end = s_.lines.data() + s_.lines.size();
            const char* name_end = name;
            while (name_end != end && *name_end != ',' && *name_end != '\n')
                ++name_end;
            char gid[20];
            const char* gid_end = std::to_chars(gid, gid + sizeof gid, s_.line_gids[s_.repeat_runs[run_].line].gid).ptr;
            std::fputs("tollern: WARNING: user ", err);
            std::fwrite(name, 1, static_cast<std::size_t>(name_end - name), err);
            std::fputs(" is in group ", err);
            std::fwrite(gid, 1, static_cast<std::size_t>(gid_end - gid), err);
            std::fputs(" more than once.\n", err);
            ++next_;
        }

    private:
        const window::slice& s_;
        std::size_t next_ = 0;  // in repeat_at
        std::size_t run_ = 0;   // of next_
    };

    warning_list invalid;
    std::vector<slice_repeats> repeats;
    std::uint64_t before = lines_written_;
    for (window::slice& s : w.slices) {
        for (const auto& [at, line_no] : s.invalid)
            invalid.add(at, {"tollern: WARNING: line ", std::to_string(before + line_no),
                             " is not a valid group entry, skipped.\n"});
        s.invalid.clear();
        before += s.line_count;
        repeats.emplace_back(s);
    }
    lines_written_ = before;
    std::vector<warning_source*> sources{&invalid};
    for (warning_list& l : w.warnings)
        sources.push_back(&l);
    for (slice_repeats& r : repeats)
        sources.push_back(&r);
    write_merged(sources, err);
    for (warning_list& l : w.warnings)
        l.clear();
    const bool oversized = w.lines.size() > 4 * full_block_;
    for (window::slice& s : w.slices) {
        if (oversized) {
            s.repeat_at.release();
            s.repeat_runs.release();
        }
        s.repeat_at.clear();
        s.repeat_runs.clear();
    }
}

// A window's names take 8 bytes apiece until every share has added them,
// several times the window on short names: such windows are read smaller,
// so that their names take about the window's own room.
std::size_t shared_tables::block_after(const window& w) const
{
    std::size_t names = 0;
    for (const window::slice& s : w.slices)
        names += s.name_count;
    const double room = static_cast<double>(names) * sizeof(user_table::name_in_text);
    const auto bytes = static_cast<double>(w.lines.size());
    if (room <= bytes)
        return full_block_;
    return std::min(full_block_, std::max(least_block, static_cast<std::size_t>(static_cast<double>(full_block_) * bytes / room)));
}

// A thread's work until the input is read and added: whatever is ready, its
// own share's first, so that one descheduled holds up only what it holds.
void shared_tables::work(unsigned me, line_source& input, std::FILE* err)
{
    std::unique_lock lock(mutex_);
    auto ready = [&](unsigned i) { return !shares_[i]->busy && shares_[i]->next < numbered_; };
    try {
        while (!failed_ && !(input_done_ && written_ == read_)) {
            unsigned adder = me;
            if (!ready(me)) {
                if (!reading_ && !input_done_ && read_ < written_ + ring_.size()) {
                    read_next(lock, input);
                    continue;
                }
                // The earliest slice no thread has taken, else the share
                // furthest behind of those ready to add.
                window* w = nullptr;
                for (std::uint64_t n = numbered_; n < read_ && w == nullptr; ++n)
                    if (ring_[n % ring_.size()]->unclaimed > 0)
                        w = ring_[n % ring_.size()].get();
                if (w != nullptr) {
                    const unsigned slice = static_cast<unsigned>(w->slices.size()) - w->unclaimed--;
                    lock.unlock();
                    split(*w, slice);
                    lock.lock();
                    --w->splitting;
                    number_split(lock);
                    continue;
                }
                for (unsigned i = 0; i < shares_.size(); ++i)
                    if (ready(i) && (!ready(adder) || shares_[i]->next < shares_[adder]->next))
                        adder = i;
            }
            if (!ready(adder)) {
                changed_.wait(lock);
                continue;
            }
            share& s = *shares_[adder];
            s.busy = true;
            window& w = *ring_[s.next % ring_.size()];
            lock.unlock();
            add(w, adder);
            lock.lock();
            s.busy = false;
            ++s.next;
            --w.adding;
            write_added(lock, err);
        }
    } catch (...) {
        if (!lock.owns_lock())
            lock.lock();
        if (!failed_)
            failed_ = std::current_exception();
    }
    changed_.notify_all();
}

void shared_tables::build(line_source& input, std::FILE* err)
{
    // A share costs a thread and a table: one per megabyte of a file, and
    // one for an input that comes whole in its first window.
    constexpr std::size_t small = std::size_t{1} << 20;
    constexpr std::size_t bytes_a_share = std::size_t{1} << 20;
    // Later windows start smaller, until one tells the room names take.
    full_block_ = input.block();
    block_ = full_block_ >= 4 * least_block ? full_block_ / 4 : full_block_;
    auto first = std::make_unique<window>();
    first->block = full_block_;
    first->lines = input.next_window(first->buf);
    const bool one = input.at_end() && first->lines.size() < small;

    const unsigned n = one ? 1
                           : input_bytes_ == 0 ? threads_
                                               : static_cast<unsigned>(std::clamp<std::size_t>(input_bytes_ / bytes_a_share, 1, threads_));
    for (unsigned i = 0; i < n; ++i)
        shares_.push_back(std::make_unique<share>());
    share_of_sum_.resize(2 * bucket_count + 3);
    for (std::int64_t sum = -bucket_count - 1; sum <= bucket_count + 1; ++sum)
        share_of_sum_[static_cast<std::size_t>(sum + bucket_count + 1)] =
            static_cast<std::uint16_t>(share_of_bucket(bucket_of_sum(sum), n));
    ring_.push_back(std::move(first));
    while (ring_.size() < (n == 1 ? 1 : ring_windows))
        ring_.push_back(std::make_unique<window>());
    for (auto& w : ring_) {
        w->warnings.resize(n);
        w->slices.resize(n);
        for (window::slice& s : w->slices)
            s.by_share.resize(n);
    }
    cut(*ring_[0]);
    ring_[0]->unclaimed = ring_[0]->splitting = ring_[0]->adding = n;
    if (ring_[0]->lines.empty())
        input_done_ = true;
    else
        read_ = 1;

    // A thread per share; should fewer start, they do all the work.
    thread_policy::run_jobs(n, [&](unsigned me) { work(me, input, err); });
    ring_.clear();  // the listing needs room more than these
    for (unsigned i = 0; i < n; ++i)
        table_of(i).done_adding();
    gids_.done_numbering();
    if (failed_)
        std::rethrow_exception(failed_);
}

// A share's table, made by its first adder: in parallel, near that thread.
user_table& shared_tables::table_of(unsigned share)
{
    std::optional<user_table>& t = shares_[share]->table;
    if (!t)
        t.emplace(input_bytes_, key_, static_cast<unsigned>(shares_.size()));
    return *t;
}

void shared_tables::print_stats(std::FILE* err) const
{
    std::vector<const user_table*> tables;
    for (const auto& s : shares_)
        tables.push_back(&*s->table);
    tollern::print_stats(tables, err);
}

}  // namespace tollern
