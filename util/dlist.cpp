#include "util/dlist.h"

#include <cstdlib>
#include <cstring>

namespace nol {

DList::~DList() {
    std::free(items_);
}

int32_t DList::Push(void *element) {
    if (count_ == capacity_) {
        // Grows by 8 slots at a time; the new array is in place before capacity changes, so a
        // failed allocation leaves the list as it was.
        constexpr int32_t kGrowth = 8;
        if (capacity_ > INT32_MAX - kGrowth) return -1;
        auto **grown = static_cast<void **>(
            std::malloc(static_cast<size_t>(capacity_ + kGrowth) * sizeof(void *)));
        if (grown == nullptr) return -1;
        if (count_ > 0) std::memcpy(grown, items_, static_cast<size_t>(count_) * sizeof(void *));
        std::free(items_);
        items_ = grown;
        capacity_ += kGrowth;
    }
    items_[count_] = element;
    return count_++;
}

void *DList::At(int32_t i) const {
    if (i < 0 || i >= count_) return nullptr;
    return items_[i];
}

void DList::FreeAll() {
    for (int32_t i = 0; i < count_; ++i) std::free(items_[i]);
    ReleaseArray();
}

void DList::ReleaseArray() {
    std::free(items_);
    items_ = nullptr;
    capacity_ = 0;
    count_ = 0;
}

void DList::Sort(int (*compare)(const void *a, const void *b)) {
    if (count_ > 1) std::qsort(items_, static_cast<size_t>(count_), sizeof(void *), compare);
}

}  // namespace nol
