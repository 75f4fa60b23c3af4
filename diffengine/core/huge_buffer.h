// Large scratch arrays of the encoder (suffix arrays, hash tables), as pages from the operating
// system, so that each goes back the moment it is released (the C library's allocator would keep
// what a worker thread freed). Pages count once first written; every user fills its array
// before reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "platform/platform.h"

namespace nol::delta {

template <typename T>
class HugeBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    HugeBuffer() = default;
    HugeBuffer(const HugeBuffer &) = delete;
    HugeBuffer &operator=(const HugeBuffer &) = delete;
    HugeBuffer(HugeBuffer &&other) noexcept { Take(other); }
    HugeBuffer &operator=(HugeBuffer &&other) noexcept {
        if (this != &other) {
            Reset();
            Take(other);
        }
        return *this;
    }
    ~HugeBuffer() { Reset(); }

    // Throws std::bad_alloc when the memory is not there.
    void Allocate(size_t count) {
        Reset();
        if (count == 0) return;
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void *block = platform::AllocatePages(count * sizeof(T));
        if (block == nullptr) throw std::bad_alloc();
        data_ = static_cast<T *>(block);
        count_ = count;
        mapped_ = count * sizeof(T);
    }

    void Reset() {
        platform::FreePages(data_, mapped_);
        data_ = nullptr;
        count_ = 0;
        mapped_ = 0;
    }

    // Keeps the first `count` elements and gives the pages after them back at once.
    void Shrink(size_t count) {
        if (count >= count_) return;
        platform::DiscardPages(data_ + count, (count_ - count) * sizeof(T));
        count_ = count;
    }

    T *data() { return data_; }
    const T *data() const { return data_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }

  private:
    void Take(HugeBuffer &other) {
        data_ = other.data_;
        count_ = other.count_;
        mapped_ = other.mapped_;
        other.data_ = nullptr;
        other.count_ = 0;
        other.mapped_ = 0;
    }

    T *data_ = nullptr;
    size_t count_ = 0;
    size_t mapped_ = 0;  // bytes, as allocated
};

}  // namespace nol::delta
