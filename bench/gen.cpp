// SPDX-License-Identifier: ISC
// Seeded generator of realistic benchmark inputs.
//
//   gen groups USERS MEMBERSHIPS SEED   a group file on standard output
//   gen zipf USERS GROUPS MEMBERSHIPS SEED
//                                       a group file whose group sizes fall
//                                       as 1/rank, as real ones do
//   gen aliases COUNT SEED              an aliases text file on standard output
//   gen hostile SHAPE BYTES SEED        a group file of about BYTES bytes built
//                                       to hurt a naive or unkeyed table
//   gen crowd COUNT CROWD WHAT SEED [N [BITS]]
//                                       an aliases text file of COUNT aliases
//                                       and N crowds (1 by default) of CROWD
//                                       more whose names (WHAT is names) or
//                                       addresses (addresses) share one gdbm
//                                       hash in each crowd, or only its first
//                                       BITS bits (of 31)
//   gen trial COUNT CROWD WHAT SEED BITS
//                                       the same with one crowd of
//                                       ordinary-looking names or addresses
//                                       (first.last.number), found by plain
//                                       trial to share the first BITS bits
//
// Group files: user names mostly 3-12 letters and digits, some first.last;
// a few huge groups of 10,000+ members, many small ones, and service
// accounts that sit in thousands of groups. Alias files: mostly single
// remote addresses, some lists, pipes, file inclusions, local names, and
// aliases that lead back to local users.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "colliding_keys.h"

namespace {

std::mt19937_64 rng;

std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

std::string word(std::size_t min_len, std::size_t max_len, bool digits)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz";
    static const char alnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s(min_len + pick(max_len - min_len + 1), ' ');
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = (digits && i > 0) ? alnum[pick(36)] : letters[pick(26)];
    return s;
}

std::vector<std::string> user_names(std::size_t n)
{
    std::unordered_set<std::string> seen;
    std::vector<std::string> names;
    names.reserve(n);
    while (names.size() < n) {
        std::string name = pick(10) == 0 ? word(3, 8, false) + "." + word(3, 10, false) : word(3, 12, true);
        if (seen.insert(name).second)
            names.push_back(std::move(name));
    }
    return names;
}

// Low indices are drawn far more often: service accounts in many groups.
std::size_t skewed(std::size_t n)
{
    const double r = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * r * r * r));
}

void write_group(std::string& out, std::size_t gid, const std::vector<std::string>& users,
                 const std::vector<std::size_t>& members)
{
    out += word(3, 10, false);
    out += ":*:";
    out += std::to_string(gid);
    out += ':';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0)
            out += ',';
        out += users[members[i]];
    }
    out += '\n';
    if (out.size() > (1 << 20)) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    }
}

