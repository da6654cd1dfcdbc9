// SPDX-License-Identifier: ISC
// An allocator for the large arrays of a run: blocks of a quarter of a huge
// page and more are rounded up to whole 2 MiB pages, aligned and marked for
// transparent huge pages. One fault per huge page instead of one per 4 KiB
// page, and fewer TLB misses, save more than clearing the rounding costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace tollern {

template <typename T>
struct big_alloc {
    using value_type = T;
    static constexpr std::size_t huge_page = std::size_t{2} << 20;
    static constexpr std::size_t huge_threshold = huge_page / 4;

    big_alloc() = default;
    template <typename U>
    big_alloc(const big_alloc<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < huge_threshold)
            return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
        // Mapped with room to align, and the room given back at once: the
        // C library's aligned allocation keeps twice the size of address
        // space, which a ulimit -v counts, for as long as the block lives.
        const std::size_t rounded = round_up(bytes);
        void* room = ::mmap(nullptr, rounded + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED)
            throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(room);
        const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
        if (aligned > start)
            ::munmap(room, aligned - start);
        ::munmap(reinterpret_cast<void*>(aligned + rounded), start + huge_page - aligned);
        void* p = reinterpret_cast<void*>(aligned);
        ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it, plain pages
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n * sizeof(T) < huge_threshold)
            ::operator delete(p, std::align_val_t{alignof(T)});
        else
            ::munmap(p, round_up(n * sizeof(T)));
    }

    static std::size_t round_up(std::size_t bytes) { return (bytes + huge_page - 1) / huge_page * huge_page; }

    // Elements made without a value are left as they come, not zeroed: the
    // arrays are written before they are read, and zeroing a large one costs
    // as much as filling it.
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const big_alloc<U>&) const noexcept { return true; }
};

}  // namespace tollern
