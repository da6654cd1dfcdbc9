// SPDX-License-Identifier: ISC
#include "alias_names.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "db.h"
#include "hash_sort.h"

namespace aliasmap {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// strcmp of the two names with their ASCII letters in lower case.
int compare_folded(const char* a, const char* b)
{
    for (; lower(*a) == lower(*b); ++a, ++b)
        if (*a == '\0')
            return 0;
    return static_cast<unsigned char>(lower(*a)) < static_cast<unsigned char>(lower(*b)) ? -1 : 1;
}

bool before(const alias& a, const alias& b)
{
    if (a.hash != b.hash)
        return a.hash < b.hash;
    const int c = std::strcmp(a.name, b.name);
    return c != 0 ? c < 0 : a.line < b.line;
}

std::size_t keep_last_of_each_name(std::vector<alias>& entries, std::vector<notice>& notices)
{
    std::size_t kept = 0, dropped_bytes = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool again = kept > 0 && entries[kept - 1].hash == entries[i].hash &&
                           std::strcmp(entries[kept - 1].name, entries[i].name) == 0;
        if (again) {
            notices.push_back({entries[i].line, problem::given_again, entries[i].name});
            dropped_bytes += entries[kept - 1].stored_name().size() + entries[kept - 1].stored_expansion().size();
        }
        entries[again ? kept - 1 : kept++] = entries[i];
    }
    entries.resize(kept);
    return dropped_bytes;
}

std::string in_lower_case(const char* name)
{
    std::string s(name);
    std::transform(s.begin(), s.end(), s.begin(), lower);
    return s;
}

// Names alike but for case: the first of them in the text is the one the
// others are said to differ from.
void note_alike(std::vector<const alias*>& alike, std::vector<notice>& notices)
{
    std::sort(alike.begin(), alike.end(), [](const alias* a, const alias* b) { return a->line < b->line; });
    const alias& first = *alike.front();
    for (std::size_t i = 1; i < alike.size(); ++i)
        notices.push_back({alike[i]->line, problem::alike_but_for_case, alike[i]->name, first.name, first.line});
}

// A name with an upper-case letter, and the hash its name in lower case
// has.
struct folded {
    std::uint32_t hash;
    const alias* entry;
};

// Names of one folded form are those with an upper-case letter, found
// together once sorted by the hash of that form, and the name in lower
// case, found among the entries of that hash. Both are in ascending order
// of hash: one pass over the entries finds the name in lower case of every
// form.
void note_names_alike_but_for_case(const std::vector<alias>& entries, std::vector<notice>& notices)
{
    std::vector<folded> upper;
    for (const alias& a : entries)
        if (a.has_upper) {
            const std::string lowered = in_lower_case(a.name);
            upper.push_back({mapdb::bucket_hash({lowered.c_str(), lowered.size() + 1}), &a});
        }
    const auto fold_before = [](const folded& a, const folded& b) {
        return a.hash != b.hash ? a.hash < b.hash : compare_folded(a.entry->name, b.entry->name) < 0;
    };
    std::sort(upper.begin(), upper.end(), fold_before);
    std::vector<const alias*> alike;
    std::size_t run = 0, run_end = 0;  // the entries of the hash in hand
    for (std::size_t i = 0, end = 0; i < upper.size(); i = end) {
        alike.clear();
        for (end = i; end < upper.size() && !fold_before(upper[i], upper[end]); ++end)
            alike.push_back(upper[end].entry);
        const std::uint32_t hash = upper[i].hash;
        while (run < entries.size() && entries[run].hash < hash)
            ++run;
        for (run_end = std::max(run, run_end); run_end < entries.size() && entries[run_end].hash == hash;)
            ++run_end;
        // Among them by name, as they are sorted.
        const std::string lowered = in_lower_case(upper[i].entry->name);
        const auto twin = std::lower_bound(entries.begin() + static_cast<long>(run),
                                           entries.begin() + static_cast<long>(run_end), lowered,
                                           [](const alias& e, const std::string& l) { return std::strcmp(e.name, l.c_str()) < 0; });
        if (twin != entries.begin() + static_cast<long>(run_end) && lowered == twin->name)
            alike.push_back(&*twin);
        if (alike.size() > 1)
            note_alike(alike, notices);
    }
}

}  // namespace

std::size_t one_entry_per_name(std::vector<alias>& entries, std::vector<notice>& notices)
{
    // The library's hash has 31 bits; no groups of it are asked for.
    ravenet::sort_by_hash(entries, 31, 0, [](const alias& a) { return a.hash; }, before);
    const std::size_t dropped_bytes = keep_last_of_each_name(entries, notices);
    note_names_alike_but_for_case(entries, notices);
    return dropped_bytes;
}

}  // namespace aliasmap
