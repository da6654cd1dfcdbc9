// SPDX-License-Identifier: ISC
#include "crew.h"

#include <system_error>
#include <utility>

namespace tollern {

crew::crew(unsigned n)
{
    failed_.resize(n == 0 ? 1 : n);
    for (unsigned i = 1; i < n; ++i) {
        try {
            threads_.emplace_back([this, i] { serve(i); });
        } catch (const std::system_error&) {
            break;  // work with the threads there are
        }
    }
}

crew::~crew()
{
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void crew::serve(unsigned member)
{
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return stop_ || round_ != seen; });
            if (stop_)
                return;
            seen = round_;
        }
        try {
            (*job_)(member);
        } catch (...) {
            failed_[member] = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            if (--running_ == 0)
                done_.notify_one();
        }
    }
}

void crew::run(const std::function<void(unsigned)>& job)
{
    if (!threads_.empty()) {
        {
            const std::lock_guard lock(mutex_);
            job_ = &job;
            running_ = static_cast<unsigned>(threads_.size());
            ++round_;
        }
        start_.notify_all();
    }
    try {
        job(0);
    } catch (...) {
        failed_[0] = std::current_exception();
    }
    if (!threads_.empty()) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return running_ == 0; });
    }
    for (std::exception_ptr& e : failed_)
        if (e)
            std::rethrow_exception(std::exchange(e, nullptr));
}

}  // namespace tollern
