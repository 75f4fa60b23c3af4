// Large scratch arrays on anonymous memory that may use transparent huge pages: the suffix
// array is probed at random, and 4 KiB pages make most of those probes TLB misses.
#pragma once

#if defined(__unix__)
#include <sys/mman.h>
#endif

#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

namespace nol::delta {

template <typename T>
class HugeBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    HugeBuffer() = default;
    HugeBuffer(const HugeBuffer &) = delete;
    HugeBuffer &operator=(const HugeBuffer &) = delete;
    ~HugeBuffer() { Reset(); }

    // Zero-filled; throws std::bad_alloc when the memory is not there.
    void Allocate(size_t count) {
        Reset();
        if (count == 0) return;
        if (count > SIZE_MAX / sizeof(T) - kHugePage) throw std::bad_alloc();
        bytes_ = (count * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
#if defined(__unix__)
        void *p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            bytes_ = 0;
            throw std::bad_alloc();
        }
#ifdef MADV_HUGEPAGE
        madvise(p, bytes_, MADV_HUGEPAGE);
#endif
#else
        void *p = ::operator new(bytes_);
        std::memset(p, 0, bytes_);
#endif
        data_ = static_cast<T *>(p);
        count_ = count;
    }

    void Reset() {
#if defined(__unix__)
        if (data_ != nullptr) munmap(data_, bytes_);
#else
        ::operator delete(data_);
#endif
        data_ = nullptr;
        count_ = 0;
        bytes_ = 0;
    }

    T *data() {
        return data_;
    }
    const T *data() const {
        return data_;
    }
    size_t size() const {
        return count_;
    }
    bool empty() const {
        return count_ == 0;
    }
    T &operator[](size_t i) {
        return data_[i];
    }
    const T &operator[](size_t i) const {
        return data_[i];
    }

  private:
    static constexpr size_t kHugePage = size_t{2} << 20;
    T *data_ = nullptr;
    size_t count_ = 0;
    size_t bytes_ = 0;
};

}  // namespace nol::delta
