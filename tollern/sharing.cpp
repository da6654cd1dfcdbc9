// SPDX-License-Identifier: ISC
//
// Why nothing that is written depends on timing. The input comes in windows
// of whole lines. Each window is cut into one slice per thread at line
// boundaries, and each slice is split into member names apart, each name
// filed under the share that holds its bucket. Then each share takes its
// names from every slice, slice after slice, so that it sees its users'
// memberships in the order of the input. A user's memberships and repeats
// never involve another user, so each share's table is exactly the part of
// the one table that holds its buckets. The listing goes bucket by bucket,
// each taken from the one share that holds it. Warnings carry their place
// in the window and are written by one thread, sorted by that place. No
// thread ever chooses what comes first; the threads only wait for each
// other between the steps.
#include "sharing.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <sched.h>
#include <string>

#include "report.h"

namespace tollern {

namespace {

// Names split per slice before the shares take them: bounds the memory a
// slice holds when one line has millions of members.
constexpr std::size_t names_per_step = std::size_t{1} << 15;

std::int64_t byte_sum(std::string_view name)
{
    std::int64_t sum = 0;
    for (const char c : name)
        sum += static_cast<signed char>(c);
    return sum;
}

}  // namespace

struct shared_tables::share final : table_warnings {
    share(std::size_t input_bytes, sip_key key) : table(*this, input_bytes, key) {}

    void repeated(std::size_t at, std::string_view user, std::string_view gid) override
    {
        warnings.push_back({names[at].data(), text.size()});
        text += "tollern: WARNING: user ";
        text += user;
        text += " is in group ";
        text += gid;
        text += " more than once.\n";
    }
    void no_bucket(std::size_t at, std::string_view user) override
    {
        warnings.push_back({names[at].data(), text.size()});
        text += "tollern: WARNING: Cannot find hash value for user '";
        text += user;
        text += "'.\n";
    }

    user_table table;
    const std::string_view* names = nullptr;  // those given to the table
    const char* begun_line = nullptr;         // the line whose group is begun
    struct warning {
        const char* at;     // the member's name in the window
        std::size_t begin;  // in text; it ends where the next begins
    };
    std::vector<warning> warnings;
    std::string text;
};

// One thread's part of a window, and the names split from it so far.
struct shared_tables::slice {
    slice_reader lines;
    std::uint64_t first_line = 1;
    bool in_line = false;  // the current line has more members to split
    bool done = true;
    struct filed {
        std::vector<std::string_view> names;
        std::vector<user_table::group_run> lines;  // a run per line
        const char* first_line = nullptr;
        const char* last_line = nullptr;
    };
    std::vector<filed> by_share;
    struct invalid {
        const char* at;
        std::uint64_t line_no;  // within the slice, from 1
    };
    std::vector<invalid> invalid_lines;
};

unsigned thread_count()
{
    if (const char* env = std::getenv("TOLLERN_THREADS")) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(env, &end, 10);
        if (end != env && *end == '\0' && n > 0)
            return static_cast<unsigned>(std::min<unsigned long>(n, 1024));
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return 1;
}

shared_tables::shared_tables(unsigned threads, sip_key key, std::size_t input_bytes)
    : threads_(std::clamp<unsigned>(threads, 1, 1024)), key_(key), input_bytes_(input_bytes)
{
}

shared_tables::~shared_tables() = default;

// The share that holds a bucket. Buckets are 8209 mod a byte sum, which
// leans towards some remainders of small numbers: the bucket is mixed first.
unsigned shared_tables::share_of_bucket(int bucket, unsigned shares)
{
    const std::uint32_t mixed = static_cast<std::uint32_t>(bucket) * 0x9e3779b1U;
    return static_cast<unsigned>((std::uint64_t{mixed} * shares) >> 32);
}


unsigned shared_tables::owner(std::string_view name) const
{
    if (shares_.size() == 1)
        return 0;
    const std::int64_t sum = byte_sum(name);
    // Beyond +-8209 the bucket is 0.
    return sum >= -bucket_count && sum <= bucket_count ? share_of_sum_[static_cast<std::size_t>(sum + bucket_count)] : 0;
}

void shared_tables::cut(std::string_view window, std::uint64_t first_line)
{
    const std::size_t n = slices_.size();
    std::size_t begin = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t end = window.size();
        if (i + 1 < n) {
            end = std::max(begin, window.size() / n * (i + 1));
            const std::size_t nl = window.find('\n', end == 0 ? 0 : end - 1);
            end = nl == std::string_view::npos ? window.size() : nl + 1;
        }
        slice& s = *slices_[i];
        s.lines = slice_reader(window.substr(begin, end - begin), 1);
        s.first_line = i == 0 ? first_line : 0;  // known once the slices before are split
        s.in_line = false;
        s.done = false;
        begin = end;
    }
}

void shared_tables::parse(slice& c)
{
    std::size_t made = 0;
    while (made < names_per_step) {
        if (c.in_line) {
            if (!c.lines.next_members()) {
                c.in_line = false;
                continue;
            }
        } else {
            line_kind kind;
            if (!c.lines.next(kind)) {
                c.done = true;
                return;
            }
            if (kind == line_kind::invalid) {
                c.invalid_lines.push_back({c.lines.line_start(), c.lines.line_no()});
                continue;
            }
            c.in_line = true;
        }
        const group_record& rec = c.lines.record();
        const char* line = c.lines.line_start();
        for (const std::string_view name : rec.gr_mem) {
            slice::filed& f = c.by_share[owner(name)];
            if (f.lines.empty() || f.last_line != line) {
                if (f.lines.empty())
                    f.first_line = line;
                f.lines.push_back({rec.gr_gid, f.names.size()});
                f.last_line = line;
            }
            f.names.push_back(name);
        }
        made += rec.gr_mem.size();
    }
}

