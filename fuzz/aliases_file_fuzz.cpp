// SPDX-License-Identifier: ISC
// Arbitrary texts through the aliases reader, which rewrites the text in
// place: each entry checked against what the reader promises of it, and
// against the line it came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "aliases_file.h"
#include "db.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The text's lines, as the reader counts them.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string original(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> lines = lines_of(original);
    std::string text = original;
    const aliasmap::aliases_read read = aliasmap::read_aliases(text);

    std::size_t stored_bytes = 0;
    for (std::size_t i = 0; i < read.entries.size(); ++i) {
        const aliasmap::alias& a = read.entries[i];
        const std::string_view name = a.name_text(), expansion = a.expansion_text();
        stored_bytes += name.size() + expansion.size() + 2;
        // A name begins its own line, as written there up to its colon,
        // less the blanks before the colon.
        check(a.line >= 1 && a.line <= lines.size());
        const std::string_view line = lines[a.line - 1];
        check(!name.empty() && !blank(name.front()) && !blank(name.back()));
        check(line.starts_with(name) && line.substr(name.size()).find_first_not_of(" \t") == line.find(':') - name.size());
        check(expansion.find('\n') == std::string_view::npos);
        check(expansion.empty() || !blank(expansion.back()));
        check(a.hash == mapdb::bucket_hash(a.stored_name()));
        check(a.has_upper == std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
        // One entry a name, in the order of the map's buckets.
        if (i > 0) {
            const aliasmap::alias& b = read.entries[i - 1];
            check(b.hash < a.hash || (b.hash == a.hash && std::strcmp(b.name, a.name) < 0));
        }
    }
    check(read.stored_bytes == stored_bytes);
    for (std::size_t i = 0; i < read.notices.size(); ++i) {
        const aliasmap::notice& n = read.notices[i];
        check(n.line >= 1 && n.line <= lines.size());
        check(i == 0 || read.notices[i - 1].line <= n.line);
        check(!aliasmap::describe(n).empty());
    }
    return 0;
}
