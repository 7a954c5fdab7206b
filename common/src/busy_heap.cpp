#include "common/busy_heap.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <utility>

namespace common::busy_heap {

namespace {

// Slabs are aligned to their size, so a block finds its slab by masking its address.
constexpr std::size_t kSlabSize = 64 * 1024;
constexpr std::size_t kClasses = std::countr_zero(kMaxBlock) - std::countr_zero(kMinBlock) + 1;

struct Slab {
  Slab* prev = nullptr;  // in its class's list of slabs with free blocks
  Slab* next = nullptr;
  void* free = nullptr;  // given-back blocks, linked through their first bytes
  std::size_t used = 0;
  std::size_t fresh = 0;  // blocks never handed out start here (their pages are not touched yet)
  std::size_t cls = 0;
};

struct SizeClass {
  std::mutex mu;
  Slab* partial = nullptr;  // slabs with a free block
  // One emptied slab kept mapped: a connection that regrows its ring for every burst would
  // otherwise map and unmap a slab each time.
  Slab* spare = nullptr;
};

static_assert(sizeof(Slab) <= kMinBlock, "the slab header takes the first block");

std::array<SizeClass, kClasses> g_classes;
std::atomic<std::size_t> g_mapped{0};

std::size_t block_of(std::size_t cls) { return kMinBlock << cls; }
// The slab header takes the first block.
std::size_t blocks_per_slab(std::size_t cls) { return kSlabSize / block_of(cls); }

Slab* map_slab(std::size_t cls) {
  // Twice the size, then the unaligned ends go back.
  void* raw = ::mmap(nullptr, 2 * kSlabSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kSlabSize - 1) & ~(kSlabSize - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  if (const std::uintptr_t end = start + 2 * kSlabSize; end > aligned + kSlabSize)
    ::munmap(reinterpret_cast<void*>(aligned + kSlabSize), end - (aligned + kSlabSize));
  g_mapped.fetch_add(kSlabSize, std::memory_order_relaxed);
  auto* s = new (reinterpret_cast<void*>(aligned)) Slab{};
  s->cls = cls;
  s->fresh = 1;
  return s;
}

void unlink(SizeClass& c, Slab* s) {
  if (s->prev) s->prev->next = s->next;
  else c.partial = s->next;
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
}

void push_front(SizeClass& c, Slab* s) {
  s->prev = nullptr;
  s->next = c.partial;
  if (c.partial) c.partial->prev = s;
  c.partial = s;
}

}  // namespace

void* allocate(std::size_t n) {
  if (n < kMinBlock || n > kMaxBlock) return ::operator new(n);
  const std::size_t cls = static_cast<std::size_t>(std::countr_zero(std::bit_ceil(n)) - std::countr_zero(kMinBlock));
  SizeClass& c = g_classes[cls];
  std::lock_guard lock(c.mu);
  Slab* s = c.partial;
  if (!s) {
    s = std::exchange(c.spare, nullptr);
    if (s) g_mapped.fetch_add(kSlabSize, std::memory_order_relaxed);
    else s = map_slab(cls);
    if (!s) throw std::bad_alloc();
    push_front(c, s);
  }
  void* p;
  if (s->free) {
    p = s->free;
    s->free = *static_cast<void**>(p);
  } else {
    p = reinterpret_cast<std::byte*>(s) + s->fresh * block_of(cls);
    ++s->fresh;
  }
  ++s->used;
  if (!s->free && s->fresh == blocks_per_slab(cls)) unlink(c, s);
  return p;
}

void deallocate(void* p, std::size_t n) noexcept {
  if (!p) return;
  if (n < kMinBlock || n > kMaxBlock) return ::operator delete(p);
  auto* s = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSlabSize - 1));
  SizeClass& c = g_classes[s->cls];
  std::lock_guard lock(c.mu);
  const bool was_full = !s->free && s->fresh == blocks_per_slab(s->cls);
  *static_cast<void**>(p) = s->free;
  s->free = p;
  if (--s->used == 0) {
    if (!was_full) unlink(c, s);
    if (!c.spare) {
      // Its used pages go back to the system; the mapping stays for the next burst.
      ::madvise(s, kSlabSize, MADV_DONTNEED);
      *s = Slab{};
      s->cls = &c - g_classes.data();
      s->fresh = 1;
      c.spare = s;
      g_mapped.fetch_sub(kSlabSize, std::memory_order_relaxed);
      return;
    }
    ::munmap(s, kSlabSize);
    g_mapped.fetch_sub(kSlabSize, std::memory_order_relaxed);
    return;
  }
  if (was_full) push_front(c, s);
}

std::size_t mapped_bytes() { return g_mapped.load(std::memory_order_relaxed); }

}  // namespace common::busy_heap
