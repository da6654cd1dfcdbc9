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

void keep_last_of_each_name(std::vector<alias>& entries, std::vector<notice>& notices)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool again = kept > 0 && entries[kept - 1].hash == entries[i].hash &&
                           std::strcmp(entries[kept - 1].name, entries[i].name) == 0;
        if (again)
            notices.push_back(
                {entries[i].line, "alias " + std::string(entries[i].name) + " given again, the last one is kept"});
        entries[again ? kept - 1 : kept++] = entries[i];
    }
    entries.resize(kept);
}

std::string in_lower_case(const char* name)
{
    std::string s(name);
    std::transform(s.begin(), s.end(), s.begin(), lower);
    return s;
}

// The entry whose name is exactly lowered, if there is one, among the
// entries in their order.
const alias* entry_named(const std::vector<alias>& entries, const std::string& lowered, std::uint32_t hash)
{
    const auto at = std::lower_bound(entries.begin(), entries.end(), hash, [&](const alias& e, std::uint32_t h) {
        return e.hash != h ? e.hash < h : std::strcmp(e.name, lowered.c_str()) < 0;
    });
    return at != entries.end() && at->hash == hash && lowered == at->name ? &*at : nullptr;
}

// Names alike but for case: the first of them in the text is the one the
// others are said to differ from.
void note_alike(std::vector<const alias*>& alike, std::vector<notice>& notices)
{
    std::sort(alike.begin(), alike.end(), [](const alias* a, const alias* b) { return a->line < b->line; });
    const alias& first = *alike.front();
    for (std::size_t i = 1; i < alike.size(); ++i)
        notices.push_back({alike[i]->line, "alias " + std::string(alike[i]->name) + " differs from " +
                                               first.name + " (line " + std::to_string(first.line) +
                                               ") only in case; mail systems fold names to lower case, so one "
                                               "of the two is never reached"});
}

// A name with an upper-case letter, and the hash its name in lower case
// has.
struct folded {
    std::uint32_t hash;
    const alias* entry;
};

// Names of one folded form are those with an upper-case letter, found
// together once sorted by the hash of that form, and the name in lower
// case, found by its own hash among the entries.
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
    for (std::size_t i = 0, end = 0; i < upper.size(); i = end) {
        alike.clear();
        for (end = i; end < upper.size() && !fold_before(upper[i], upper[end]); ++end)
            alike.push_back(upper[end].entry);
        if (const alias* twin = entry_named(entries, in_lower_case(upper[i].entry->name), upper[i].hash))
            alike.push_back(twin);
        if (alike.size() > 1)
            note_alike(alike, notices);
    }
}

}  // namespace

void one_entry_per_name(std::vector<alias>& entries, std::vector<notice>& notices)
{
    // The library's hash has 31 bits; no groups of it are asked for.
    ravenet::sort_by_hash(entries, 31, 0, [](const alias& a) { return a.hash; }, before);
    keep_last_of_each_name(entries, notices);
    note_names_alike_but_for_case(entries, notices);
}

}  // namespace aliasmap
