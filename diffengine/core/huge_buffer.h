// Large scratch arrays of the encoder (suffix arrays, hash tables). Left uninitialised: every
// user fills its array before reading it, and zeroing hundreds of MB would cost as much as
// filling it. Plain allocation, so that the core makes no operating-system call of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace nol::delta {

template <typename T>
class HugeBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    // Throws std::bad_alloc when the memory is not there.
    void Allocate(size_t count) {
        Reset();
        if (count == 0) return;
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        data_ = std::make_unique_for_overwrite<T[]>(count);
        count_ = count;
    }

    void Reset() {
        data_.reset();
        count_ = 0;
    }

    T *data() { return data_.get(); }
    const T *data() const { return data_.get(); }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }

  private:
    std::unique_ptr<T[]> data_;
    size_t count_ = 0;
};

}  // namespace nol::delta
