// An allocator for the large arrays of a run: blocks of 2 MiB and more are
// aligned and marked for transparent huge pages, which spares tens of
// thousands of page faults and TLB misses on a file of a million users.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace tollern {

template <typename T>
struct big_alloc {
    using value_type = T;
    static constexpr std::size_t huge_page = std::size_t{2} << 20;

    big_alloc() = default;
    template <typename U>
    big_alloc(const big_alloc<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < huge_page)
            return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
        const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        void* p = std::aligned_alloc(huge_page, rounded);
        if (p == nullptr)
            throw std::bad_alloc();
        ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it, plain pages
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n * sizeof(T) < huge_page)
            ::operator delete(p, std::align_val_t{alignof(T)});
        else
            std::free(p);
    }

    template <typename U>
    bool operator==(const big_alloc<U>&) const noexcept { return true; }
};

}  // namespace tollern
