# SPDX-License-Identifier: ISC
BEGIN {
    FS = ":"
    for (i = 1; i < 256; i++)
        ord[sprintf("%c", i)] = i < 128 ? i : i - 256
}
{
    line = $0
    sub(/^[ \t\r\f\v]+/, "", line)
    if (line == "" || line ~ /^[#+]/)
        next
    n = split(line, f, ":")
    if (n < 4 || f[3] !~ /^[ \t]*[-+]?[0-9]+$/ || index(line, "\0") > 0) {
        printf "tollern: WARNING: line %d is not a valid group entry, skipped.\n", NR > "/dev/stderr"
        next
    }
    gid = f[3] + 0
    m = split(substr(line, length(f[1]) + length(f[2]) + length(f[3]) + 4), mem, ",")
    for (i = 1; i <= m; i++) {
        u = mem[i]
        if (u == "")
            continue
        if (!(u in groups)) {
            s = 0
            len = length(u)
            for (j = 1; j <= len; j++)
                s += ord[substr(u, j, 1)]
            b = (s == 0 || s > 8209 || s < -8209) ? 0 : 8209 % s
            chain[b, ++chain_len[b]] = u
            groups[u] = gid
            continue
        }
        if (index("," groups[u] ",", "," gid ",") > 0) {
            printf "tollern: WARNING: user %s is in group %s more than once.\n", u, gid > "/dev/stderr"
            continue
        }
        groups[u] = groups[u] "," gid
    }
}
END {
    for (b = 0; b < 8209; b++)
        for (i = 1; i <= chain_len[b]; i++) {
            u = chain[b, i]
            printf "%-15s%s%s\n", u, (length(u) >= 15 ? " " : ""), groups[u]
        }
}
