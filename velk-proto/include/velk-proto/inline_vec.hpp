/*
 * Stores elements in an internal buffer until they exceed N, then in one heap block that doubles
 * as needed. `data` picks the current storage through `heap_`, and the other accessors go through
 * it. Copies duplicate the elements, while moves hand over the heap block or copy the inline
 * bytes, leaving the source empty and usable.
 */
#pragma once
// A vector of plain values that keeps its first N in place and moves at the cost of a copy of
// those bytes: the per-packet records (stream ranges, acknowledged ACKs) are moved several times
// on their way into the sent-packet record, and hold one element nearly always.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace velk_proto {

template <typename T, std::size_t N>
class InlineVec {
  // Elements are moved by memcpy and dropped without destructor calls, which needs a trivially
  // copyable T. A capacity of 0 would stay 0 when doubled.
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVec() = default;
  ~InlineVec() { release(); }
  InlineVec(const InlineVec& o) { assign(o.data(), o.size_); }
  InlineVec& operator=(const InlineVec& o) {
    if (this != &o) {
      // Emptied first so that growing in `assign` does not copy the old elements; a heap block
      // already held is reused.
      size_ = 0;
      assign(o.data(), o.size_);
    }
    return *this;
  }
  InlineVec(InlineVec&& o) noexcept { take(o); }
  InlineVec& operator=(InlineVec&& o) noexcept {
    if (this != &o) {
      // `take` expects no heap block here: it would leak one, or keep using it after an inline
      // source.
      release();
      take(o);
    }
    return *this;
  }

  T* data() { return heap_ ? heap_ : reinterpret_cast<T*>(inline_); }
  const T* data() const { return heap_ ? heap_ : reinterpret_cast<const T*>(inline_); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  // Requires a non-empty vector, as `size_ - 1` would wrap.
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }
  void clear() { size_ = 0; }

  void push_back(const T& v) {
    if (size_ == cap_) grow();
    data()[size_++] = v;
  }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    push_back(T(std::forward<Args>(args)...));
    return back();
  }

  bool operator==(const InlineVec& o) const {
    if (size_ != o.size_) return false;
    for (std::size_t i = 0; i < size_; ++i)
      if (!(data()[i] == o.data()[i])) return false;
    return true;
  }

 private:
  void take(InlineVec& o) {
    size_ = o.size_;
    if (o.heap_) {
      heap_ = std::exchange(o.heap_, nullptr);
      cap_ = std::exchange(o.cap_, uint32_t(N));
    } else {
      std::memcpy(inline_, o.inline_, o.size_ * sizeof(T));
    }
    o.size_ = 0;
  }
  // Doubles until n fits: from a capacity of 1, five elements give 2, 4, then 8.
  void assign(const T* src, std::size_t n) {
    while (cap_ < n) grow();
    if (n) std::memcpy(static_cast<void*>(data()), src, n * sizeof(T));
    size_ = uint32_t(n);
  }
  void grow() {
    const uint32_t cap = cap_ * 2;
    T* p = static_cast<T*>(::operator new(sizeof(T) * cap));
    if (size_) std::memcpy(static_cast<void*>(p), data(), size_ * sizeof(T));
    // Must follow the copy, which reads the old block, and precede the two assignments, because it
    // resets both fields.
    release();
    heap_ = p;
    cap_ = cap;
  }
  void release() {
    if (heap_) ::operator delete(heap_);
    heap_ = nullptr;
    cap_ = N;
  }

  T* heap_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = N;
  alignas(T) unsigned char inline_[N * sizeof(T)];
};

}  // namespace velk_proto
