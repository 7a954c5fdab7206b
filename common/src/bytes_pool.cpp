#include "common/bytes_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace common {

namespace detail {

// What a pool and its blocks share. It lives while the pool or any block taken from it does.
struct BytesPoolShared {
  BytesPoolShared(std::size_t size, std::size_t max) : block_size(size), max_free(max) {}

  const std::size_t block_size;
  const std::size_t max_free;
  // The pool itself and every block out of it.
  std::atomic<std::size_t> refs{1};
  // Free blocks, linked through their first data bytes.
  std::atomic<BytesBlock*> head{nullptr};
  // Free blocks, counting pushes under way: never above `max_free`.
  std::atomic<std::size_t> free_count{0};

  static BytesBlock* next_of(BytesBlock* b) {
    BytesBlock* n;
    std::memcpy(&n, b->data(), sizeof n);
    return n;
  }
  static void free_block(BytesBlock* b) {
    b->~BytesBlock();
    ::operator delete(b);
  }

  void push(BytesBlock* b) {
    BytesBlock* h = head.load(std::memory_order_relaxed);
    do {
      std::memcpy(b->data(), &h, sizeof h);
    } while (!head.compare_exchange_weak(h, b, std::memory_order_release, std::memory_order_relaxed));
  }
  // Only the owner pops, so a block seen at the head cannot leave and come back (no ABA).
  BytesBlock* pop() {
    BytesBlock* h = head.load(std::memory_order_acquire);
    while (h && !head.compare_exchange_weak(h, next_of(h), std::memory_order_acquire, std::memory_order_acquire)) {
    }
    if (h) free_count.fetch_sub(1, std::memory_order_relaxed);
    return h;
  }
  void free_all() {
    BytesBlock* b = head.exchange(nullptr, std::memory_order_acquire);
    std::size_t n = 0;
    while (b) {
      BytesBlock* next = next_of(b);
      free_block(b);
      b = next;
      ++n;
    }
    free_count.fetch_sub(n, std::memory_order_relaxed);
  }
  void unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    free_all();
    delete this;
  }
};

void give_back_to_pool(BytesBlock* b) {
  BytesPoolShared* p = b->pool;
  if (p->free_count.fetch_add(1, std::memory_order_relaxed) < p->max_free) {
    p->push(b);
  } else {
    p->free_count.fetch_sub(1, std::memory_order_relaxed);
    BytesPoolShared::free_block(b);
  }
  p->unref();
}

}  // namespace detail

BytesPool::BytesPool(std::size_t block_size, std::size_t max_free)
    : shared_(new detail::BytesPoolShared(std::max(block_size, sizeof(void*) * 2), max_free)) {}

BytesPool::~BytesPool() {
  shared_->free_all();
  shared_->unref();
}

BytesMut BytesPool::take() {
  detail::BytesBlock* b = shared_->pop();
  if (b) {
    b->refs.store(1, std::memory_order_relaxed);
  } else {
    b = detail::BytesBlock::create(shared_->block_size);
    b->pool = shared_;
  }
  shared_->refs.fetch_add(1, std::memory_order_relaxed);
  BytesMut m;
  m.block_ = b;
  m.ptr_ = b->data();
  m.cap_ = b->capacity;
  return m;
}

std::size_t BytesPool::block_size() const { return shared_->block_size; }
std::size_t BytesPool::max_free() const { return shared_->max_free; }
std::size_t BytesPool::free_blocks() const { return shared_->free_count.load(std::memory_order_relaxed); }
std::size_t BytesPool::blocks_in_use() const { return shared_->refs.load(std::memory_order_relaxed) - 1; }
void BytesPool::trim() { shared_->free_all(); }

}  // namespace common
