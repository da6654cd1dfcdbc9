// SPDX-License-Identifier: ISC
// A growing array of trivially copyable elements. Once large it lives in a
// memory mapping of its own, and growing remaps the pages rather than
// copying them, so the array is never held twice, and pages are only taken
// as they are written: however large it grows, it costs about its size.
// Small ones stay on the heap, where making and growing them is cheap.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <type_traits>
#include <utility>

namespace tollern {

template <typename T>
class mapped_array {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    mapped_array() = default;
    mapped_array(const mapped_array&) = delete;
    mapped_array& operator=(const mapped_array&) = delete;
    ~mapped_array() { release(); }

    // n elements of all-zero bytes, in fresh pages that cost nothing until
    // they are written.
    explicit mapped_array(std::size_t n)
    {
        grow(n);
        size_ = n;
    }

    void swap(mapped_array& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

    void push_back(const T& v)
    {
        if (size_ == capacity_)
            grow(size_ + 1);
        data_[size_++] = v;
    }
    void append(const T* first, std::size_t n)
    {
        if (capacity_ - size_ < n)
            grow(size_ + n);
        if (n > 0)
            std::memcpy(data_ + size_, first, n * sizeof(T));
        size_ += n;
    }
    void release()
    {
        if (mapped())
            ::munmap(data_, capacity_ * sizeof(T));
        else
            std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    static constexpr std::size_t map_from = std::size_t{64} << 10;  // bytes

    bool mapped() const { return capacity_ * sizeof(T) >= map_from; }

    void grow(std::size_t at_least)
    {
        constexpr std::size_t page = 4096;
        const std::size_t old_bytes = capacity_ * sizeof(T);
        std::size_t bytes = old_bytes * 2;
        if (bytes < at_least * sizeof(T))
            bytes = at_least * sizeof(T);
        if (bytes < map_from) {
            // On the heap, zeroed as fresh pages would be.
            void* p = std::realloc(data_, bytes);
            if (p == nullptr)
                throw std::bad_alloc();
            std::memset(static_cast<char*>(p) + old_bytes, 0, bytes - old_bytes);
            data_ = static_cast<T*>(p);
            capacity_ = bytes / sizeof(T);
            return;
        }
        bytes = (bytes + page - 1) / page * page;
#ifdef __SANITIZE_THREAD__
        // ThreadSanitizer does not follow pages that mremap moves: what one
        // thread wrote there would look like a race with the next thread
        // given the same addresses. Its builds copy instead.
        constexpr bool remap = false;
#else
        constexpr bool remap = true;
#endif
        void* p = remap && mapped() ? ::mremap(data_, old_bytes, bytes, MREMAP_MAYMOVE)
                                    : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        if (!remap && mapped()) {
            std::memcpy(p, data_, old_bytes);
            ::munmap(data_, old_bytes);
        } else if (data_ != nullptr && !mapped()) {
            std::memcpy(p, data_, old_bytes);  // leaving the heap: small
            std::free(data_);
        }
        if (bytes >= std::size_t{2} << 20)
            ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: fewer faults and TLB misses
        data_ = static_cast<T*>(p);
        capacity_ = bytes / sizeof(T);
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tollern
