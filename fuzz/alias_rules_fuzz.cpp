// SPDX-License-Identifier: ISC
// Arbitrary texts through the alias screening and reduction rules, checked
// against what each rule promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "alias_rules.h"
#include "db.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Two texts: the bytes before and after the first 0xff, each read as a
    // stored key or value is, up to a NUL.
    const std::size_t cut = bytes.find('\xff');
    const std::string_view value = mapdb::stored_text(bytes.substr(0, cut));
    const std::string_view key = cut == std::string_view::npos ? "" : mapdb::stored_text(bytes.substr(cut + 1));
    check(value.find('\0') == std::string_view::npos);

    std::string trimmed;
    ravenet::copy_trimmed(trimmed, value);
    check(trimmed.empty() || !space(trimmed.front()));
    check(value.ends_with(trimmed));
    check(ravenet::compare_trimmed(value, trimmed) == 0);
    check(ravenet::compare_trimmed(" \t" + std::string(key), key) == 0);
    check((ravenet::compare_trimmed(value, key) == 0) == (ravenet::skip_blanks(value) == ravenet::skip_blanks(key)));

    const bool compound = ravenet::is_compound_value(trimmed);
    const std::size_t colon = trimmed.find(':');
    check(compound == (trimmed.find_first_of(",|") != std::string::npos ||
                       (colon != std::string::npos && trimmed.substr(colon) != ":include:")));

    std::string user = "unchanged";
    const bool routable = ravenet::local_part(trimmed, user);
    const std::size_t at = trimmed.find('@'), bang = trimmed.rfind('!');
    check(routable == (at != std::string::npos || bang != std::string::npos));
    if (!routable)
        check(user == "unchanged");
    else if (at != std::string::npos)
        check(user == trimmed.substr(0, at));
    else
        check(user == trimmed.substr(bang + 1));

    check(ravenet::is_reserved_key(key) == (key.starts_with('@') || key.starts_with("QD_")));
    return 0;
}