int groups(std::size_t n_users, std::size_t n_members)
{
    const std::vector<std::string> users = user_names(n_users);
    std::string out = "# generated group file\nroot:x:0:root\n+nisgroups\n";
    std::size_t gid = 1000, left = n_members;
    std::unordered_set<std::size_t> in_group;
    std::vector<std::size_t> members;

    // A few huge groups, each of distinct members.
    const std::size_t huge = std::min<std::size_t>(8, n_members / 40000 + 1);
    for (std::size_t h = 0; h < huge && left > 0; ++h) {
        std::size_t size = std::min({n_users, left, 10000 + pick(40001)});
        in_group.clear();
        members.clear();
        while (members.size() < size) {
            const std::size_t u = pick(n_users);
            if (in_group.insert(u).second)
                members.push_back(u);
        }
        write_group(out, gid++, users, members);
        left -= size;
    }
    // Then many small ones: a few service accounts, the rest anyone.
    while (left > 0) {
        const std::size_t size = std::min(left, 1 + pick(pick(4) == 0 ? 60 : 12));
        in_group.clear();
        members.clear();
        while (members.size() < size) {
            const std::size_t u = pick(3) == 0 ? skewed(n_users) : pick(n_users);
            if (in_group.insert(u).second)
                members.push_back(u);
        }
        write_group(out, gid++, users, members);
        left -= size;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Sizes for n groups sharing `total` memberships, the k-th largest about
// C / k, none above `cap` (a group holds each user once): C is found by
// bisection, and the running sum is rounded so the sizes add up exactly.
std::vector<std::size_t> zipf_sizes(std::size_t n, std::size_t total, std::size_t cap)
{
    auto size_at = [&](double c, std::size_t rank) { return std::min(static_cast<double>(cap), c / rank); };
    auto sum_at = [&](double c) {
        double sum = 0;
        for (std::size_t k = 1; k <= n; ++k)
            sum += size_at(c, k);
        return sum;
    };
    total = std::min(total, n * cap);
    double low = 0, high = static_cast<double>(cap) * static_cast<double>(n);
    for (int i = 0; i < 100; ++i) {
        const double mid = (low + high) / 2;
        (sum_at(mid) < static_cast<double>(total) ? low : high) = mid;
    }
    std::vector<std::size_t> sizes(n);
    double running = 0;
    std::size_t given = 0;
    for (std::size_t k = 1; k <= n; ++k) {
        running += size_at(high, k);
        const std::size_t upto = std::min(total, static_cast<std::size_t>(std::llround(running)));
        sizes[k - 1] = std::min(cap, upto - std::min(upto, given));
        given += sizes[k - 1];
    }
    return sizes;
}

// A group file of the shape found on large sites: a few groups of most of
// the users (lines of megabytes), tens of 10,000+, and a long tail of small
// ones; the big ones scattered through the file, not at its head.
int zipf(std::size_t n_users, std::size_t n_groups, std::size_t n_members)
{
    const std::vector<std::string> users = user_names(n_users);
    std::vector<std::size_t> sizes = zipf_sizes(n_groups, n_members, n_users);
    std::shuffle(sizes.begin(), sizes.end(), rng);
    std::string out = "# generated group file\nroot:x:0:root\n";
    // Large groups take the first users of a permutation shuffled a little
    // further for each (uniform, and no set of who is in); small ones favour
    // the service accounts, as in `gen groups`.
    std::vector<std::size_t> order(n_users);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::unordered_set<std::size_t> in_group;
    std::vector<std::size_t> members;
    std::size_t gid = 1000;
    for (const std::size_t size : sizes) {
        members.clear();
        if (size > 64) {
            for (std::size_t i = 0; i < size; ++i)
                std::swap(order[i], order[i + pick(n_users - i)]);
            members.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(size));
        } else {
            in_group.clear();
            while (members.size() < size) {
                const std::size_t u = pick(3) == 0 ? skewed(n_users) : pick(n_users);
                if (in_group.insert(u).second)
                    members.push_back(u);
            }
        }
        write_group(out, gid++, users, members);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int aliases(std::size_t n)
{
    const std::vector<std::string> names = user_names(n);
    static const char* domains[] = {"example.org", "mail.example.com", "branch.example.net", "labs.example.edu",
                                    "partner.example.co.uk"};
    std::string out = "# generated aliases\n";
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& name = names[i];
        const std::size_t kind = pick(100);
        out += name;
        out += ": ";
        if (kind < 70) {  // a single remote address
            out += (pick(4) == 0 ? name : word(3, 12, true)) + "@" + domains[pick(5)];
        } else if (kind < 75) {  // a path of hosts
            out += word(4, 8, false) + "!" + word(4, 8, false) + "!" + name;
        } else if (kind < 83) {  // a list
            out += names[pick(n)] + ", " + names[pick(n)] + "@" + domains[pick(5)];
        } else if (kind < 86) {
            out += "\"|/usr/local/bin/filter " + name + "\"";
        } else if (kind < 89) {
            out += ":include:/etc/mail/lists/" + name;
        } else if (kind < 95) {
            // leads back: the local user of the address has an alias naming this one
            const std::string local = name + "_l";
            out += local + "@" + domains[pick(5)] + "\n" + local + ": " + name;
        } else {
            out += word(3, 12, true);  // a local user
        }
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Hostile shapes. Each aims at one table or one cost per byte; sizes are
// approximate, content is fixed by the seed.

void flush_some(std::string& out)
{
    if (out.size() > (1 << 20)) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    }
}

// Names of 16*m bytes whose unkeyed multiply-xorshift hash is one value
// whatever the seed: flipping the top bit of one word changes the product
// in its top bit only, and after h ^= h >> 29 in bits 63 and 34 only, which
// the next word flips back. Each of the m word pairs is a free binary choice.
void colliding_names(std::string& out, std::size_t bytes)
{
    std::size_t m = 2;
    while ((std::size_t{1} << m) * (16 * m + 1) < bytes)
        ++m;
    const std::size_t count = bytes / (16 * m + 1);
    const std::string base = word(16 * m, 16 * m, false);
    std::size_t gid = 1000;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 1000 == 0) {
            if (i > 0)
                out += '\n';
            out += "g:*:" + std::to_string(gid++) + ':';
            flush_some(out);
        } else {
            out += ',';
        }
        std::string name = base;
        for (std::size_t j = 0; j < m; ++j)
            if (i >> j & 1) {
                name[16 * j + 7] ^= '\x80';
                name[16 * j + 8 + 4] ^= '\x04';
                name[16 * j + 8 + 7] ^= '\x80';
            }
        out += name;
    }
    out += '\n';
}

// Group ids that std::unordered_map<std::int64_t, ...> puts in one bucket:
// multiples of the prime bucket count it has once all of them are in. The
// lines cycle through them, so every lookup walks the bucket.
void colliding_gids(std::string& out, std::size_t bytes)
{
    const std::size_t lines = bytes / 16;
    auto final_buckets = [](std::size_t keys) {
        std::unordered_map<std::int64_t, std::uint32_t> probe;
        for (std::size_t k = 0; k < keys; ++k)
            probe.emplace(static_cast<std::int64_t>(k), 0);
        return probe.bucket_count();
    };
    // As many ids as fit below 2^32 as multiples of their bucket count.
    std::size_t low = 1, high = std::min<std::size_t>(lines, 1 << 20);
    while (low < high) {
        const std::size_t mid = (low + high + 1) / 2;
        if (final_buckets(mid) * mid <= 4294967295ULL)
            low = mid;
        else
            high = mid - 1;
    }
    const std::size_t keys = low, buckets = final_buckets(keys);
    std::vector<std::uint64_t> gids(keys);
    for (std::size_t k = 0; k < keys; ++k)
        gids[k] = (k + 1) * buckets;
    std::shuffle(gids.begin(), gids.end(), rng);
    for (std::size_t l = 0; l < lines; ++l) {
        out += "g:*:" + std::to_string(gids[l % keys]) + ":\n";
        flush_some(out);
    }
}

std::uint64_t old_pair_mix(std::uint64_t key)
{
    std::uint64_t h = key * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return h;
}

// (group, user) pairs chosen so that an unkeyed set of them, linear probing
// in a power-of-two table at most half full, sees all their home slots in
// the first sixteenth of the table: one run of them all. Users and groups
// are numbered in order of first sight: one line names every user, then
// each group has an empty first line and a second line of chosen users.
void colliding_pairs(std::string& out, std::size_t bytes)
{
    const std::size_t pairs = bytes / 9;
    const std::size_t users = std::max<std::size_t>(4096, pairs / 4);
    std::size_t slots = 1024;
    while (slots < 2 * pairs + 2)
        slots *= 2;
    // (Strings are built by appending: GCC 12 warns wrongly on "u" + string.)
    auto user = [&](std::size_t u) {
        out += 'u';
        out += std::to_string(u);
    };
    out += "all:*:1:";
    for (std::size_t u = 0; u < users; ++u) {
        out += u > 0 ? "," : "";
        user(u);
        flush_some(out);
    }
    out += '\n';
    std::size_t made = 0;
    for (std::uint64_t g = 1; made < pairs; ++g) {
        std::string head = "g";
        head += std::to_string(g);
        head += ":*:";
        head += std::to_string(1000 + g);
        head += ':';
        out += head;
        out += '\n';
        out += head;
        bool first = true;
        for (std::size_t u = 0; u < users && made < pairs; ++u) {
            if ((old_pair_mix(g << 32 | u) & (slots - 1)) >= slots / 16)
                continue;
            out += first ? "" : ",";
            user(u);
            first = false;
            ++made;
            flush_some(out);
        }
        out += '\n';
    }
}

// The most (group, user) pairs per byte for groups on several lines: single
// byte users, each group on two lines naming half of them each.
void dense_pairs(std::string& out, std::size_t bytes)
{
    std::string symbols;
    for (char c = '!'; c <= '~'; ++c)
        if (c != ',')
            symbols += c;
    std::string halves[2];
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        std::string& half = halves[i * 2 / symbols.size()];
        if (!half.empty())
            half += ',';
        half += symbols[i];
    }
    std::size_t written = 0;
    for (std::size_t gid = 1; written < bytes; ++gid)
        for (const std::string& half : halves) {
            const std::size_t before = out.size();
            out += "::";
            out += std::to_string(gid);
            out += ':';
            out += half;
            out += '\n';
            written += out.size() - before;
            flush_some(out);
        }
}

