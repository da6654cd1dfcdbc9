// SPDX-License-Identifier: ISC
#include "slices.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <new>
#include <tuple>
#include <utility>

namespace tollern {

namespace {

// A line this long is split looking out for repeats (recent_names).
constexpr std::size_t long_line_bytes = std::size_t{64} << 10;

// The last line found long by the cut: parsed once, however many slices it
// is cut across. members is empty unless it is a group entry.
struct long_line {
    group_record rec;
    std::string_view members;
};

// Where a slice whose share of lines ends at `at` ends (see cut), and
// whether that is among the members of a cut line, which is then last.
std::pair<std::size_t, bool> slice_end(std::string_view lines, std::size_t at, std::size_t half_slice, long_line& last)
{
    const std::size_t line_end = std::min(lines.find('\n', at == 0 ? 0 : at - 1), lines.size());
    if (line_end <= at + half_slice)
        return {std::min(line_end + 1, lines.size()), false};
    if (last.members.data() + last.members.size() != lines.data() + line_end) {
        const auto* nl = static_cast<const char*>(::memrchr(lines.data(), '\n', at));
        const std::size_t start = nl == nullptr ? 0 : static_cast<std::size_t>(nl - lines.data()) + 1;
        const bool group = parse_group_line(lines.substr(start, line_end - start), last.rec) == line_kind::group;
        last.members = group ? last.rec.gr_mem : std::string_view();
    }
    const std::size_t comma = lines.substr(0, line_end).find(',', at);
    if (last.members.empty() || lines.data() + at < last.members.data() || comma == std::string_view::npos)
        return {std::min(line_end + 1, lines.size()), false};
    return {comma + 1, true};
}

// The last name filed under each of some byte sums, on one line: a name met
// again there is a repeat, told without filing it. A line of a few names
// repeated a million times would otherwise file every repeat, and hold a
// warning's text for each, before its table found them. Names of one sum
// take turns here, so some repeats are filed all the same: the table tells
// those.
class recent_names {
public:
    void clear() { std::fill(std::begin(names_), std::end(names_), filed_name{0, 0}); }
    // Whether name, at offset in bytes, is the last one filed under its sum;
    // if not, it becomes that one.
    bool seen(std::string_view name, std::int64_t sum, const char* bytes, std::uint32_t offset)
    {
        filed_name& last = names_[static_cast<std::uint64_t>(sum) % std::size(names_)];
        if (last.size == name.size() && std::memcmp(bytes + last.offset, name.data(), name.size()) == 0)
            return true;
        last = {offset, static_cast<std::uint32_t>(name.size())};
        return false;
    }

private:
    using filed_name = user_table::filed_name;
    filed_name names_[64];  // size 0: none; a name has one at least
};

// Files the names of a slice's lines by share, one line at a time.
class line_filer {
public:
    line_filer(slice& s, share_of_sum shares)
        : s_(s), shares_(shares), one_share_(s.by_share.size() == 1), named_(s.by_share.size(), 0)
    {
        // Room for a name per 8 bytes, about the least a group file holds.
        for (share_names& f : s.by_share)
            f.names.reserve(s.lines.size() / 8 / s.by_share.size());
        s.groups.clear();
        s.gid_hashes.clear();
        s.name_count = 0;
    }

