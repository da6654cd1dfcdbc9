#include "reverse_pass.h"

#include <string>

#include "alias_rules.h"

namespace ravenet {

namespace {

// The text with its terminating NUL, the form aliases are stored in.
std::string_view with_nul(const std::string& s) { return {s.data(), s.size() + 1}; }

int width(const std::string& s) { return static_cast<int>(s.size()); }

}  // namespace

pass_result build_reverse_map(ndbm_map& lookup, ndbm_map& walk, ndbm_map& out, std::FILE* trace)
{
    std::string key_buf, value_buf, user_buf;
    for (auto key = walk.first_key(); key; key = walk.next_key()) {
        const auto value = lookup.fetch(*key);
        if (!value)
            continue;  // walked but gone: nothing to turn around
        copy_trimmed(value_buf, stored_text(*value));
        copy_trimmed(key_buf, stored_text(*key));
        if (is_compound_value(value_buf) || !local_part(value_buf, user_buf) || is_reserved_key(key_buf))
            continue;

        const auto users_alias = lookup.fetch(with_nul(user_buf));
        const bool leads_back = users_alias && compare_trimmed(stored_text(*users_alias), key_buf) == 0;
        const std::string& target = leads_back ? user_buf : key_buf;
        if (!out.store(with_nul(value_buf), with_nul(target)))
            return pass_result::write_failed;
        if (trace == nullptr)
            continue;
        if (leads_back)
            std::fprintf(trace, "%.*s --> %.*s --> %.*s\n", width(user_buf), user_buf.data(), width(key_buf),
                         key_buf.data(), width(value_buf), value_buf.data());
        else
            std::fprintf(trace, "%.*s --> %.*s\n", width(key_buf), key_buf.data(), width(value_buf),
                         value_buf.data());
    }
    if (walk.failed() || lookup.failed())
        return pass_result::read_failed;
    return pass_result::done;
}

}  // namespace ravenet