// One line of distinct names of two to four printable bytes: the most users
// per byte of input.
void wide_line(std::string& out, std::size_t bytes)
{
    std::string symbols;
    for (char c = '!'; c <= '~'; ++c)
        if (c != ',')
            symbols += c;
    const std::uint64_t s = symbols.size();
    const std::uint64_t total = s * s + s * s * s + s * s * s * s;
    std::uint64_t step = total / 2 + pick(total / 4);
    while (std::gcd(step, total) != 1)
        ++step;
    std::uint64_t at = pick(total);
    out += "wide:*:1:";
    for (std::size_t written = 0; written < bytes; written += 5) {
        at = (at + step) % total;
        std::uint64_t n = at;
        std::size_t len = 2;
        if (n >= s * s) {
            n -= s * s;
            len = 3;
            if (n >= s * s * s) {
                n -= s * s * s;
                len = 4;
            }
        }
        out += written > 0 ? "," : "";
        for (std::size_t i = 0; i < len; ++i, n /= s)
            out += symbols[n % s];
        flush_some(out);
    }
    out += '\n';
}

// Millions of distinct group ids, one short line each.
void gid_lines(std::string& out, std::size_t bytes)
{
    const std::uint32_t offset = static_cast<std::uint32_t>(pick(1u << 31));
    for (std::size_t l = 0, written = 0; written < bytes; ++l) {
        // An odd multiplier is a bijection on 32 bits: no id comes twice.
        const std::uint32_t gid = static_cast<std::uint32_t>(l * 2654435761u) + offset;
        const std::string line = "::" + std::to_string(gid) + ":" + static_cast<char>('a' + l % 26) + "\n";
        out += line;
        written += line.size();
        flush_some(out);
    }
}

