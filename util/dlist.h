// DList: the growable list of owned heap blocks (UTF-16 paths) that carries file lists between
// the entry points and the pipelines. Elements are blocks from std::malloc; the list never
// copies one. It grows by 8 slots at a time.
#pragma once

#include <cstdint>

namespace nol {

class DList {
  public:
    DList() = default;
    // Frees the array only, never the elements: an owner calls FreeAll first.
    virtual ~DList();
    DList(const DList &) = delete;
    DList &operator=(const DList &) = delete;

    // Appends `element` and returns its index, or -1 when the array cannot grow (the list is
    // then unchanged and the caller still owns `element`).
    int32_t Push(void *element);
    // The element in slot i; null for an index below 0 or not below Count().
    void *At(int32_t i) const;
    // Frees every element and the array; the list is then as new.
    void FreeAll();
    // Releases the array without freeing the elements; the list is then as new.
    void ReleaseArray();
    // Sorts the slots in place with `less`-style comparison `compare` (negative, 0, positive).
    void Sort(int (*compare)(const void *a, const void *b));

    int32_t Count() const { return count_; }
    int32_t Capacity() const { return capacity_; }

  private:
    void **items_ = nullptr;
    int32_t capacity_ = 0;
    int32_t count_ = 0;
};

// A DList that frees its elements when it goes out of scope: the owner's side of the rule that
// every list is released with FreeAll on every way out.
class OwningDList : public DList {
  public:
    ~OwningDList() override { FreeAll(); }
};

}  // namespace nol
