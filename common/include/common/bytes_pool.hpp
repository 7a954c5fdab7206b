#pragma once
// A pool of equal-size byte blocks for hot paths that would otherwise allocate per packet.
//
// `take` hands out an empty `BytesMut` over a whole block; the block may then be split, frozen and
// shared like any other storage. When its last handle goes, on whatever thread, the block returns
// to the pool's free list instead of the heap, unless that list already holds its bound: the
// blocks kept idle are bounded, those in use are whatever their holders keep. The free list is a
// lock-free stack that any thread may push to; only the pool's owner takes from it, so one
// `BytesPool` is used by one thread at a time (the owner's lock or task serialises it). Blocks
// outlive the pool: one that comes back after the pool is gone is freed.
#include <cstddef>

#include "common/bytes.hpp"

namespace common {

namespace detail {
// A block whose last reference went and which belongs to a pool: kept on its free list or freed.
void give_back_to_pool(BytesBlock* b);
}  // namespace detail

class BytesPool {
 public:
  // Blocks of `block_size` bytes (at least 16); at most `max_free` are kept idle.
  BytesPool(std::size_t block_size, std::size_t max_free);
  ~BytesPool();
  BytesPool(const BytesPool&) = delete;
  BytesPool& operator=(const BytesPool&) = delete;

  // An empty buffer with the capacity of one block: a recycled block, or a new one when none is
  // free. Appending beyond the capacity moves the bytes to ordinary heap storage.
  BytesMut take();

  std::size_t block_size() const;
  std::size_t max_free() const;
  // Blocks on the free list now.
  std::size_t free_blocks() const;
  // Blocks handed out and not yet back.
  std::size_t blocks_in_use() const;
  // Frees every idle block (the pool stays usable).
  void trim();

 private:
  detail::BytesPoolShared* shared_;
};

}  // namespace common
