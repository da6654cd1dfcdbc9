// SPDX-License-Identifier: ISC
// A map of arbitrary entries, arbitrary bytes in keys and values with and
// without NULs, through the whole ravenet pass; the output map and the trace
// are checked against a plain model of the rules, in the walk's order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db.h"
#include "run.h"
#include "stamp.h"

namespace {

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Everything from the first NUL on is dropped, then the leading blanks; blanks at the end stay.
// The bytes " \tab \0x" give "ab ", and a text of blanks alone gives "".
std::string text(std::string_view bytes)
{
    std::string s(bytes.substr(0, bytes.find('\0')));
    std::size_t i = 0;
    while (i < s.size() && space(s[i]))
        ++i;
    return s.substr(i);
}

// The directory is made at the first call and kept for the life of the process, so each input
// writes its maps over those of the one before. mkdtemp fills in the X's in place, which is why it
// gets the string's own buffer.
const std::string& work_dir()
{
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ravenet-fuzz.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        return tmpl;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Entries: a length byte and the key, a length byte and the value, again.
    std::map<std::string, std::string> entries;
    // A length byte that reaches past the end stops the parsing, and the entries read before it
    // stand. The bytes 1 'a' 2 'b' 'c' make the one entry "a" with value "bc".
    for (std::size_t at = 0; at < size;) {
        const std::size_t klen = data[at++];
        if (at + klen > size)
            break;
        std::string key(reinterpret_cast<const char*>(data + at), klen);
        at += klen;
        if (at >= size)
            break;
        const std::size_t vlen = data[at++];
        if (at + vlen > size)
            break;
        // A key that comes again replaces its earlier value, so the model holds one value for each
        // key.
        entries[key] = std::string(reinterpret_cast<const char*>(data + at), vlen);
        at += vlen;
    }
    const std::string in = work_dir() + "/in", out = work_dir() + "/out";
    std::vector<std::string> walk;
    {
        mapdb::ndbm_map map = mapdb::ndbm_map::create(in);
        if (!map)
            std::abort();
        // An entry that was not stored leaves the model too, or the walk below would lack a key
        // that the model can still look up.
        for (auto it = entries.begin(); it != entries.end();)
            it = map.store(it->first, it->second) ? std::next(it) : entries.erase(it);  // the library may refuse a key
    }
    {
        mapdb::ndbm_map map = mapdb::ndbm_map::open_read(in);
        // The order of this walk decides which of two stores under one value comes last, and the
        // order of the trace lines, so the model goes through the keys in it.
        for (auto k = map.first_key(); k; k = map.next_key())
            walk.emplace_back(*k);
    }

    std::map<std::string, std::string> want;
    std::string want_trace;
    for (const std::string& k : walk) {
        const std::string value = text(entries.at(k)), key = text(k);
        // The text from the first colon on must be exactly ":include:" to pass: "x:include:" goes
        // on, ":include:/f" is skipped.
        const std::size_t colon = value.find(':');
        if (value.find_first_of(",|") != std::string::npos ||
            (colon != std::string::npos && value.substr(colon) != ":include:"))
            continue;
        // An '@' wins over any '!': "a!u@h" gives the user "a!u", while "a!b!c" gives "c".
        const std::size_t at = value.find('@'), bang = value.rfind('!');
        if (at == std::string::npos && bang == std::string::npos)
            continue;
        const std::string user = at != std::string::npos ? value.substr(0, at) : value.substr(bang + 1);
        if (key.starts_with('@') || key.starts_with("QD_"))
            continue;
        // The lookup is by raw key with one NUL after it, so an entry stored without the NUL is
        // not found. With jo -> "j.doe@h" and j.doe -> "jo", the way back exists: j.doe is stored
        // under "j.doe@h" and the trace reads "j.doe --> jo --> j.doe@h".
        const auto found = entries.find(user + '\0');
        const bool back = found != entries.end() && text(found->second) == key;
        want[value + '\0'] = (back ? user : key) + '\0';
        want_trace += back ? user + " --> " + key + " --> " + value + "\n" : key + " --> " + value + "\n";
    }

    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* msgs = open_memstream(&buf, &len);
    const int status = ravenet::run(in, out, true, msgs);
    // The buffer and its length are settled only once the stream is closed, so both are read after
    // this.
    std::fclose(msgs);
    const std::string trace(buf, len);
    std::free(buf);

    std::map<std::string, std::string> got;
    {
        mapdb::ndbm_map map = mapdb::ndbm_map::open_read(out);
        std::vector<std::string> keys;
        for (auto k = map.first_key(); k; k = map.next_key())
            keys.emplace_back(*k);
        // The keys are all gathered first, so that no fetch falls between two steps of the walk.
        for (const auto& k : keys)
            got[k] = std::string(map.fetch(k).value());
    }
    // The time differs from run to run, so only its length is checked. Neither of these two keys
    // can clash with a modelled one, since those all end in a NUL.
    const auto stamp = got.find("QD_LAST_MODIFIED");
    const auto host = got.find("QD_MASTER_NAME");
    if (status != 0 || trace != want_trace || stamp == got.end() || stamp->second.size() < 10 ||
        host == got.end() || host->second != ravenet::host_name())
        std::abort();
    got.erase(stamp);
    got.erase("QD_MASTER_NAME");
    if (got != want)
        std::abort();
    return 0;
}
