// SPDX-License-Identifier: ISC
// A growing array of trivially copyable elements: the one home of the run's
// big arrays. Once large it lives in a memory mapping of its own, and growing
// remaps the pages rather than copying them, so the array is never held
// twice, and pages are only taken as they are written: however large it
// grows, it costs about its size. Small ones stay on the heap, where making
// and growing them is cheap.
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

// Arrays of fewer bytes than this live on the heap, the others in mappings
// of their own. A run whose heap is in huge pages raises it (run.cpp): there
// a block costs no fresh small pages of its own.
inline std::size_t heap_array_bytes = std::size_t{64} << 10;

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
    // Room for n elements in all, without changing the size. Room of half a
    // huge page or more is taken in whole huge pages, being soon written
    // whole: the first write to a page costs about the same whatever its
    // size (some 10 us under this kind of hypervisor), so one huge page
    // costs less than the faults of its small ones.
    void reserve(std::size_t n)
    {
        if (n > capacity_)
            grow(n, true);
    }
    // The size becomes n, at most the capacity. Elements past the old size
    // hold whatever was last written there: for a buffer filled by read().
    void set_size(std::size_t n) { size_ = n; }
    // Keeps the first n elements and gives the whole pages after them back
    // to the system at once, so that an array read from its end can shrink
    // as it is read.
    void truncate(std::size_t n)
    {
        size_ = n;
        if (!mapped_)
            return;
        if (n == 0) {
            release();
            return;
        }
        // Never below heap_array_bytes: the array stays mapped.
        const std::size_t keep = std::max((n * sizeof(T) + page - 1) / page * page, heap_array_bytes);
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

    // Fresh pages of bytes, on a huge page boundary. Mapped with room to
    // align and the room given back at once, so that no more address space
    // than asked for is held.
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
        // Remapping moves no bytes, so an array in huge pages grows by a
        // quarter (2 MiB at least): the room it holds unused stays small.
        std::size_t bytes = huge_ ? old_bytes + std::max(old_bytes / 4, huge_page) : old_bytes * 2;
        if (bytes < at_least * sizeof(T))
            bytes = at_least * sizeof(T);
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
#ifdef __SANITIZE_THREAD__
        // ThreadSanitizer does not follow pages that mremap moves: what one
        // thread wrote there would look like a race with the next thread
        // given the same addresses. Its builds copy instead.
        constexpr bool remap = false;
#else
        constexpr bool remap = true;
#endif
        void* p = nullptr;
        const bool whole_huge = bytes >= round_from || (asked && bytes >= huge_page / 2);
        const bool to_huge = bytes >= huge_page || whole_huge;
        bool moved = false;  // the pages, by mremap
        if (!to_huge) {
            bytes = (bytes + page - 1) / page * page;
            // Small pages are all taken at once, in one call rather than a
            // fault each: such an array is soon written whole.
            moved = remap && mapped_;
            p = moved ? ::mremap(data_, old_bytes, bytes, MREMAP_MAYMOVE)
                      : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (p == MAP_FAILED)
                throw std::bad_alloc();
            if (moved)
                ::madvise(static_cast<char*>(p) + old_bytes, bytes - old_bytes, MADV_POPULATE_WRITE);
        } else {
            // On a huge page boundary and marked for huge pages: one fault
            // per huge page instead of one per 4 KiB page, and fewer TLB
            // misses. A large array is rounded to whole huge pages, which
            // wastes little of it and spares the faults of a tail in small
            // pages; a smaller one only to a page, its last part in small
            // pages. Small pages are copied over rather than moved, so that
            // none of them is left among the huge ones: when an array in
            // huge pages grows, only its whole huge pages move.
            const std::size_t unit = whole_huge ? huge_page : page;
            bytes = (bytes + unit - 1) / unit * unit;
            p = map_aligned(bytes);
            moved = remap && huge_;
            const std::size_t whole = old_bytes / huge_page * huge_page;
            if (moved) {
                // The pages move onto the new room, which they replace.
                if (::mremap(data_, whole, whole, MREMAP_MAYMOVE | MREMAP_FIXED, p) == MAP_FAILED) {
                    ::munmap(p, bytes);
                    throw std::bad_alloc();
                }
            }
            ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it, plain pages
            if (moved && whole < old_bytes) {
                std::memcpy(static_cast<char*>(p) + whole, reinterpret_cast<char*>(data_) + whole, old_bytes - whole);
                ::munmap(reinterpret_cast<char*>(data_) + whole, old_bytes - whole);
            }
        }
        if (!moved && data_ != nullptr) {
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
