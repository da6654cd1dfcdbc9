// SPDX-License-Identifier: ISC
#include "reverse_pass.h"

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alias_rules.h"
#include "alias_table.h"
#include "bus_error_guard.h"
#include "reverse_entries.h"
#include "shares.h"

namespace ravenet {

using mapdb::stored_text;

namespace {

// The text with its terminating NUL, the form aliases are stored in. The
// table follows every text it holds with a NUL, so the byte is there.
std::string_view with_nul(std::string_view s) { return {s.data(), s.size() + 1}; }

int width(std::string_view s) { return static_cast<int>(s.size()); }

// An alias whose value is a simple routable address: its texts as the rules
// read them, past the leading white space.
struct turnable {
    std::string_view key, value, user;
};

std::optional<turnable> turn(const alias_table::alias& a)
{
    if (!a.value)
        return std::nullopt;  // walked but gone: nothing to turn around
    const std::string_view value = skip_blanks(stored_text(*a.value));
    const std::string_view key = skip_blanks(stored_text(a.key));
    if (is_compound_value(value))
        return std::nullopt;
    const auto user = local_part(value);
    if (!user || is_reserved_key(key))
        return std::nullopt;
    return turnable{key, value, *user};
}

// An alias turned around, with what the table says of its user: whether the
// user's own alias leads back to it, and the library's hash of its address.
struct reversal {
    turnable t;
    bool user_found;
    bool leads_back;
    std::string_view users_key;  // when user_found
    std::uint32_t hash;
};

// The aliases of one share turned around, in the walk's order. Only reads
// the table, so shares run at once; the vectors are sized beforehand, so
// that no thread allocates.
void turn_share(const alias_table& aliases, const share& s, std::vector<reversal>& out,
                std::vector<alias_table::name_query>& users)
{
    for (std::size_t i = s.begin; i < s.end; ++i)
        if (const auto t = turn(aliases[i])) {
            out.push_back({*t, false, false, {}, 0});
            users.push_back({t->user});
        }
    aliases.find_names(users);
    for (std::size_t k = 0; k < out.size(); ++k) {
        reversal& r = out[k];
        if (users[k].found != alias_table::not_found) {
            const alias_table::alias u = aliases[users[k].found];
            r.user_found = true;
            r.leads_back = u.value && compare_trimmed(stored_text(*u.value), r.t.key) == 0;
            r.users_key = u.key;
        }
        r.hash = mapdb::bucket_hash(with_nul(r.t.value));
    }
}

}  // namespace

pass_result build_reverse_map(mapdb::ndbm_map& lookup, mapdb::ndbm_map& walk, mapdb::ndbm_map& out,
                              std::FILE* trace, std::string& refusal)
{
    alias_table aliases;
    bool whole = false;
    // The input is read through its memory map here and nowhere else. A
    // want of memory is thrown between two library calls, the handles whole.
    try {
        if (!mapdb::catching_bus_error([&] { whole = aliases.read(lookup, walk); })) {
            lookup.forsake();
            walk.forsake();
            return pass_result::input_changed;
        }
    } catch (const std::bad_alloc&) {
        return pass_result::input_too_large;
    }
    lookup.end_pass();
    walk.end_pass();

    // Which aliases turn around and where their users are, share by share
    // on threads of their own; then, on this thread alone, what needs the
    // library, the trace and the entries, in the walk's order.
    const std::size_t shares = shares_for(aliases.size());
    std::vector<std::vector<reversal>> turned(shares);
    std::vector<std::vector<alias_table::name_query>> users(shares);
    for (std::size_t i = 0; i < shares; ++i) {
        // Room for all: what is not used is never touched.
        const std::size_t most = aliases.size() * (i + 1) / shares - aliases.size() * i / shares;
        turned[i].reserve(most);
        users[i].reserve(most);
    }
    run_in_shares(aliases.size(), shares,
                  [&](const share& s) { turn_share(aliases, s, turned[s.number], users[s.number]); });
    users.clear();

    reverse_entries entries;
    std::size_t count = 0;
    for (const auto& share_turned : turned)
        count += share_turned.size();
    entries.reserve(count);
    for (const auto& share_turned : turned)
        for (const reversal& r : share_turned) {
            const turnable& t = r.t;
            bool leads_back = r.leads_back;
            if (!r.user_found && !whole && !lookup.failed()) {
                // A walk cut short has not met every name: as it would have
                // been, the user is looked up in the library. (Not once the
                // library has failed on the lookups: it would find nothing,
                // and say only that the map needs recovery in place of the
                // error that the run reports.)
                const auto users_alias = lookup.fetch(with_nul(std::string(t.user)));
                leads_back = users_alias && compare_trimmed(stored_text(*users_alias), t.key) == 0;
            }
            // The user's alias key is the user's name and its NUL, as stored.
            if (whole)
                entries.add(with_nul(t.value), leads_back ? r.users_key : with_nul(t.key), r.hash);
            if (trace == nullptr)
                continue;
            if (leads_back)
                std::fprintf(trace, "%.*s --> %.*s --> %.*s\n", width(t.user), t.user.data(), width(t.key),
                             t.key.data(), width(t.value), t.value.data());
            else
                std::fprintf(trace, "%.*s --> %.*s\n", width(t.key), t.key.data(), width(t.value),
                             t.value.data());
        }
    if (!whole || lookup.failed())
        return pass_result::read_failed;
    if (entries.store(out, refusal))
        return pass_result::done;
    return refusal.empty() ? pass_result::write_failed : pass_result::crowded;
}

}  // namespace ravenet
