#pragma once
// Reference-counted byte buffers.
//
// `Bytes` is an immutable view into shared storage: copying and slicing are free (a count update).
// `BytesMut` is a uniquely owned range of (possibly shared) storage that can be written in place,
// split into disjoint halves, and frozen into `Bytes`. Shared storage is never written through a
// `Bytes`, and no two `BytesMut` ranges overlap, so in-place writes never show through another handle.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace common {

namespace detail {
struct BytesPoolShared;

// One allocation: the count, the capacity, the pool it goes back to (none: freed), then the data.
struct BytesBlock {
  std::atomic<std::size_t> refs;
  std::size_t capacity;
  BytesPoolShared* pool;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }

  static BytesBlock* create(std::size_t capacity);
  void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(this);
  }
  static void destroy(BytesBlock* b);
};

// Out-of-range bounds: a broken invariant (out of line, so that the inline checks stay small).
[[noreturn]] void bytes_range_error(const char* what);
}  // namespace detail

class Bytes {
 public:
  Bytes() = default;
  // Copies `data` into a new block.
  static Bytes copy_from(std::span<const uint8_t> data);
  static Bytes copy_from(std::string_view s) {
    return copy_from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }

  Bytes(const Bytes& o) : block_(o.block_), ptr_(o.ptr_), len_(o.len_) { if (block_) block_->retain(); }
  Bytes(Bytes&& o) noexcept : block_(std::exchange(o.block_, nullptr)), ptr_(std::exchange(o.ptr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  Bytes& operator=(Bytes o) noexcept { swap(o); return *this; }
  ~Bytes() { if (block_) block_->release(); }
  void swap(Bytes& o) noexcept { std::swap(block_, o.block_); std::swap(ptr_, o.ptr_); std::swap(len_, o.len_); }

  const uint8_t* data() const { return ptr_; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* begin() const { return ptr_; }
  const uint8_t* end() const { return ptr_ + len_; }
  uint8_t operator[](std::size_t i) const { return ptr_[i]; }
  std::span<const uint8_t> span() const { return {ptr_, len_}; }
  operator std::span<const uint8_t>() const { return span(); }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(ptr_), len_}; }
  // The size of the storage this view keeps alive (0 for none): a small slice held for long pins
  // all of it, shared receive blocks included.
  std::size_t storage_size() const { return block_ ? block_->capacity : 0; }

  // A view of [from, to) sharing the storage. Out-of-range bounds are a broken invariant. Inline:
  // several per received packet, each costing little more than the call did.
  Bytes slice(std::size_t from, std::size_t to) const {
    if (from > to || to > len_) [[unlikely]]
      detail::bytes_range_error("Bytes::slice out of range");
    if (from == to) return {};
    if (block_) block_->retain();
    return Bytes(block_, ptr_ + from, to - from);
  }
  Bytes slice_from(std::size_t from) const { return slice(from, len_); }
  // Removes and returns the first n bytes.
  Bytes split_to(std::size_t n);
  // Removes and returns the bytes from n on.
  Bytes split_off(std::size_t n);
  void advance(std::size_t n);
  void truncate(std::size_t n) {
    if (n >= len_) return;
    len_ = n;
    if (n == 0) drop_storage();
  }
  void clear() { truncate(0); }
  // Writes `head` right in front of the view and takes it in, when this view is the only handle
  // of its storage and the storage has the room before it: nothing else can see those bytes then.
  // False (and nothing written) otherwise; the caller then copies.
  bool try_prepend(std::span<const uint8_t> head);

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.ptr_, b.ptr_, a.len_) == 0);
  }
  friend bool operator==(const Bytes& a, std::span<const uint8_t> b) {
    return a.len_ == b.size() && (a.len_ == 0 || std::memcmp(a.ptr_, b.data(), a.len_) == 0);
  }

 private:
  friend class BytesMut;
  Bytes(detail::BytesBlock* b, const uint8_t* p, std::size_t n) : block_(b), ptr_(p), len_(n) {}
  // A view that became empty lets its storage go: a consumed buffer kept for later (a reader's
  // leftover) would otherwise pin the whole block it came from. `data()` keeps its value.
  void drop_storage() {
    if (block_) block_->release();
    block_ = nullptr;
  }
  detail::BytesBlock* block_ = nullptr;
  const uint8_t* ptr_ = nullptr;
  std::size_t len_ = 0;
};

