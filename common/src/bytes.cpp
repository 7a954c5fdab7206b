/*
 * Byte views over reference-counted blocks, each block one allocation holding a header and its
 * storage. Splitting and advancing move pointers and lengths without copying bytes, while growing
 * copies into a new block. The last reference to a block sends it back to its pool or frees it.
 */
#include "common/bytes.hpp"

#include <algorithm>
#include <new>

#include "common/bytes_pool.hpp"
#include "common/fatal.hpp"

namespace common {

namespace detail {
BytesBlock* BytesBlock::create(std::size_t capacity) {
  void* mem = ::operator new(sizeof(BytesBlock) + capacity);
  auto* b = new (mem) BytesBlock{};
  b->refs.store(1, std::memory_order_relaxed);
  b->capacity = capacity;
  b->pool = nullptr;
  return b;
}
void bytes_range_error(const char* what) { fatal(what); }
void BytesBlock::destroy(BytesBlock* b) {
  if (b->pool) {
    // The header is not destroyed here: a pooled block is handed out again with only its count
    // reset.
    give_back_to_pool(b);
    return;
  }
  b->~BytesBlock();
  ::operator delete(b);
}
}  // namespace detail

Bytes Bytes::copy_from(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  auto* b = detail::BytesBlock::create(data.size());
  std::memcpy(b->data(), data.data(), data.size());
  return Bytes(b, b->data(), data.size());
}

Bytes Bytes::split_to(std::size_t n) {
  // The head is sliced first, since advancing moves the start and drops the storage once nothing
  // is left.
  Bytes head = slice(0, n);
  advance(n);
  return head;
}

Bytes Bytes::split_off(std::size_t n) {
  Bytes tail = slice(n, len_);
  len_ = n;
  if (n == 0) drop_storage();
  return tail;
}

void Bytes::advance(std::size_t n) {
  if (n > len_) fatal("Bytes::advance past the end");
  ptr_ += n;
  len_ -= n;
  if (len_ == 0) drop_storage();
}

bool Bytes::try_prepend(std::span<const uint8_t> head) {
  if (head.empty()) return true;
  // Another holder could be viewing the bytes in front of this view, so only a sole owner may
  // write there. A view starting 16 bytes into its block takes a 10-byte head at offset 6.
  if (!block_ || block_->refs.load(std::memory_order_acquire) != 1) return false;
  const std::size_t room = std::size_t(ptr_ - block_->data());
  if (room < head.size()) return false;
  uint8_t* at = block_->data() + (room - head.size());
  std::memcpy(at, head.data(), head.size());
  ptr_ = at;
  len_ += head.size();
  return true;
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

void BytesMut::grow(std::size_t additional) {
  // With 100 bytes in a capacity of 100, asking for 10 more gives max(110, 200, 64) = 200.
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

BytesMut BytesMut::split_off(std::size_t n) {
  if (n > len_) fatal("BytesMut::split_off out of range");
  BytesMut tail;
  if (block_) block_->retain();
  tail.block_ = block_;
  tail.ptr_ = ptr_ + n;
  tail.len_ = len_ - n;
  tail.cap_ = cap_ - n;
  len_ = n;
  // Both halves share the block; ending the head's capacity at the split keeps its later appends
  // off the tail's bytes.
  cap_ = n;
  return tail;
}

}  // namespace common
