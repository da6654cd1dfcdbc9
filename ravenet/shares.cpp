// SPDX-License-Identifier: ISC
#include "shares.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "thread_policy.h"

namespace ravenet {

std::size_t shares_for(std::size_t items)
{
    constexpr std::size_t least_items = 1024;
    return std::max<std::size_t>(1, std::min<std::size_t>(thread_policy::default_threads(), items / least_items));
}

void run_in_shares(std::size_t items, std::size_t shares, const std::function<void(const share&)>& job)
{
    shares = std::max<std::size_t>(1, shares);
    std::vector<share> parts;
    for (std::size_t i = 0; i < shares; ++i)
        parts.push_back({i, items * i / shares, items * (i + 1) / shares});
    std::vector<std::exception_ptr> failed(shares);
    const auto run = [&](const share& s) {
        try {
            job(s);
        } catch (...) {
            failed[s.number] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::vector<share> left;
    for (std::size_t i = 1; i < shares; ++i) {
        try {
            threads.emplace_back(run, parts[i]);
        } catch (const std::system_error&) {
            left.push_back(parts[i]);
        }
    }
    run(parts[0]);
    for (const share& s : left)
        run(s);
    for (std::thread& t : threads)
        t.join();
    for (std::exception_ptr& e : failed)
        if (e)
            std::rethrow_exception(e);
}

}  // namespace ravenet
