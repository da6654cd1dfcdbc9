// SPDX-License-Identifier: ISC
// aliasmap: load an aliases text file into an ndbm map, check one, dump a
// map or look keys up in it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "complaint.h"
#include "dump.h"
#include "load.h"

namespace {

// Turns the command line into one call of load, check, dump or get, and the result into the exit
// status. The arguments, less the program name, go to run, which picks a form by their number and
// first words; what fits none gets the usage line and status 1. Printed output counts as delivered
// only after a last flush.
int usage()
{
    return aliasmap::complain(stderr, "",
                              "usage: aliasmap load [-s] ALIASES MAP | aliasmap check ALIASES | aliasmap dump MAP | "
                              "aliasmap get MAP KEY...");
}

int help()
{
    std::printf("Usage: aliasmap load [-s] ALIASES MAP\n"
                "       aliasmap check ALIASES\n"
                "       aliasmap dump MAP\n"
                "       aliasmap get MAP KEY...\n"
                "       aliasmap --help | --version\n"
                "\n"
                "load:  make the ndbm map MAP (MAP.pag and MAP.dir) of the aliases text file\n"
                "       ALIASES, replacing any map of that name whole; with -s, any line\n"
                "       reported keeps the old map and fails.\n"
                "check: report every line of ALIASES that load would report, and write\n"
                "       nothing; status 1 when there is one.\n"
                "dump:  print every entry of MAP as KEY<TAB>VALUE, sorted.\n"
                "get:   print the value of each KEY in MAP, one line each.\n"
                "\n"
                "See aliasmap(8).\n");
    return 0;
}

int version()
{
    std::printf("aliasmap (%s) %s\n", RELEASE_PACKAGE, RELEASE_VERSION);
    return 0;
}

int run(const std::vector<std::string>& args)
{
    const std::size_t n = args.size();
    // A text named -s is given as ./-s: load -s with one name lacks the map.
    if (n == 3 && args[0] == "load" && args[1] != "-s")
        return aliasmap::load(args[1], args[2], false);
    if (n == 4 && args[0] == "load" && args[1] == "-s")
        return aliasmap::load(args[2], args[3], true);
    if (n == 2 && args[0] == "check")
        return aliasmap::check(args[1]);
    if (n == 2 && args[0] == "dump")
        return aliasmap::dump(args[1], stdout);
    // At least one key is required: "get M a b" has n = 4 and passes a and b on.
    if (n >= 3 && args[0] == "get")
        return aliasmap::get(args[1], {args.begin() + 2, args.end()}, stdout);
    if (n == 1 && args[0] == "--help")
        return help();
    if (n == 1 && args[0] == "--version")
        return version();
    // An empty list gets here too: each test above checks n before it reads args[0].
    return usage();
}

}  // namespace

int main(int argc, char** argv)
{
    // With argc 0 nothing is skipped, or the range would begin past its end.
    const int status = run({argv + (argc > 0 ? 1 : 0), argv + argc});
    // Buffered output may fail only when flushed, and ferror keeps an earlier failure that this
    // flush need not repeat. Either one turns a status of 0 into 1.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return aliasmap::complain(stderr, "stdout", "%s", std::strerror(errno));
    return status;
}
