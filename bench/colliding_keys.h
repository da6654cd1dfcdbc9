// SPDX-License-Identifier: ISC
// Keys that gdbm hashes alike, for the tests and the benchmarks.
//
// gdbm's hash of a key of n bytes b[0] .. b[n-1] is a fixed one-to-one
// function of  n * 0x238F13AF + sum of b[i] << (5i mod 24),  taken modulo
// 2^31. Two keys of one length whose sums agree therefore share the whole
// hash. Where the shift of position i + 1 is that of i plus 5, the bytes
// 'a' 'a' there add as much as 'A' 'b':
//     97 << s + 97 << (s + 5)  =  65 << s + 98 << (s + 5),
// so each such pair of positions is a free binary choice, and m of them make
// 2^m keys of one hash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace colliding {

// How many of the pairs are needed for count keys.
inline std::size_t pairs_for(std::size_t count)
{
    std::size_t pairs = 0;
    while ((std::size_t{1} << pairs) < count)
        ++pairs;
    return pairs;
}

// The i-th key (i < 2^pairs) of prefix + body + suffix, where all the keys
// made with one prefix, one suffix and one number of pairs share a hash.
inline std::string key(std::string_view prefix, std::size_t i, std::size_t pairs, std::string_view suffix)
{
    std::string k(prefix);
    for (std::size_t bit = 0; bit < pairs;) {
        const std::size_t shift = 5 * k.size() % 24;
        if (shift + 5 >= 24) {
            k += 'x';  // the next position's shift wraps: no pair starts here
            continue;
        }
        k += (i >> bit & 1) != 0 ? "Ab" : "aa";
        ++bit;
    }
    k += suffix;
    return k;
}

}  // namespace colliding
