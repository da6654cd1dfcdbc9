# SPDX-License-Identifier: ISC
# A reader of a map through Python's dbm.gnu, as a script of the directory
# service reads one: to time against the same map made with other buckets.
#
#   python3 dbm_read.py MAP KEYS ROUNDS FETCHES
#
# The same work as map_read: KEYS holds keys to look up, one a line (each
# stored with a NUL after it); each of ROUNDS rounds opens MAP.pag, fetches
# the next FETCHES keys of KEYS (from the start again at its end) and closes
# it; every key must be found.
import dbm.gnu
import sys


def main(argv):
    if len(argv) != 5:
        sys.stderr.write("usage: dbm_read.py MAP KEYS ROUNDS FETCHES\n")
        return 1
    path = argv[1] + ".pag"
    with open(argv[2], "rb") as f:
        keys = [line.rstrip(b"\n") + b"\0" for line in f]
    rounds, fetches = int(argv[3]), int(argv[4])
    if not keys and fetches > 0:
        return 1
    at = missing = 0
    for _ in range(rounds):
        db = dbm.gnu.open(path, "r")
        for _ in range(fetches):
            if db.get(keys[at]) is None:
                missing += 1
            at = (at + 1) % len(keys)
        db.close()
    return 0 if missing == 0 else 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
