// SPDX-License-Identifier: ISC
#include "siphash.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace tollern {

sip_key random_sip_key()
{
    sip_key key;
    std::uint64_t words[2];
    ssize_t got;
    do
        got = getrandom(words, sizeof words, 0);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof words)) {
        key.k0 = words[0];
        key.k1 = words[1];
        return key;
    }
    // No random source at all: a key that at least differs per run.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    key.k0 = static_cast<std::uint64_t>(now.tv_nsec) ^ reinterpret_cast<std::uintptr_t>(&key);
    key.k1 = static_cast<std::uint64_t>(now.tv_sec) ^ static_cast<std::uint64_t>(getpid()) << 32;
    return key;
}

}  // namespace tollern
