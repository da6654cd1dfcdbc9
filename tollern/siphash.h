// SPDX-License-Identifier: ISC
// SipHash, Aumasson and Bernstein's keyed hash: without the 128-bit key,
// inputs of equal hash cannot be found faster than by trying, so a table
// keyed per run cannot be flooded. C and D are the rounds per word and at
// the end: 2-4 is the original, 1-3 the lighter choice of most hash tables.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tollern {

struct sip_key {
    std::uint64_t k0 = 0, k1 = 0;
};

// A key from the system's random source, new for every call.
sip_key random_sip_key();

template <int C, int D>
class siphash {
public:
    explicit siphash(sip_key key) : key_(key) {}

    std::uint64_t operator()(std::string_view s) const
    {
        state v(key_);
        const char* p = s.data();
        std::size_t n = s.size();
        for (; n >= 8; p += 8, n -= 8)
            v.absorb(load(p), C);
        // The last word: the tail bytes, with the length in its top byte, read
        // without a loop (its end was mispredicted about once a name): as the
        // top of the word they end, two words of 4, or first, middle and last.
        std::uint64_t last = static_cast<std::uint64_t>(s.size()) << 56;
        const auto at = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
        if (s.size() >= 8)
            last |= load(p + n - 8) >> 1 >> (63 - 8 * n);
        else if (n >= 4)
            last |= load<4>(p) | load<4>(p + n - 4) << (8 * (n - 4));
        else if (n > 0)
            last |= at(0) | at(n / 2) | at(n - 1);
        v.absorb(last, C);
        return v.finish(D);
    }

    // The hash of the 8 little-endian bytes of x.
    std::uint64_t operator()(std::uint64_t x) const
    {
        state v(key_);
        v.absorb(x, C);
        v.absorb(std::uint64_t{8} << 56, C);
        return v.finish(D);
    }

private:
    struct state {
        std::uint64_t v0, v1, v2, v3;

        explicit state(sip_key k)
            : v0(k.k0 ^ 0x736f6d6570736575ULL), v1(k.k1 ^ 0x646f72616e646f6dULL),
              v2(k.k0 ^ 0x6c7967656e657261ULL), v3(k.k1 ^ 0x7465646279746573ULL)
        {
        }
        void round()
        {
            v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
            v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
            v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
            v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
        }
        void absorb(std::uint64_t m, int rounds)
        {
            v3 ^= m;
            for (int i = 0; i < rounds; ++i)
                round();
            v0 ^= m;
        }
        std::uint64_t finish(int rounds)
        {
            v2 ^= 0xff;
            for (int i = 0; i < rounds; ++i)
                round();
            return v0 ^ v1 ^ v2 ^ v3;
        }
    };

    // The N bytes at p as a little-endian number.
    template <std::size_t N = 8>
    static std::uint64_t load(const char* p)
    {
        std::uint64_t w = 0;
        std::memcpy(&w, p, N);
        if constexpr (std::endian::native == std::endian::big)
            w = __builtin_bswap64(w);
        return w;
    }

    sip_key key_;
};

// The hash of the run's tables.
using table_hash = siphash<1, 3>;

}  // namespace tollern
