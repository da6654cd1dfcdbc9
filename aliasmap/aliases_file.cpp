// SPDX-License-Identifier: ISC
#include "aliases_file.h"

#include <algorithm>

#include "alias_names.h"
#include "alias_rules.h"
#include "db.h"

namespace aliasmap {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_blank_line(std::string_view line)
{
    return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

// Where a comment begins in a part of an entry: a '#' after a blank or a
// tab, outside double quotes; npos when there is none. A '#' inside a word
// is data (some local parts hold one), and a quoted program's arguments are
// its own.
std::size_t comment_start(std::string_view part)
{
    bool quoted = false;
    for (std::size_t i = 1; i < part.size(); ++i) {
        if (part[i - 1] == '"')
            quoted = !quoted;
        if (part[i] == '#' && !quoted && is_blank(part[i - 1]))
            return i;
    }
    return std::string_view::npos;
}

bool in_upper_case(std::string_view s)
{
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
           std::none_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// What an entry stores that no lookup finds as it is meant, said at the
// line of its name.
void review(std::string_view name, std::string_view expansion, std::size_t line, std::vector<notice>& notices)
{
    if (expansion.empty()) {
        notices.push_back({line, problem::empty_expansion, name.data()});
        return;
    }
    // The address that ravenet makes a key of: looked up as mail writes
    // it, in lower case, it is not found.
    const std::string_view value = ravenet::skip_blanks(expansion);
    if (!ravenet::is_reserved_key(name) && !ravenet::is_compound_value(value) && ravenet::local_part(value) &&
        in_upper_case(value))
        notices.push_back({line, problem::address_in_upper_case, name.data(), value.data()});
}

// Reads the text a line at a time and rewrites it in place, front to back,
// into the stored form of its entries (see alias in the header): never
// longer than the lines it comes from, so the writing never overtakes the
// reading.
class reader {
public:
    explicit reader(std::string& text) : text_(text) {}

    // The bytes of the entries read, as stored.
    std::size_t read_all(std::vector<alias>& entries, std::vector<notice>& notices);

private:
    void read_line(std::string_view line);
    void start_entry(std::string_view line, std::size_t colon);
    void continue_entry(std::string_view line);
    std::string_view mended_end(std::string_view part);
    void close_entry();
    void put(std::string_view bytes);
    void note(problem what) { notices_->push_back({line_no_, what}); }

    std::string& text_;
    std::size_t write_ = 0;  // where the next stored byte goes; never past the line being read
    std::size_t line_no_ = 0;
    bool open_ = false;  // an entry is being written, its expansion's NUL at write_
    std::size_t expansion_at_ = 0;  // the open entry's
    std::vector<alias>* entries_ = nullptr;
    std::vector<notice>* notices_ = nullptr;
};

std::size_t reader::read_all(std::vector<alias>& entries, std::vector<notice>& notices)
{
    entries_ = &entries;
    notices_ = &notices;
    // Every line, the last one too, ends in a byte that its entry's NUL
    // may take.
    if (!text_.empty() && text_.back() != '\n')
        text_ += '\n';
    const std::string_view all = text_;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t nl = all.find('\n', at);
        std::string_view line = all.substr(at, nl - at);
        at = nl + 1;
        // Files written on other systems end their lines with CR LF: the CR
        // belongs to the line end, not to the name or the address.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        ++line_no_;
        read_line(line);
    }
    close_entry();
    return write_;
}

void reader::read_line(std::string_view line)
{
    if (line.find('\0') != std::string_view::npos) {
        note(problem::nul_byte);
        close_entry();
        return;
    }
    if (line.starts_with('#') || is_blank_line(line))
        return;
    if (is_blank(line.front())) {
        // Meant as a comment beyond doubt: joined, it would end the
        // entry's last address with it.
        if (line.substr(line.find_first_not_of(" \t")).starts_with('#')) {
            if (open_)
                note(problem::indented_comment);
            return;
        }
        if (!open_) {
            note(problem::continuation_without_alias);
            return;
        }
        continue_entry(line);
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        note(problem::not_an_alias_line);
        close_entry();
        return;
    }
    start_entry(line, colon);
}

void reader::start_entry(std::string_view line, std::size_t colon)
{
    close_entry();
    std::string_view name = line.substr(0, colon);
    // The blanks would end the key, which a lookup of the name misses.
    if (is_blank(name.back())) {
        name.remove_suffix(name.size() - (name.find_last_not_of(" \t") + 1));
        note(problem::blanks_before_colon);
    }
    const std::string_view expansion = mended_end(line.substr(colon + 1));
    const std::size_t at = write_;
    put(name);
    put(std::string_view("", 1));
    expansion_at_ = write_;
    put(expansion);
    text_[write_] = '\0';
    open_ = true;
    const std::string_view stored(text_.data() + at, name.size() + 1);
    // (The line's bytes are behind us now: the name is read where it went.)
    entries_->push_back({stored.data(), line_no_, mapdb::bucket_hash(stored),
                         std::any_of(stored.begin(), stored.end(), [](char c) { return c >= 'A' && c <= 'Z'; })});
}

void reader::continue_entry(std::string_view line)
{
    put(mended_end(line));
    text_[write_] = '\0';
}

// The part of an entry on one line without what was never meant as part of
// it: a comment after it, or the blanks and tabs at its end, never seen,
// which would end the address that ravenet makes a key of.
std::string_view reader::mended_end(std::string_view part)
{
    if (const std::size_t hash = comment_start(part); hash != std::string_view::npos) {
        part = part.substr(0, hash);
        note(problem::comment_at_end);
    } else if (!part.empty() && is_blank(part.back())) {
        note(problem::trailing_blanks);
    }
    const std::size_t end = part.find_last_not_of(" \t");
    return part.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

void reader::close_entry()
{
    if (!open_)
        return;
    const alias& a = entries_->back();
    review({a.name, expansion_at_ - 1 - static_cast<std::size_t>(a.name - text_.data())},
           {text_.data() + expansion_at_, write_ - expansion_at_}, a.line, *notices_);
    ++write_;  // past the expansion's NUL
    open_ = false;
}

void reader::put(std::string_view bytes)
{
    // From where the line was read to an earlier place, or the same one.
    std::memmove(text_.data() + write_, bytes.data(), bytes.size());
    write_ += bytes.size();
}

}  // namespace

aliases_read read_aliases(std::string& text)
{
    aliases_read read;
    read.stored_bytes = reader(text).read_all(read.entries, read.notices);
    read.stored_bytes -= one_entry_per_name(read.entries, read.notices);
    std::stable_sort(read.notices.begin(), read.notices.end(),
                     [](const notice& a, const notice& b) { return a.line < b.line; });
    return read;
}

}  // namespace aliasmap
