// SPDX-License-Identifier: ISC
// Arbitrary bytes as a group file, through the whole read, build and list
// path, on one thread and on several, each checked against a plain and slow
// model of what tollern must print.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "run.h"

namespace {

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Rewinds first, because whoever wrote to fd left its offset at the end; without the seek the
// first read would return nothing.
std::string file_contents(int fd)
{
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// The group id text of a field, or "" when the line is not a group entry.
std::string model_gid(const std::string& field, std::string& members)
{
    // Expects an optional run of blanks, an optional sign, digits, and a colon right after them.
    // members is set only on success, and keeps any further colons.
    std::size_t i = 0;
    while (i < field.size() && space(field[i]))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '-' || field[i] == '+'))
        negative = field[i++] == '-';
    const std::size_t digits = i;
    while (i < field.size() && field[i] >= '0' && field[i] <= '9')
        ++i;
    if (i == digits || i == field.size() || field[i] != ':')
        return "";
    std::string number = field.substr(digits, i - digits);
    // Strips leading zeros but keeps one digit: "007" becomes "7", and for "000", where the search
    // finds nothing, the min leaves "0".
    number.erase(0, std::min(number.find_first_not_of('0'), number.size() - 1));
    // Compared as text, so a number of any length is judged without overflow: a shorter one fits,
    // and at equal length string order is numeric order.
    const std::string limit = negative ? "2147483648" : "4294967295";
    if (number.size() > limit.size() || (number.size() == limit.size() && number > limit))
        return "";
    members = field.substr(i + 1);
    // A plus sign is dropped and "-0" becomes "0", so spellings of one id compare equal as text
    // later on.
    return (negative && number != "0" ? "-" : "") + number;
}

struct model {
    std::string out, err;
};

// Builds the warnings in line order during the walk, and the listing only afterwards, once every
// user's groups are known. names keeps the order of first appearance, which the map would lose.
model expected(const std::string& text)
{
    model m;
    std::vector<std::string> names;
    std::map<std::string, std::vector<std::string>> groups;
    std::size_t line_no = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        ++line_no;
        const std::string invalid = "tollern: WARNING: line " + std::to_string(line_no) +
                                    " is not a valid group entry, skipped.\n";
        // Comes before the test for blank and comment lines, so a comment holding a NUL is warned
        // about too.
        if (line.find('\0') != std::string::npos) {
            m.err += invalid;
            continue;
        }
        std::size_t start = 0;
        while (start < line.size() && space(line[start]))
            ++start;
        if (start == line.size() || line[start] == '#' || line[start] == '+')
            continue;
        line.erase(0, start);
        const std::size_t c1 = line.find(':');
        const std::size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        std::string members;
        const std::string gid = c2 == std::string::npos ? "" : model_gid(line.substr(c2 + 1), members);
        if (gid.empty()) {
            m.err += invalid;
            continue;
        }
        // The bound is inclusive so that an empty list or a trailing comma ends on an empty name,
        // which is skipped. Names are not trimmed.
        for (std::size_t b = 0; b <= members.size();) {
            std::size_t e = members.find(',', b);
            if (e == std::string::npos)
                e = members.size();
            const std::string name = members.substr(b, e - b);
            b = e + 1;
            if (name.empty())
                continue;
            auto [it, added] = groups.try_emplace(name);
            if (added)
                names.push_back(name);
            // Ids are compared in their reduced form, so "7" and "007" count as a repeat, as does
            // a name listed twice on one line.
            if (std::find(it->second.begin(), it->second.end(), gid) != it->second.end()) {
                m.err += "tollern: WARNING: user " + name + " is in group " + gid + " more than once.\n";
                continue;
            }
            it->second.push_back(gid);
        }
    }
    // The zero test keeps the division defined. For a negative sum the remainder still takes the
    // sign of 8209, so no bucket is below 0. "a" (97) gives 61 and "ab" (195) gives 19, so "ab" is
    // listed first.
    auto bucket = [](const std::string& name) {
        long long sum = 0;
        for (const char c : name)
            sum += static_cast<signed char>(c);
        return sum == 0 || sum > 8209 || sum < -8209 ? 0LL : 8209 % sum;
    };
    // Must be stable: names sharing a bucket stay in order of first appearance.
    std::stable_sort(names.begin(), names.end(),
                     [&](const std::string& a, const std::string& b) { return bucket(a) < bucket(b); });
    for (const auto& name : names) {
        m.out += name;
        // Pads to column 15; a name of 15 bytes or more still gets one space.
        m.out += std::string(name.size() < 15 ? 15 - name.size() : 1, ' ');
        const auto& g = groups[name];
        for (std::size_t i = 0; i < g.size(); ++i)
            m.out += (i ? "," : "") + g[i];
        m.out += '\n';
    }
    return m;
}

struct outcome {
    int status;
    std::string out, err;
};

outcome run_on(const std::string& text, const tollern::run_options& opt)
{
    const int in = memfd_create("group", 0);
    const int out = memfd_create("listing", 0);
    if (in < 0 || out < 0 || write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::abort();
    lseek(in, 0, SEEK_SET);
    char* err_buf = nullptr;
    std::size_t err_len = 0;
    std::FILE* err = open_memstream(&err_buf, &err_len);
    outcome o;
    o.status = tollern::run(in, "fuzz", opt, out, err);
    // The stream must be closed before err_buf and err_len are read, as only a flush or close
    // brings them up to date. The buffer is then the caller's to free.
    std::fclose(err);
    o.err.assign(err_buf, err_len);
    std::free(err_buf);
    o.out = file_contents(out);
    close(in);
    close(out);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const model want = expected(text);
    // One thread as a small input runs; then three, reading a few bytes at
    // a time, so that windows and slices end inside lines.
    tollern::run_options several;
    several.threads = 3;
    // Gives windows of 1 to 61 bytes, taken from the input's size so that a failing input replays
    // the same way: 100 bytes give a window of 40.
    several.window_size = 1 + size % 61;
    for (const tollern::run_options& opt : {tollern::run_options{}, several}) {
        const outcome got = run_on(text, opt);
        // Skipped lines and repeats must still leave status 0. Both runs are held to the same
        // text, so thread count and window size may not change a byte, not even the order of the
        // warnings.
        if (got.status != 0 || got.out != want.out || got.err != want.err) {
            std::fprintf(stderr, "threads %u, window size %zu: status %d\n--- listing\n%s--- expected\n%s--- warnings\n%s--- expected\n%s",
                         opt.threads, opt.window_size, got.status, got.out.c_str(), want.out.c_str(), got.err.c_str(),
                         want.err.c_str());
            std::abort();
        }
    }
    return 0;
}
