// SPDX-License-Identifier: ISC
// A growing array of trivially copyable elements, home of the run's big
// arrays. A large one has a mapping of its own, grown by remapping its pages,
// so it is never held twice and costs about its size; a small one stays on
// the heap, where growing is cheap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <type_traits>
#include <utility>

namespace tollern {

// Arrays below this stay on the heap. ThreadSanitizer does not follow pages
// that mremap moves, and would see races where a thread reuses their old
// addresses: under it every array stays on the heap.
#ifdef __SANITIZE_THREAD__
inline constexpr std::size_t heap_array_bytes = SIZE_MAX;
#else
inline constexpr std::size_t heap_array_bytes = std::size_t{64} << 10;
#endif

template <typename T>
class mapped_array {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    mapped_array() = default;
    mapped_array(const mapped_array&) = delete;
    mapped_array& operator=(const mapped_array&) = delete;
    mapped_array(mapped_array&& other) noexcept { swap(other); }
    mapped_array& operator=(mapped_array&& other) noexcept
    {
        swap(other);
        return *this;
    }
    ~mapped_array() { release(); }

    // n elements of zero bytes, soon written whole: taken as reserve takes them.
    explicit mapped_array(std::size_t n)
    {
        grow(n, true);
        size_ = n;
    }

    void swap(mapped_array& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(mapped_, other.mapped_);
        std::swap(huge_, other.huge_);
    }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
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
    // Room for n elements in all, the size unchanged. From half a huge page
    // on it is soon written whole, so taken in huge pages: a page's first
    // write costs about the same whatever its size.
    void reserve(std::size_t n)
    {
        if (n > capacity_)
            grow(n, true);
    }
    // The size becomes n, at most the capacity: for a buffer filled by read().
    void set_size(std::size_t n) { size_ = n; }
    // Keeps the first n elements and gives the pages after them back, so
    // that an array read from its end shrinks as it is read.
    void truncate(std::size_t n)
    {
        size_ = n;
        if (!mapped_)
            return;
        if (n == 0) {
            release();
            return;
        }
        // Never below heap_array_bytes: the array stays mapped. One in huge
        // pages keeps whole ones.
        const std::size_t unit = huge_ ? huge_page : page;
        const std::size_t keep = std::max((n * sizeof(T) + unit - 1) / unit * unit, heap_array_bytes);
        const std::size_t have = capacity_ * sizeof(T);
        if (keep < have) {
            ::munmap(reinterpret_cast<char*>(data_) + keep, have - keep);
            capacity_ = keep / sizeof(T);
        }
    }
    void clear() { size_ = 0; }
    void release()
    {
        if (mapped_)
            ::munmap(data_, capacity_ * sizeof(T));
        else
            std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
        mapped_ = huge_ = false;
    }

private:
    static constexpr std::size_t page = 4096;
    static constexpr std::size_t huge_page = std::size_t{2} << 20;
    static constexpr std::size_t round_from = 4 * huge_page;

    // Fresh pages on a huge page boundary, the room to align given back.
    static void* map_aligned(std::size_t bytes)
    {
        void* room = ::mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED)
            throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(room);
        const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
        if (aligned > start)
            ::munmap(room, aligned - start);
        ::munmap(reinterpret_cast<void*>(aligned + bytes), start + huge_page - aligned);
        return reinterpret_cast<void*>(aligned);
    }

    void grow(std::size_t at_least, bool asked = false)
    {
        const std::size_t old_bytes = capacity_ * sizeof(T);
        // Remapping moves no bytes: an array in huge pages grows by a
        // quarter (a huge page at least), holding little unused.
        std::size_t bytes = huge_ ? old_bytes + std::max(old_bytes / 4, huge_page) : old_bytes * 2;
        bytes = std::max(bytes, at_least * sizeof(T));
        if (bytes < heap_array_bytes && !mapped_) {
            // On the heap, zeroed as fresh pages would be.
            void* p = std::realloc(data_, bytes);
            if (p == nullptr)
                throw std::bad_alloc();
            std::memset(static_cast<char*>(p) + old_bytes, 0, bytes - old_bytes);
            data_ = static_cast<T*>(p);
            capacity_ = bytes / sizeof(T);
            return;
        }
        // From a huge page on, or half of one asked for at once, advised to
        // use huge pages: a fault per 2 MiB, not per 4 KiB, and pages that move
        // on growing. Whole huge pages from four on, or when asked for at
        // once: a tail rounded up on every array of a few would add up.
        // Below a huge page, small pages, taken at once: faults one by one,
        // on threads growing arrays at once, wait on one another. Those are
        // copied on growing.
        const bool to_huge = bytes >= huge_page || (asked && bytes >= huge_page / 2);
        const std::size_t unit = bytes >= round_from || (asked && to_huge) ? huge_page : page;
        bytes = (bytes + unit - 1) / unit * unit;
        void* const p = map_aligned(bytes);
        ::madvise(p, bytes, to_huge ? MADV_HUGEPAGE : MADV_POPULATE_WRITE);  // a hint, each
        if (huge_) {
            // The pages move onto the new room, which they replace.
            if (::mremap(data_, old_bytes, old_bytes, MREMAP_MAYMOVE | MREMAP_FIXED, p) == MAP_FAILED) {
                ::munmap(p, bytes);
                throw std::bad_alloc();
            }
        } else if (data_ != nullptr) {
            std::memcpy(p, data_, old_bytes);
            if (mapped_)
                ::munmap(data_, old_bytes);
            else
                std::free(data_);
        }
        data_ = static_cast<T*>(p);
        capacity_ = bytes / sizeof(T);
        mapped_ = true;
        huge_ = to_huge;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
    bool huge_ = false;  // mapped in huge pages
};

}  // namespace tollern