    // Files the members of rec, a line of the slice, line_bytes long here. A
    // cut line gets a group_line even where it names no one here, so that
    // the rest of it finds its number.
    void file(const group_record& rec, std::size_t line_bytes, bool cut, std::uint32_t gid_hash)
    {
        const bool long_line = line_bytes >= long_line_bytes;
        if (long_line)
            recent_.clear();
        const char* const bytes = s_.lines.data();
        const auto group = static_cast<std::uint32_t>(s_.groups.size());
        const std::size_t before = s_.name_count;
        bool repeated = false;
        for_each_member(rec.gr_mem, [&](std::string_view name, std::int64_t sum) {
            const auto offset = static_cast<std::uint32_t>(name.data() - bytes);
            if (long_line && recent_.seen(name, sum, bytes, offset)) {
                if (!std::exchange(repeated, true))
                    s_.repeat_lines.push_back({static_cast<std::uint32_t>(s_.repeat_at.size()), group});
                s_.repeat_at.push_back(offset);
                return;
            }
            const std::size_t share = one_share_ ? 0 : shares_[static_cast<std::size_t>(std::clamp<std::int64_t>(sum, -bucket_count - 1, bucket_count + 1) + bucket_count + 1)];
            s_.by_share[share].names.push_back({offset, static_cast<std::uint32_t>(name.size())});
            ++s_.name_count;
        });
        if (s_.name_count == before && !cut)
            return;
        // Where the line's names begin, for each share that took some.
        for (std::size_t i = 0; i < named_.size(); ++i)
            if (share_names& f = s_.by_share[i]; f.names.size() != named_[i]) {
                f.lines.push_back({group, named_[i]});
                named_[i] = static_cast<std::uint32_t>(f.names.size());
            }
        s_.groups.push_back({rec.gr_gid, 0, false});
        s_.gid_hashes.push_back(gid_hash);
    }

private:
    slice& s_;
    share_of_sum shares_;
    bool one_share_;
    std::vector<std::uint32_t> named_;  // each share's names before the line
    recent_names recent_;
};

}  // namespace

void cut(window& w)
{
    const std::size_t n = w.slices.size();
    const std::string_view lines = w.lines;
    std::size_t begin = 0;
    long_line last;
    bool inside = false;
    for (std::size_t i = 0; i < n; ++i) {
        slice& s = w.slices[i];
        s.continues = std::exchange(inside, false);
        std::size_t end = lines.size();
        if (i + 1 < n) {
            const std::size_t at = std::max(begin, lines.size() / n * (i + 1));
            std::tie(end, inside) = slice_end(lines, at, lines.size() / n / 2, last);
            if (inside)
                s.cut_line = last.rec;
        }
        s.lines = lines.substr(begin, end - begin);
        begin = end;
    }
}

void split(window& w, std::size_t i, share_of_sum shares, const group_ids& gids)
{
    slice& s = w.slices[i];
    // Names are kept by a 32-bit offset: only a line of over 4 GiB is beyond.
    if (s.lines.size() > UINT32_MAX)
        throw std::bad_alloc();
    line_filer filer(s, shares);
    const bool cut_at_end = i + 1 < w.slices.size() && w.slices[i + 1].continues;
    std::string_view rest = s.lines;
    std::uint64_t line_no = 0;  // in the slice
    group_record rec;
    for (bool first = s.continues; !rest.empty(); first = false) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(line.size() + 1, rest.size()));
        const bool cut = cut_at_end && rest.empty();
        if (first) {
            // The rest of a cut line, members alone: its gid and number are
            // its line's, given it once numbered.
            rec.gr_mem = line;
        } else if (cut) {
            // Parsed whole by the cut already.
            ++line_no;
            rec = s.cut_line;
            rec.gr_mem = std::string_view(rec.gr_mem.data(), static_cast<std::size_t>(line.data() + line.size() - rec.gr_mem.data()));
        } else {
            ++line_no;
            const line_kind kind = parse_group_line(line, rec);
            if (kind == line_kind::invalid)
                s.invalid.push_back({line.data(), line_no});
            if (kind != line_kind::group)
                continue;
        }
        filer.file(rec, line.size(), first || cut, gids.hash(rec.gr_gid).hash);
    }
    s.line_count = line_no;
}

void number_groups(window& w, group_ids& gids)
{
    const user_table::group_line* before = nullptr;  // the line numbered last
    for (slice& s : w.slices) {
        // Hashed on every thread as they were split: numbering, on one
        // thread at a time, only looks them up.
        constexpr std::size_t ahead = 16;
        for (std::size_t i = 0; i < s.groups.size(); ++i) {
            if (i + ahead < s.groups.size())
                gids.prefetch({s.groups[i + ahead].gid, s.gid_hashes[i + ahead]});
            user_table::group_line& g = s.groups[i];
            if (i == 0 && s.continues)
                g = *before;  // the rest of its line: that line's number, and as new
            else
                std::tie(g.number, g.new_gid) = gids.number({g.gid, s.gid_hashes[i]});
            before = &g;
        }
    }
}

const char* slice_repeats::next_place() const
{
    return next_ < s_.repeat_at.size() ? s_.lines.data() + s_.repeat_at[next_] : nullptr;
}

void slice_repeats::write_next(std::FILE* err)
{
    while (line_ + 1 < s_.repeat_lines.size() && s_.repeat_lines[line_ + 1].first <= next_)
        ++line_;
    const char* const name = next_place();
    const char* const end = s_.lines.data() + s_.lines.size();
    const char* name_end = name;
    while (name_end != end && *name_end != ',' && *name_end != '\n')
        ++name_end;
    char gid[20];
    const char* gid_end = std::to_chars(gid, gid + sizeof gid, s_.groups[s_.repeat_lines[line_].group].gid).ptr;
    std::fputs("tollern: WARNING: user ", err);
    std::fwrite(name, 1, static_cast<std::size_t>(name_end - name), err);
    std::fputs(" is in group ", err);
    std::fwrite(gid, 1, static_cast<std::size_t>(gid_end - gid), err);
    std::fputs(" more than once.\n", err);
    ++next_;
}

}  // namespace tollern