class BytesMut {
 public:
  BytesMut() = default;
  static BytesMut with_capacity(std::size_t cap);
  static BytesMut copy_from(std::span<const uint8_t> data);
  // A zero-filled buffer of n bytes.
  static BytesMut zeroed(std::size_t n);

  BytesMut(const BytesMut&) = delete;
  BytesMut& operator=(const BytesMut&) = delete;
  BytesMut(BytesMut&& o) noexcept
      : block_(std::exchange(o.block_, nullptr)), ptr_(std::exchange(o.ptr_, nullptr)), len_(std::exchange(o.len_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  BytesMut& operator=(BytesMut&& o) noexcept {
    BytesMut tmp(std::move(o));
    std::swap(block_, tmp.block_); std::swap(ptr_, tmp.ptr_); std::swap(len_, tmp.len_); std::swap(cap_, tmp.cap_);
    return *this;
  }
  ~BytesMut() { if (block_) block_->release(); }

  uint8_t* data() { return ptr_; }
  const uint8_t* data() const { return ptr_; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Bytes that can be appended without reallocating.
  std::size_t capacity() const { return cap_; }
  uint8_t& operator[](std::size_t i) { return ptr_[i]; }
  uint8_t operator[](std::size_t i) const { return ptr_[i]; }
  std::span<uint8_t> span() { return {ptr_, len_}; }
  std::span<const uint8_t> span() const { return {ptr_, len_}; }
  uint8_t* begin() { return ptr_; }
  uint8_t* end() { return ptr_ + len_; }

  void reserve(std::size_t additional) {
    if (cap_ - len_ < additional) [[unlikely]]
      grow(additional);
  }
  void push_back(uint8_t b) { reserve(1); ptr_[len_++] = b; }
  void extend(std::span<const uint8_t> d) {
    if (d.empty()) return;
    reserve(d.size());
    std::memcpy(ptr_ + len_, d.data(), d.size());
    len_ += d.size();
  }
  // Grows (zero-filled) or shrinks to n bytes.
  void resize(std::size_t n);
  void truncate(std::size_t n) { if (n < len_) len_ = n; }
  void clear() { len_ = 0; }
  void advance(std::size_t n);

  // Removes and returns the first n bytes; both halves share the storage, disjointly. Inline, as
  // `freeze`: every received datagram and packet goes through both.
  BytesMut split_to(std::size_t n) {
    if (n > len_) [[unlikely]]
      detail::bytes_range_error("BytesMut::split_to out of range");
    BytesMut head;
    if (block_) block_->retain();
    head.block_ = block_;
    head.ptr_ = ptr_;
    head.len_ = n;
    head.cap_ = n;  // the head may not grow into the tail's bytes
    ptr_ += n;
    len_ -= n;
    cap_ -= n;
    return head;
  }
  // Removes and returns the bytes from n on (with the spare capacity).
  BytesMut split_off(std::size_t n);
  Bytes freeze() && {
    Bytes b(block_, ptr_, len_);
    block_ = nullptr;
    ptr_ = nullptr;
    len_ = cap_ = 0;
    if (b.len_ == 0) return {};
    return b;
  }

 private:
  friend class BytesPool;
  // Moves the bytes to a block with room for `additional` more.
  void grow(std::size_t additional);
  detail::BytesBlock* block_ = nullptr;
  uint8_t* ptr_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;  // from ptr_
};

}  // namespace common