void shared_tables::take(unsigned me, std::size_t upto)
{
    share& s = *shares_[me];
    for (std::size_t i = 0; i <= upto; ++i) {
        slice::filed& f = slices_[i]->by_share[me];
        if (f.lines.empty())
            continue;
        // A line split over several steps goes on where it stopped.
        f.lines.front().continued = f.first_line == s.begun_line;
        s.begun_line = f.last_line;
        s.names = f.names.data();
        s.table.add_runs(f.names, f.lines);
        f.names.clear();
        f.lines.clear();
    }
}

void shared_tables::write_warnings(std::size_t upto, std::FILE* err)
{
    struct entry {
        const char* at;
        const char* text;
        std::size_t len;
    };
    std::vector<entry> all;
    std::string invalid_text;
    std::vector<std::pair<const char*, std::size_t>> invalid_at;  // where each starts in invalid_text
    for (std::size_t i = 0; i <= upto; ++i) {
        slice& c = *slices_[i];
        for (const slice::invalid& v : c.invalid_lines) {
            invalid_at.push_back({v.at, invalid_text.size()});
            invalid_text += "tollern: WARNING: line ";
            invalid_text += std::to_string(c.first_line + v.line_no - 1);
            invalid_text += " is not a valid group entry, skipped.\n";
        }
        c.invalid_lines.clear();
    }
    for (std::size_t i = 0; i < invalid_at.size(); ++i) {
        const std::size_t end = i + 1 < invalid_at.size() ? invalid_at[i + 1].second : invalid_text.size();
        all.push_back({invalid_at[i].first, invalid_text.data() + invalid_at[i].second, end - invalid_at[i].second});
    }
    for (const auto& s : shares_) {
        for (std::size_t i = 0; i < s->warnings.size(); ++i) {
            const std::size_t begin = s->warnings[i].begin;
            const std::size_t end = i + 1 < s->warnings.size() ? s->warnings[i + 1].begin : s->text.size();
            all.push_back({s->warnings[i].at, s->text.data() + begin, end - begin});
        }
    }
    // Each source is in order already; only several need a merge.
    std::sort(all.begin(), all.end(), [](const entry& a, const entry& b) { return std::less<>()(a.at, b.at); });
    for (const entry& e : all)
        std::fwrite(e.text, 1, e.len, err);
    for (auto& s : shares_) {
        s->warnings.clear();
        s->text.clear();
    }
}

void shared_tables::build(line_source& input, std::FILE* err)
{
    constexpr std::size_t small = std::size_t{1} << 20;
    std::string_view window = input.next_window();
    const unsigned wanted = input.at_end() && window.size() < small ? 1 : threads_;
    crew_.emplace(wanted);
    const unsigned n = crew_->size();
    for (unsigned i = 0; i < n; ++i) {
        shares_.push_back(std::make_unique<share>(input_bytes_ / n, key_));
        slices_.push_back(std::make_unique<slice>());
        slices_.back()->by_share.resize(n);
    }
    if (n > 1) {
        share_of_sum_.resize(2 * bucket_count + 1);
        for (int sum = -bucket_count; sum <= bucket_count; ++sum)
            share_of_sum_[static_cast<std::size_t>(sum + bucket_count)] =
                static_cast<std::uint16_t>(share_of_bucket(sum == 0 ? 0 : bucket_count % sum, n));
    }

    const std::function<void(unsigned)> split = [&](unsigned me) {
        if (!slices_[me]->done)
            parse(*slices_[me]);
    };
    std::size_t upto = 0;
    const std::function<void(unsigned)> take_split = [&](unsigned me) { take(me, upto); };
    std::uint64_t first_line = 1;
    while (!window.empty()) {
        cut(window, first_line);
        for (auto& s : shares_)
            s->begun_line = nullptr;  // the next window may reuse the addresses
        for (;;) {
            crew_->run(split);
            // The shares take every slice up to the first not yet split
            // whole: the names split so far come in input order.
            upto = 0;
            while (upto + 1 < n && slices_[upto]->done) {
                slice& next = *slices_[upto + 1];
                next.first_line = slices_[upto]->first_line + slices_[upto]->lines.next_line_no() - 1;
                ++upto;
            }
            crew_->run(take_split);
            write_warnings(upto, err);
            if (upto + 1 == n && slices_[upto]->done)
                break;
        }
        first_line = slices_.back()->first_line + slices_.back()->lines.next_line_no() - 1;
        window = input.next_window();
    }
    crew_->run([&](unsigned me) { shares_[me]->table.done_adding(); });
    // What the shares' threads let go of is back in their own heaps: hand
    // it to the system before the listing takes more.
    ::malloc_trim(0);
}

user_table& shared_tables::table_of(unsigned share) { return shares_[share]->table; }

void shared_tables::print_stats(std::FILE* err) const
{
    std::vector<const user_table*> tables;
    for (const auto& s : shares_)
        tables.push_back(&s->table);
    tollern::print_stats(tables, err);
}

}  // namespace tollern