int hostile(const std::string& shape, std::size_t bytes)
{
    std::string out;
    if (shape == "names")
        colliding_names(out, bytes);
    else if (shape == "gids")
        colliding_gids(out, bytes);
    else if (shape == "pairs")
        colliding_pairs(out, bytes);
    else if (shape == "densepairs")
        dense_pairs(out, bytes);
    else if (shape == "wide")
        wide_line(out, bytes);
    else if (shape == "gidlines")
        gid_lines(out, bytes);
    else
        return -1;
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Aliases made to overfill a map's bucket, after ordinary ones.
int crowd(std::size_t n, std::size_t crowded, const std::string& what, std::size_t crowds, unsigned bits)
{
    if ((what != "names" && what != "addresses") || bits == 0 || bits > 31)
        return -1;
    if (aliases(n) != 0)
        return 1;
    const std::size_t pairs = colliding::pairs_for(crowded);
    const bool names = what == "names";
    std::string out;
    for (std::size_t c = 0; c < crowds; ++c) {
        // Each crowd its own prefix, so its own hash. The first four bytes,
        // which gdbm compares before it reads a stored key back, are the
        // same for all: the costliest crowd.
        const std::string lead = "crowd" + std::to_string(c) + "-";
        if (bits < 31) {
            const auto target = static_cast<std::uint32_t>(pick(std::size_t{1} << 31));
            const auto keys = colliding::leading_bits_keys(lead, names ? "" : "@crowd.example", crowded, bits, target);
            if (keys.size() < crowded) {
                std::fprintf(stderr, "gen: only %zu keys share %u bits\n", keys.size(), bits);
                return 1;
            }
            for (std::size_t i = 0; i < crowded; ++i) {
                const std::string name = names ? keys[i] : lead + std::to_string(i);
                out += name + ": " + (names ? name + "@crowd.example" : keys[i]) + "\n";
                flush_some(out);
            }
            continue;
        }
        for (std::size_t i = 0; i < crowded; ++i) {
            const std::string name = names ? colliding::key(lead, i, pairs, "") : lead + std::to_string(i);
            const std::string address =
                names ? name + "@crowd.example" : colliding::key(lead, i, pairs, "@crowd.example");
            out += name + ": " + address + "\n";
            flush_some(out);
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Aliases after ordinary ones, whose names or addresses look like any
// others but were found by trial to share the first bits of gdbm's hash.
int trial(std::size_t n, std::size_t crowded, const std::string& what, unsigned bits)
{
    if ((what != "names" && what != "addresses") || bits == 0 || bits > 24)
        return -1;
    if (aliases(n) != 0)
        return 1;
    static const char* first[] = {"john", "mary", "james", "linda", "robert", "susan", "michael", "karen",
                                  "david", "lisa", "maria", "paul", "anna", "peter", "laura", "mark"};
    static const char* last[] = {"martinez", "smith", "johnson", "garcia", "brown", "miller", "davis", "lopez",
                                 "wilson", "moore", "taylor", "clark", "lewis", "walker", "young", "king"};
    const bool names = what == "names";
    const std::string tail = names ? std::string(1, '\0') : std::string("@example.org") + '\0';
    auto candidate = [&] {
        return std::string(first[pick(16)]) + "." + last[pick(16)] + "." + std::to_string(100000 + pick(900000));
    };
    const std::uint32_t target = colliding::gdbm_hash(candidate() + tail) >> (31 - bits);
    std::unordered_set<std::string> found;
    std::string out;
    while (found.size() < crowded) {
        const std::string key = candidate();
        if (colliding::gdbm_hash(key + tail) >> (31 - bits) != target || !found.insert(key).second)
            continue;
        out += names ? key + ": " + key + "@example.org\n" : "trial" + std::to_string(found.size()) + ": " + key + "@example.org\n";
        flush_some(out);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: gen groups USERS MEMBERSHIPS SEED\n"
                         "       gen zipf USERS GROUPS MEMBERSHIPS SEED\n       gen aliases COUNT SEED\n"
                         "       gen hostile names|gids|pairs|densepairs|wide|gidlines BYTES SEED\n"
                         "       gen crowd COUNT CROWD names|addresses SEED [CROWDS [BITS]]\n"
                         "       gen trial COUNT CROWD names|addresses SEED BITS\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "groups") == 0) {
        rng.seed(std::strtoull(argv[4], nullptr, 10));
        return groups(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
    }
    if (argc == 6 && std::strcmp(argv[1], "zipf") == 0 && std::strtoull(argv[2], nullptr, 10) > 0) {
        rng.seed(std::strtoull(argv[5], nullptr, 10));
        return zipf(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                    std::strtoull(argv[4], nullptr, 10));
    }
    if (argc == 4 && std::strcmp(argv[1], "aliases") == 0) {
        rng.seed(std::strtoull(argv[3], nullptr, 10));
        return aliases(std::strtoull(argv[2], nullptr, 10));
    }
    if (argc >= 6 && argc <= 8 && std::strcmp(argv[1], "crowd") == 0) {
        rng.seed(std::strtoull(argv[5], nullptr, 10));
        const std::size_t crowds = argc >= 7 ? std::strtoull(argv[6], nullptr, 10) : 1;
        const auto bits = argc == 8 ? static_cast<unsigned>(std::strtoul(argv[7], nullptr, 10)) : 31u;
        const int status =
            crowd(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), argv[4], crowds, bits);
        if (status >= 0)
            return status;
    }
    if (argc == 7 && std::strcmp(argv[1], "trial") == 0) {
        rng.seed(std::strtoull(argv[5], nullptr, 10));
        const int status = trial(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), argv[4],
                                 static_cast<unsigned>(std::strtoul(argv[6], nullptr, 10)));
        if (status >= 0)
            return status;
    }
    if (argc == 5 && std::strcmp(argv[1], "hostile") == 0) {
        rng.seed(std::strtoull(argv[4], nullptr, 10));
        const int status = hostile(argv[2], std::strtoull(argv[3], nullptr, 10));
        if (status >= 0)
            return status;
    }
    return usage();
}
