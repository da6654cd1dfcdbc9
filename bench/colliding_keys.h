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
//
// Keys that share only the leading bits of the hash (leading_bits_keys,
// below) are made as easily: the sum is linear in the bytes, and the last
// step of the hash is affine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// gdbm's hash of the bytes, as the library works it out: the sum above, then
// value * 1103515243 + 12345, both modulo 2^31. (Bytes are signed chars.)
inline std::uint32_t sum_of(std::string_view bytes, std::size_t at)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        sum += static_cast<std::uint32_t>(static_cast<int>(static_cast<signed char>(bytes[i])))
               << ((at + i) * 5 % 24);
    return sum;
}

inline std::uint32_t scramble(std::uint32_t sum) { return (1103515243u * sum + 12345u) & 0x7fffffffu; }

inline std::uint32_t gdbm_hash(std::string_view bytes)
{
    return scramble(static_cast<std::uint32_t>(bytes.size()) * 0x238F13AFu + sum_of(bytes, 0));
}

// count keys prefix + 8 letters + filler + suffix whose stored forms (each
// followed by its NUL) have hashes that agree in their first bits of 31
// with target's, and differ after them as far as there is room: no hash is
// shared by more than about twice its part of the crowd. gdbm's buckets
// split such a crowd apart only at a depth of bits + 1.
//
// Made without a search: the hash is an affine function of the sum, so the
// sums that the first four letters and the last four add are paired in one
// pass over the sorted second ones. Eight letters reach only a part of the
// 2^31 sums; each length of the filler ('.'s) moves that part elsewhere.
// Fewer keys when that many cannot be made.
inline std::vector<std::string> leading_bits_keys(std::string_view prefix, std::string_view suffix, std::size_t count,
                                                  unsigned bits, std::uint32_t target)
{
    constexpr std::uint32_t mask = 0x7fffffffu, a = 1103515243u;
    constexpr std::uint32_t quarter = 26 * 26 * 26 * 26;
    const std::uint32_t width = std::uint32_t{1} << (31 - bits);
    const std::uint32_t low = (target & mask) >> (31 - bits) << (31 - bits);
    const std::size_t per_hash = std::max<std::size_t>(1, (2 * count + width - 1) / width);
    auto letters = [](std::uint32_t i) {
        std::string s(4, 'a');
        for (char& c : s) {
            c = static_cast<char>('a' + i % 26);
            i /= 26;
        }
        return s;
    };
    // What four letters at a place add to the sum: a table for each letter's place.
    auto sums_at = [&](std::size_t at) {
        std::vector<std::uint32_t> sums(quarter);
        for (std::uint32_t i = 0; i < quarter; ++i)
            sums[i] = sum_of(letters(i), at);
        return sums;
    };
    const std::vector<std::uint32_t> first_sums = sums_at(prefix.size());
    // What the second four letters add to the scrambled value, modulo 2^31.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> second;
    {
        const std::vector<std::uint32_t> second_sums = sums_at(prefix.size() + 4);
        second.reserve(quarter);
        for (std::uint32_t i = 0; i < quarter; ++i)
            second.emplace_back(a * second_sums[i] & mask, i);
        std::sort(second.begin(), second.end());
    }
    std::vector<std::string> keys;
    std::vector<std::pair<std::uint32_t, std::size_t>> taken;  // hash, keys of it
    for (std::size_t filler = 0; filler < 256 && keys.size() < count; ++filler) {
        const std::string tail = std::string(filler, '.') + std::string(suffix) + '\0';
        const std::size_t n = prefix.size() + 8 + tail.size();
        const std::uint32_t start =
            scramble(static_cast<std::uint32_t>(n) * 0x238F13AFu + sum_of(prefix, 0) + sum_of(tail, prefix.size() + 8));
        // The first four letters in a stride, not in order, so that the keys
        // do not all begin alike; a sixteenth of them finds most of what a
        // filler's sums reach of the window.
        for (std::uint64_t step = 0; step < quarter / 16 && keys.size() < count; ++step) {
            const auto i = static_cast<std::uint32_t>((step + filler * quarter / 16) * 7919 % quarter);
            const std::uint32_t first = a * first_sums[i] & mask;
            // Wanted: start + first + second in [low, low + width), modulo 2^31.
            const std::uint32_t from = (low - start - first) & mask;
            auto it = std::lower_bound(second.begin(), second.end(), std::pair<std::uint32_t, std::uint32_t>{from, 0});
            for (std::size_t seen = 0; seen < second.size() && keys.size() < count; ++seen, ++it) {
                if (it == second.end())
                    it = second.begin();  // the window wraps past 2^31
                const std::uint32_t off = (it->first - from) & mask;
                if (off >= width)
                    break;
                const std::uint32_t hash = (low + off) & mask;
                auto t = std::find_if(taken.begin(), taken.end(), [&](const auto& p) { return p.first == hash; });
                if (t == taken.end())
                    t = taken.insert(taken.end(), {hash, 0});
                if (t->second == per_hash)
                    continue;
                ++t->second;
                keys.push_back(std::string(prefix) + letters(i) + letters(it->second) + tail.substr(0, tail.size() - 1));
                break;  // one key for each first half
            }
        }
    }
    return keys;
}

}  // namespace colliding
