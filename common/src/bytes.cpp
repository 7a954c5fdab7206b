#include "common/bytes.hpp"

#include <algorithm>
#include <new>

#include "common/fatal.hpp"

namespace common {

namespace detail {
namespace {
// Blocks the size of a datagram are taken and released once per packet on every receive path,
// and they are too large for the allocator's per-thread cache: each thread keeps a few released
// ones for reuse. A block may be released on another thread than the one that took it; it then
// joins that thread's list. Sanitizer builds allocate every block afresh, so that a use after
// release is still caught.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORV_BYTES_NO_POOL 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ORV_BYTES_NO_POOL)
constexpr std::size_t kPooledCapacity = 0;
#else
constexpr std::size_t kPooledCapacity = 2048;
#endif
constexpr std::size_t kPooledMin = 1024;  // smaller ones the allocator serves cheaply itself
constexpr std::size_t kPoolSlots = 128;   // at most 260 KiB held per thread

// Plain data, so it stays usable while the thread's other objects are destroyed at its exit.
struct BlockPool {
  void* slots[kPoolSlots];
  std::size_t count;
  bool closed;  // the thread is ending: release straight to the allocator
};
thread_local BlockPool t_pool{};

struct BlockPoolCloser {
  ~BlockPoolCloser() {
    t_pool.closed = true;
    while (t_pool.count) ::operator delete(t_pool.slots[--t_pool.count]);
  }
};
thread_local BlockPoolCloser t_pool_closer;

bool pooled(std::size_t capacity) { return capacity > kPooledMin && capacity <= kPooledCapacity; }
}  // namespace

BytesBlock* BytesBlock::create(std::size_t capacity) {
  void* mem;
  if (pooled(capacity)) {
    BlockPool& pool = t_pool;
    if (pool.count) {
      mem = pool.slots[--pool.count];
    } else {
      mem = ::operator new(sizeof(BytesBlock) + kPooledCapacity);
      if (!pool.closed) (void)&t_pool_closer;  // registers the closer for this thread
    }
  } else {
    mem = ::operator new(sizeof(BytesBlock) + capacity);
  }
  auto* b = new (mem) BytesBlock{};
  b->refs.store(1, std::memory_order_relaxed);
  b->capacity = capacity;
  return b;
}
void BytesBlock::destroy(BytesBlock* b) {
  const bool pool_it = pooled(b->capacity);
  b->~BytesBlock();
  if (pool_it) {
    BlockPool& pool = t_pool;
    if (!pool.closed && pool.count < kPoolSlots) {
      pool.slots[pool.count++] = b;
      return;
    }
  }
  ::operator delete(b);
}
}  // namespace detail

Bytes Bytes::copy_from(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  auto* b = detail::BytesBlock::create(data.size());
  std::memcpy(b->data(), data.data(), data.size());
  return Bytes(b, b->data(), data.size());
}

Bytes Bytes::slice(std::size_t from, std::size_t to) const {
  if (from > to || to > len_) fatal("Bytes::slice out of range");
  if (from == to) return {};
  if (block_) block_->retain();
  return Bytes(block_, ptr_ + from, to - from);
}

Bytes Bytes::split_to(std::size_t n) {
  Bytes head = slice(0, n);
  advance(n);
  return head;
}

Bytes Bytes::split_off(std::size_t n) {
  Bytes tail = slice(n, len_);
  len_ = n;
  return tail;
}

void Bytes::advance(std::size_t n) {
  if (n > len_) fatal("Bytes::advance past the end");
  ptr_ += n;
  len_ -= n;
}

BytesMut BytesMut::with_capacity(std::size_t cap) {
  BytesMut m;
  if (cap == 0) return m;
  m.block_ = detail::BytesBlock::create(cap);
  m.ptr_ = m.block_->data();
  m.cap_ = cap;
  return m;
}

BytesMut BytesMut::copy_from(std::span<const uint8_t> data) {
  BytesMut m = with_capacity(data.size());
  m.extend(data);
  return m;
}

BytesMut BytesMut::zeroed(std::size_t n) {
  BytesMut m = with_capacity(n);
  m.resize(n);
  return m;
}

void BytesMut::reserve(std::size_t additional) {
  if (cap_ - len_ >= additional) return;
  std::size_t want = std::max({len_ + additional, cap_ * 2, std::size_t{64}});
  auto* nb = detail::BytesBlock::create(want);
  if (len_) std::memcpy(nb->data(), ptr_, len_);
  if (block_) block_->release();
  block_ = nb;
  ptr_ = nb->data();
  cap_ = want;
}

void BytesMut::resize(std::size_t n) {
  if (n > len_) {
    reserve(n - len_);
    std::memset(ptr_ + len_, 0, n - len_);
  }
  len_ = n;
}

void BytesMut::advance(std::size_t n) {
  if (n > len_) fatal("BytesMut::advance past the end");
  ptr_ += n;
  len_ -= n;
  cap_ -= n;
}

BytesMut BytesMut::split_to(std::size_t n) {
  if (n > len_) fatal("BytesMut::split_to out of range");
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

BytesMut BytesMut::split_off(std::size_t n) {
  if (n > len_) fatal("BytesMut::split_off out of range");
  BytesMut tail;
  if (block_) block_->retain();
  tail.block_ = block_;
  tail.ptr_ = ptr_ + n;
  tail.len_ = len_ - n;
  tail.cap_ = cap_ - n;
  len_ = n;
  cap_ = n;
  return tail;
}

Bytes BytesMut::freeze() && {
  Bytes b(block_, ptr_, len_);
  block_ = nullptr;
  ptr_ = nullptr;
  len_ = cap_ = 0;
  if (b.len_ == 0) return {};
  return b;
}

}  // namespace common
