// SPDX-License-Identifier: ISC
#include "aliases_file.h"

#include <cstdint>
#include <map>

#include "complaint.h"

namespace aliasmap {

namespace {

bool is_blank_line(std::string_view line)
{
    return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

// The line without the blanks and tabs at its end; whether there were any.
// Never meant and never seen, they would end the address that ravenet
// makes a key of, which a lookup of the address as written then misses.
bool drop_trailing_blanks(std::string_view& line)
{
    const std::size_t end = line.find_last_not_of(" \t") + 1;  // 0 when all blank
    if (end == line.size())
        return false;
    line.remove_suffix(line.size() - end);
    return true;
}

}  // namespace

std::vector<alias> parse_aliases(std::string_view text, std::string_view file, std::FILE* warn)
{
    std::vector<alias> aliases;
    // Ordered, not hashed: names from the input cannot be chosen to make
    // lookups slow, whatever they are.
    std::map<std::string, std::size_t, std::less<>> index;
    constexpr std::size_t none = SIZE_MAX;
    std::size_t current = none;  // the entry a continuation line extends
    std::size_t line_no = 0;
    const auto place = [&] { return std::string(file) + ':' + std::to_string(line_no); };
    const auto report = [&](const char* what) { complain(warn, place(), "%s", what); };
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Files written on other systems end their lines with CR LF: the CR
        // belongs to the line end, not to the name or the address.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        ++line_no;

        if (line.find('\0') != std::string_view::npos) {
            report("NUL byte in line, skipped");
            current = none;
            continue;
        }
        if (line.starts_with('#') || is_blank_line(line))
            continue;
        if (line.starts_with(' ') || line.starts_with('\t')) {
            if (current == none) {
                report("continuation line without an alias, skipped");
                continue;
            }
            if (drop_trailing_blanks(line))
                report("trailing blanks dropped");
            aliases[current].expansion.append(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            report("not an alias line, skipped");
            current = none;
            continue;
        }
        if (drop_trailing_blanks(line))
            report("trailing blanks dropped");
        std::string name(line.substr(0, colon));
        std::string expansion(line.substr(colon + 1));
        const auto [it, added] = index.try_emplace(name, aliases.size());
        current = it->second;
        if (added) {
            aliases.push_back({std::move(name), std::move(expansion)});
            continue;
        }
        complain(warn, place(), "alias %s given again, the last one is kept", name.c_str());
        aliases[current].expansion = std::move(expansion);
    }
    return aliases;
}

}  // namespace aliasmap
