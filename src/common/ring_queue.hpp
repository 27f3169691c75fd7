// A first-in first-out queue on one ring of slots that doubles when full: once the ring has grown
// to the working size, pushing and popping allocate nothing.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace orvia {

template <class T>
class RingQueue {
  public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The element `i` places from the front.
    T& operator[](std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    const T& operator[](std::size_t i) const {
        return slots_[(head_ + i) & (slots_.size() - 1)];
    }

    // Appends an element and returns it, for the caller to fill in place.
    T& push_back() {
        if (size_ == slots_.size()) grow();
        return (*this)[size_++];
    }
    void push_back(T value) { push_back() = std::move(value); }

    // Removes the first `n` (at most `size()`) elements; what they held is released.
    void pop_front(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            (*this)[i] = T{};
        head_ = (head_ + n) & (slots_.size() - 1);
        size_ -= n;
    }

    void clear() { pop_front(size_); }

  private:
    void grow() {
        std::vector<T> larger(slots_.empty() ? 16 : 2 * slots_.size());
        for (std::size_t i = 0; i < size_; ++i)
            larger[i] = std::move((*this)[i]);
        slots_.swap(larger);
        head_ = 0;
    }

    std::vector<T> slots_;  // a power of two in size
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace orvia
