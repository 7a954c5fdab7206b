#include "session_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace h2 {

namespace {

constexpr uint32_t kVerifiedNghttp2 = 0x013400;  // 1.52.0
constexpr std::size_t kReleaseFrom = 8192;

std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The ring of the encoder's header table, made with the session for a table of the default size.
// Our encoder keeps no table, so the ring is never read or written: on a page of its own it never
// becomes resident. (Were it another block of that size, it would only cost that page.)
constexpr std::size_t kEncoderRingSize = 4096 / 32 * sizeof(void*);

void* ng_malloc(size_t size, void* user) {
  auto* made = static_cast<FrameBlock*>(user);
  if (!made->session_made && !made->ring_placed && size == kEncoderRingSize) {
    made->ring_placed = true;
    void* p = nullptr;
    if (::posix_memalign(&p, page_size(), page_size()) != 0) return nullptr;
    release_pages(p, page_size());
    return p;
  }
  if (size < kReleaseFrom) return std::malloc(size);
  // Page-aligned, so that no other object shares the pages released.
  void* p = nullptr;
  if (::posix_memalign(&p, page_size(), size) != 0) return nullptr;
  release_pages(p, size);
  auto* block = static_cast<FrameBlock*>(user);
  if (!block->session_made && block->p == nullptr) {
    block->p = p;
    block->size = size;
  }
  return p;
}
void ng_free(void* p, void* user) {
  auto* block = static_cast<FrameBlock*>(user);
  if (p != nullptr && p == block->p) block->p = nullptr;
  std::free(p);
}
void* ng_calloc(size_t n, size_t size, void*) { return std::calloc(n, size); }
void* ng_realloc(void* p, size_t size, void* user) {
  if (p == nullptr) return ng_malloc(size, user);
  auto* block = static_cast<FrameBlock*>(user);
  if (p == block->p) block->p = nullptr;
  return std::realloc(p, size);
}

}  // namespace

bool frame_release_verified() {
  static const bool verified = static_cast<uint32_t>(nghttp2_version(0)->version_num) == kVerifiedNghttp2;
  return verified;
}

void release_pages(void* p, std::size_t size) {
  const auto page = static_cast<uintptr_t>(page_size());
  const auto begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + size) & ~(page - 1);
  // Only whole pages inside a block we own and the session has not written yet (or that sits idle
  // with no output in it): their content is undefined to it, so dropping them loses nothing.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

nghttp2_mem session_memory(FrameBlock& block) { return nghttp2_mem{&block, &ng_malloc, &ng_free, &ng_calloc, &ng_realloc}; }

}  // namespace h2
