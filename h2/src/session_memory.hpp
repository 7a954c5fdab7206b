#pragma once
// The nghttp2 session's memory. Its frame buffer (16 KiB, held for the session's life) is only
// written as far as the frames sent take it, and a quiet connection sends nothing: it gets pages of
// its own, released as it is handed out and again whenever the connection goes idle, so that an
// idle connection keeps none of them resident. Pages an earlier user of the heap left resident do not
// stay so either.
//
// Which block is the frame buffer follows nghttp2's allocation order during session_new, which
// is its own business: the hooks run only on the release they were verified on, and a
// connection releases the block while idle only once its output was seen to lie in it. On any
// other release the session uses plain malloc (an idle HTTP/2 peer then keeps the buffer's pages).
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>

namespace h2 {

// What the session allocated for its frames, to give back when idle.
struct FrameBlock {
  void* p = nullptr;
  std::size_t size = 0;
  bool session_made = false;  // the first large block after this is not the frame buffer
  bool ring_placed = false;
  bool output_seen = false;  // the session's output was seen to lie in the block

  bool holds(const uint8_t* data, std::size_t n) const {
    const auto* b = static_cast<const uint8_t*>(p);
    return b != nullptr && data >= b && data + n <= b + size;
  }
};

// Whether the session uses these hooks: only on the nghttp2 release they were verified on.
bool frame_release_verified();
// Gives back the whole pages inside a block (their content is undefined until written anyway).
void release_pages(void* p, std::size_t size);
// The session's memory functions, keeping track of its frame buffer in `block`.
nghttp2_mem session_memory(FrameBlock& block);

}  // namespace h2
