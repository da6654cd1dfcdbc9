// SPDX-License-Identifier: ISC
#include "notice.h"

#include "complaint.h"

namespace aliasmap {

std::string describe(const notice& n)
{
    const std::string name = n.name != nullptr ? n.name : "";
    const std::string other = n.other != nullptr ? n.other : "";
    switch (n.what) {
    case problem::nul_byte:
        return "NUL byte in line, skipped";
    case problem::continuation_without_alias:
        return "continuation line without an alias, skipped";
    case problem::not_an_alias_line:
        return "not an alias line, skipped";
    case problem::trailing_blanks:
        return "trailing blanks dropped";
    case problem::blanks_before_colon:
        return "blanks before the colon dropped";
    case problem::comment_at_end:
        return "comment at the end of the line dropped";
    case problem::indented_comment:
        return "indented comment not joined to the entry above";
    case problem::given_again:
        return "alias " + name + " given again, the last one is kept";
    case problem::alike_but_for_case:
        return "alias " + name + " differs from " + other + " (line " + std::to_string(n.other_line) +
               ") only in case; mail systems fold names to lower case, so one of the two is never reached";
    case problem::empty_expansion:
        return "alias " + name + " has an empty expansion";
    case problem::address_in_upper_case:
        return "address " + other + " of alias " + name + " is in upper case; the reverse map finds it in upper case only";
    }
    return "";
}

void report(const std::vector<notice>& notices, std::string_view file, std::FILE* to)
{
    for (const notice& n : notices)
        complain(to, std::string(file) + ':' + std::to_string(n.line), "%s", describe(n).c_str());
}

std::size_t lines_reported(const std::vector<notice>& notices)
{
    std::size_t lines = 0;
    for (std::size_t i = 0; i < notices.size(); ++i)
        lines += i == 0 || notices[i].line != notices[i - 1].line;
    return lines;
}

}  // namespace aliasmap
