#pragma once
// Storage for buffers that grow while their owner is busy and are given back when it goes quiet
// (a connection's ring of packets in flight, say).
//
// Such a buffer is allocated among records that live as long as its owner; freed there, it leaves
// a hole that stays resident until something of a fitting size comes along, so an owner that goes
// quiet saves heap but not memory. Here they come from slabs of their own, one size class per
// slab, and a slab whose last block is given back is unmapped (one per size class is kept, its
// pages given back, for the next burst): what quiet owners gave back leaves the process. The
// smallest class holds the expanded header-protection keys (240 bytes) a quiet connection gives
// back. Blocks below `kMinBlock` bytes and above `kMaxBlock` bytes come from the ordinary heap.
#include <cstddef>
#include <new>

namespace common::busy_heap {

inline constexpr std::size_t kMinBlock = 128;
inline constexpr std::size_t kMaxBlock = 8192;

// At least n bytes, aligned for any type of at most 16-byte alignment.
void* allocate(std::size_t n);
// Gives back what `allocate(n)` returned, on any thread.
void deallocate(void* p, std::size_t n) noexcept;
// Bytes in slabs that hold blocks now (for tests and statistics). Besides these, each size class
// keeps one emptied slab mapped, its pages given back, for the next burst.
std::size_t mapped_bytes();

template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= 16);
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(busy_heap::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { busy_heap::deallocate(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const Allocator<U>&) const noexcept { return true; }
};

}  // namespace common::busy_heap
