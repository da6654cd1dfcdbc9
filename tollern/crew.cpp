// SPDX-License-Identifier: ISC
#include "crew.h"

#include <malloc.h>
#include <pthread.h>
#include <system_error>
#include <utility>

namespace tollern {

crew::crew(unsigned n)
{
    failed_.resize(n == 0 ? 1 : n);
    if (n > 1) {
        // Left to their defaults, each thread would take 8 MiB of stack and
        // a malloc arena that reserves 64 MiB or more: address space that a
        // ulimit -v sized for the input counts, and that alone would end
        // the run. The jobs need little stack, and the big arrays are
        // mapped apart from malloc, so one arena costs nothing measurable.
        ::mallopt(M_ARENA_MAX, 1);
        pthread_attr_t attr;
        if (::pthread_attr_init(&attr) == 0) {
            ::pthread_attr_setstacksize(&attr, 1u << 20);
            ::pthread_setattr_default_np(&attr);
            ::pthread_attr_destroy(&attr);
        }
    }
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
