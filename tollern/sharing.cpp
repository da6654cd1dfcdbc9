// SPDX-License-Identifier: ISC
//
// Why nothing that is written depends on timing: every share walks every
// line of the input, in order, and keeps only the users whose bucket is its
// own. A user's memberships and repeats never involve another user, so each
// share's table is exactly the part of the one table that holds its
// buckets, built in the order of the input. The listing goes bucket by
// bucket and takes each bucket from the one share that holds it. Warnings
// carry their place in the input (line, then member); after each window
// they are merged by that place and written by one thread. No thread ever
// chooses what comes first.
#include "sharing.h"

#include <algorithm>
#include <cstdlib>
#include <sched.h>
#include <string>

#include "report.h"

namespace tollern {

namespace {

// A warning's place: its line, then 0 for the line itself or the number
// of the member it is about.
struct place {
    std::uint64_t line, member;
    bool operator<(const place& o) const { return line != o.line ? line < o.line : member < o.member; }
};

}  // namespace

struct shared_tables::share final : table_warnings {
    share(std::size_t input_bytes, sip_key key) : table(*this, input_bytes, key) {}

    void repeated(std::size_t at, std::string_view user, std::string_view gid) override
    {
        begin_warning({line, members_at[at]});
        text += "tollern: WARNING: user ";
        text += user;
        text += " is in group ";
        text += gid;
        text += " more than once.\n";
    }
    void no_bucket(std::size_t at, std::string_view user) override
    {
        begin_warning({line, members_at[at]});
        text += "tollern: WARNING: Cannot find hash value for user '";
        text += user;
        text += "'.\n";
    }
    void invalid_line(std::uint64_t line_no)
    {
        begin_warning({line_no, 0});
        text += "tollern: WARNING: line ";
        text += std::to_string(line_no);
        text += " is not a valid group entry, skipped.\n";
    }
    void begin_warning(place p) { warnings.push_back({p, text.size()}); }

    user_table table;
    slice_reader lines;
    // The names of the member list part in hand that are this share's, and
    // their numbers in the line.
    std::vector<std::string_view> mine;
    std::vector<std::uint64_t> members_at;
    std::uint64_t line = 0;
    struct warning {
        place at;
        std::size_t begin;  // in text; it ends where the next begins
    };
    std::vector<warning> warnings;
    std::string text;
};

unsigned thread_count()
{
    if (const char* env = std::getenv("TOLLERN_THREADS")) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(env, &end, 10);
        if (end != env && *end == '\0' && n > 0)
            return static_cast<unsigned>(std::min<unsigned long>(n, bucket_count));
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return 1;
}

shared_tables::shared_tables(unsigned threads, sip_key key, std::size_t input_bytes)
    : threads_(std::clamp<unsigned>(threads, 1, bucket_count)), key_(key), input_bytes_(input_bytes)
{
}

shared_tables::~shared_tables() = default;

namespace {

std::int64_t byte_sum(std::string_view name)
{
    std::int64_t sum = 0;
    for (const char c : name)
        sum += static_cast<signed char>(c);
    return sum;
}

}  // namespace

void shared_tables::walk(unsigned me, std::string_view window, std::uint64_t first_line)
{
    share& s = *shares_[me];
    const bool alone = shares_.size() == 1;
    s.lines = slice_reader(window, first_line);
    line_kind kind;
    while (s.lines.next(kind)) {
        if (kind == line_kind::invalid) {
            if (me == 0)
                s.invalid_line(s.lines.line_no());
            continue;
        }
        const group_record& rec = s.lines.record();
        s.line = s.lines.line_no();
        bool begun = false;
        std::uint64_t member = 0;
        do {
            s.mine.clear();
            s.members_at.clear();
            for (const std::string_view name : rec.gr_mem) {
                ++member;
                if (!alone) {
                    const std::int64_t sum = byte_sum(name);
                    const unsigned owner = sum >= -bucket_count && sum <= bucket_count
                                               ? share_of_sum_[static_cast<std::size_t>(sum + bucket_count)]
                                               : 0;
                    if (owner != me)
                        continue;
                }
                s.mine.push_back(name);
                s.members_at.push_back(member);
            }
            if (s.mine.empty())
                continue;
            if (!begun) {
                s.table.begin_group(rec.gr_gid);
                begun = true;
            }
            s.table.add_memberships(s.mine);
        } while (s.lines.next_members());
    }
}

void shared_tables::write_warnings(std::FILE* err)
{
    struct entry {
        place at;
        const share* from;
        std::size_t index;
    };
    std::vector<entry> all;
    for (const auto& s : shares_)
        for (std::size_t i = 0; i < s->warnings.size(); ++i)
            all.push_back({s->warnings[i].at, s.get(), i});
    // Each share's are in order already; a stable sort keeps it so.
    if (shares_.size() > 1)
        std::stable_sort(all.begin(), all.end(), [](const entry& a, const entry& b) { return a.at < b.at; });
    for (const entry& e : all) {
        const auto& w = e.from->warnings;
        const std::size_t begin = w[e.index].begin;
        const std::size_t end = e.index + 1 < w.size() ? w[e.index + 1].begin : e.from->text.size();
        std::fwrite(e.from->text.data() + begin, 1, end - begin, err);
    }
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
    for (unsigned i = 0; i < n; ++i)
        shares_.push_back(std::make_unique<share>(input_bytes_ / n, key_));
    if (n > 1) {
        share_of_sum_.resize(2 * bucket_count + 1);
        for (int sum = -bucket_count; sum <= bucket_count; ++sum)
            share_of_sum_[static_cast<std::size_t>(sum + bucket_count)] =
                static_cast<std::uint16_t>(sum == 0 ? 0 : bucket_count % sum % static_cast<int>(n));
    }

    std::uint64_t first_line = 1;
    const std::function<void(unsigned)> walk_window = [&](unsigned me) { walk(me, window, first_line); };
    while (!window.empty()) {
        crew_->run(walk_window);
        write_warnings(err);
        first_line = shares_.front()->lines.next_line_no();
        window = input.next_window();
    }
    crew_->run([&](unsigned me) { shares_[me]->table.done_adding(); });
}

void shared_tables::print(output& out)
{
    std::vector<std::optional<table_listing>> made(shares_.size());
    crew_->run([&](unsigned me) { made[me].emplace(shares_[me]->table); });
    std::vector<table_listing> listings;
    listings.reserve(made.size());
    for (auto& l : made)
        listings.push_back(std::move(*l));
    print_table(listings, out);
}

void shared_tables::print_stats(std::FILE* err) const
{
    std::vector<const user_table*> tables;
    for (const auto& s : shares_)
        tables.push_back(&s->table);
    tollern::print_stats(tables, err);
}

}  // namespace tollern
