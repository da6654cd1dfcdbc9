// Seeded generator of realistic benchmark inputs.
//
//   gen groups USERS MEMBERSHIPS SEED   a group file on standard output
//   gen aliases COUNT SEED              an aliases text file on standard output
//
// Group files: user names mostly 3-12 letters and digits, some first.last;
// a few huge groups of 10,000+ members, many small ones, and service
// accounts that sit in thousands of groups. Alias files: mostly single
// remote addresses, some lists, pipes, file inclusions, local names, and
// aliases that lead back to local users.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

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

int usage()
{
    std::fprintf(stderr, "usage: gen groups USERS MEMBERSHIPS SEED\n       gen aliases COUNT SEED\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "groups") == 0) {
        rng.seed(std::strtoull(argv[4], nullptr, 10));
        return groups(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
    }
    if (argc == 4 && std::strcmp(argv[1], "aliases") == 0) {
        rng.seed(std::strtoull(argv[3], nullptr, 10));
        return aliases(std::strtoull(argv[2], nullptr, 10));
    }
    return usage();
}
