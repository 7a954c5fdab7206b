#pragma once
// A vector in one word: its size and capacity live in the heap block, in front of the elements,
// and an empty one points at a shared empty header (so no read tests for a missing block). For the
// lists a connection keeps that are empty nearly always (frames waiting to be sent again): a
// std::vector is three words for each of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/fatal.hpp"

namespace common {

template <typename T>
class SlimVec {
  // The elements start right after the header: the empty header points one past its end.
  static_assert(alignof(T) <= alignof(uint64_t));

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  SlimVec() = default;
  ~SlimVec() { release(); }
  SlimVec(std::initializer_list<T> init) { insert(end(), init.begin(), init.end()); }
  SlimVec(const SlimVec& o) { insert(end(), o.begin(), o.end()); }
  SlimVec& operator=(const SlimVec& o) {
    if (this != &o) {
      clear();
      insert(end(), o.begin(), o.end());
    }
    return *this;
  }
  SlimVec(SlimVec&& o) noexcept : h_(std::exchange(o.h_, none())) {}
  SlimVec& operator=(SlimVec&& o) noexcept {
    if (this != &o) {
      release();
      h_ = std::exchange(o.h_, none());
    }
    return *this;
  }

  bool empty() const { return h_->size == 0; }
  std::size_t size() const { return h_->size; }
  std::size_t capacity() const { return h_->cap; }
  T* data() { return elems(h_); }
  const T* data() const { return elems(h_); }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  std::reverse_iterator<iterator> rbegin() { return std::reverse_iterator<iterator>(end()); }
  std::reverse_iterator<iterator> rend() { return std::reverse_iterator<iterator>(begin()); }
  // Only on a list that holds the element.
  T& operator[](std::size_t i) { return elems(h_)[i]; }
  const T& operator[](std::size_t i) const { return elems(h_)[i]; }
  T& front() { return elems(h_)[0]; }
  const T& front() const { return elems(h_)[0]; }
  T& back() { return elems(h_)[h_->size - 1]; }
  const T& back() const { return elems(h_)[h_->size - 1]; }

  template <typename... A>
  T& emplace_back(A&&... args) {
    if (h_->size == h_->cap) [[unlikely]]
      return emplace_back_growing(std::forward<A>(args)...);
    return place(std::forward<A>(args)...);
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void pop_back() {
    std::destroy_at(end() - 1);
    --h_->size;
  }
  // Inserts [first, last) before `pos`.
  template <typename It>
  iterator insert(const_iterator pos, It first, It last) {
    const std::size_t at = std::size_t(pos - begin());
    const std::size_t n = std::size_t(std::distance(first, last));
    if (n == 0) return begin() + at;
    if (size() + n > capacity()) grow(size() + n);
    std::uninitialized_copy(first, last, end());
    h_->size += uint32_t(n);
    std::rotate(begin() + at, end() - n, end());
    return begin() + at;
  }
  iterator insert(const_iterator pos, const T& v) {
    const std::size_t at = std::size_t(pos - begin());
    emplace_back(v);
    std::rotate(begin() + at, end() - 1, end());
    return begin() + at;
  }
  iterator erase(const_iterator first, const_iterator last) {
    T* f = begin() + (first - begin());
    T* l = begin() + (last - begin());
    if (f == l) return f;
    T* new_end = std::move(l, end(), f);
    std::destroy(new_end, end());
    h_->size = uint32_t(new_end - begin());
    return f;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  void reserve(std::size_t n) {
    if (n > capacity()) regrow(n);
  }
  void assign(std::size_t n, const T& v) {
    if (n == 0) {
      clear();
      return;
    }
    const T copy = v;  // `v` may be one of the elements
    clear();
    if (n > capacity()) grow(n);
    std::uninitialized_fill_n(end(), n, copy);
    h_->size = uint32_t(n);
  }
  // Keeps the block, as std::vector does.
  void clear() {
    if (h_->size == 0) return;  // the shared empty header is never written
    std::destroy(begin(), end());
    h_->size = 0;
  }
  void shrink_to_fit() {
    if (empty()) release();
    else if (size() < capacity()) regrow(size());
  }
  void swap(SlimVec& o) noexcept { std::swap(h_, o.h_); }

  bool operator==(const SlimVec& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }
  friend bool operator==(const SlimVec& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  struct Header {
    uint32_t size;
    uint32_t cap;
  };
  static constexpr std::size_t kOffset = (sizeof(Header) + alignof(T) - 1) / alignof(T) * alignof(T);
  static T* elems(Header* h) { return reinterpret_cast<T*>(reinterpret_cast<char*>(h) + kOffset); }
  static const T* elems(const Header* h) {
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(h) + kOffset);
  }

  // Read only: written to, it is replaced by a block of the list's own first.
  static constexpr Header* none() { return &kNone; }
  static inline constinit Header kNone{0, 0};

  template <typename... A>
  [[gnu::noinline]] T& emplace_back_growing(A&&... args) {
    T v(std::forward<A>(args)...);  // the arguments may name one of the elements the growth moves
    grow(size() + 1);
    return place(std::move(v));
  }
  template <typename... A>
  T& place(A&&... args) {
    T* p = ::new (static_cast<void*>(end())) T(std::forward<A>(args)...);
    ++h_->size;
    return *p;
  }
  void grow(std::size_t need) { regrow(std::max<std::size_t>({need, capacity() * 2, 2})); }
  void regrow(std::size_t cap) {
    if (cap > UINT32_MAX) fatal("SlimVec capacity overflow");
    auto* h = static_cast<Header*>(::operator new(kOffset + cap * sizeof(T)));
    h->size = uint32_t(size());
    h->cap = uint32_t(cap);
    if (h_ != none()) {
      std::uninitialized_move(begin(), end(), elems(h));
      std::destroy(begin(), end());
      ::operator delete(h_);
    }
    h_ = h;
  }
  void release() {
    if (h_ == none()) return;
    std::destroy(begin(), end());
    ::operator delete(h_);
    h_ = none();
  }

  Header* h_ = none();
};

// An ordered set of a few values kept as a sorted SlimVec: one word while empty, where a std::set
// is six. Insertion moves the values after the new one, which is cheap for the few it holds.
template <typename T>
class SlimSet {
 public:
  using const_iterator = const T*;
  using iterator = const T*;

  bool empty() const { return v_.empty(); }
  std::size_t size() const { return v_.size(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  bool contains(const T& x) const { return std::binary_search(v_.begin(), v_.end(), x); }
  bool insert(const T& x) {
    const T* at = std::lower_bound(v_.begin(), v_.end(), x);
    if (at != v_.end() && !(x < *at)) return false;
    v_.insert(at, x);
    return true;
  }
  void erase(const_iterator pos) { v_.erase(pos); }
  void clear() { v_.clear(); }
  // Takes every value of `o`, which is left empty.
  void merge(SlimSet& o) {
    if (o.empty()) return;
    if (empty()) {
      v_ = std::move(o.v_);
      return;
    }
    for (const T& x : o.v_) insert(x);
    o.v_ = SlimVec<T>();
  }
  void shrink_to_fit() { v_.shrink_to_fit(); }
  bool operator==(const SlimSet&) const = default;

 private:
  SlimVec<T> v_;
};

}  // namespace common
