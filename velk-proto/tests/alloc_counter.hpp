#pragma once
// Counts heap allocations made by this test program, to show that a code path allocates nothing,
// and the heap bytes live at any moment, to show what a structure really holds.
// The operators below pair malloc with free; the compiler cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace test_alloc {
inline std::atomic<std::size_t> g_count{0};
inline std::atomic<std::size_t> g_live_bytes{0};

// Allocations made while the guard lived.
struct Scope {
  std::size_t start = g_count.load();
  std::size_t count() const { return g_count.load() - start; }
};

// Heap bytes allocated through operator new and not yet freed, as the allocator sized them.
inline std::size_t live_bytes() { return g_live_bytes.load(); }
}  // namespace test_alloc

// Replaceable global allocation functions; included by exactly one file of a test program.
void* operator new(std::size_t n) {
  test_alloc::g_count.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) {
    test_alloc::g_live_bytes.fetch_add(malloc_usable_size(p));
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p) test_alloc::g_live_bytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
// The nothrow forms too (std::inplace_merge's temporary buffer takes one): a sanitizer runtime
// supplies its own for every form not replaced here, whose blocks the free above would not match.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
