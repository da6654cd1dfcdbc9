// SPDX-License-Identifier: ISC
// aliasmap: load an aliases text file into an ndbm map, or dump a map.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "complaint.h"
#include "dump.h"
#include "load.h"

namespace {

int usage()
{
    return aliasmap::complain(stderr, "", "usage: aliasmap load ALIASES MAP | aliasmap dump MAP");
}

int help()
{
    std::printf("Usage: aliasmap load ALIASES MAP\n"
                "       aliasmap dump MAP\n"
                "       aliasmap --help | --version\n"
                "\n"
                "load: make the ndbm map MAP (MAP.pag and MAP.dir) of the aliases text file\n"
                "      ALIASES, replacing any map of that name whole.\n"
                "dump: print every entry of MAP as KEY<TAB>VALUE, sorted.\n"
                "\n"
                "See aliasmap(8).\n");
    return 0;
}

int version()
{
    std::printf("aliasmap (%s) %s\n", RELEASE_PACKAGE, RELEASE_VERSION);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int status;
    if (argc == 4 && std::strcmp(argv[1], "load") == 0)
        status = aliasmap::load(argv[2], argv[3]);
    else if (argc == 3 && std::strcmp(argv[1], "dump") == 0)
        status = aliasmap::dump(argv[2], stdout);
    else if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        status = help();
    else if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        status = version();
    else
        status = usage();
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return aliasmap::complain(stderr, "stdout", "%s", std::strerror(errno));
    return status;
}
