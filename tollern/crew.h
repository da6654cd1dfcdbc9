// SPDX-License-Identifier: ISC
// A few threads that run one job together, each with its own number, and
// wait for the next.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tollern {

class crew {
public:
    // Up to n members: the calling thread and n - 1 threads started here.
    // Fewer when the system will not start more.
    explicit crew(unsigned n);
    crew(const crew&) = delete;
    crew& operator=(const crew&) = delete;
    ~crew();

    unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

    // Runs job(i) for every member i at once, member 0 on the calling
    // thread, and returns when all are done. An exception thrown by a job
    // is thrown again here, once all are done.
    void run(const std::function<void(unsigned)>& job);

private:
    void serve(unsigned member);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_, done_;
    const std::function<void(unsigned)>* job_ = nullptr;
    std::uint64_t round_ = 0;
    unsigned running_ = 0;
    bool stop_ = false;
    std::vector<std::exception_ptr> failed_;
};

}  // namespace tollern
