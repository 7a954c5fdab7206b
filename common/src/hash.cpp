/*
 * Computes a keyed SipHash-1-3, fills buffers with kernel randomness, and draws from it one key
 * per process. Hashes under that key agree within a run but differ between runs, so they must not
 * be stored or compared across processes.
 */
#include "common/hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/fatal.hpp"

namespace common {

namespace {
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}
}  // namespace

uint64_t siphash13(SipKey key, const void* data, std::size_t len) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  auto* p = static_cast<const uint8_t*>(data);
  std::size_t blocks = len / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    uint64_t m;
    std::memcpy(&m, p + i * 8, 8);  // little-endian host (x86-64)
    v3 ^= m;
    round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last word carries the length modulo 256 in its top byte and the leftover bytes below it.
  // For 11 bytes, one block is mixed above, then three bytes fill bits 0 to 23 under the length
  // 11.
  uint64_t b = uint64_t(len) << 56;
  const uint8_t* tail = p + blocks * 8;
  for (std::size_t i = 0; i < (len & 7); ++i) b |= uint64_t(tail[i]) << (8 * i);
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

void os_random(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("getrandom failed");
    }
    // getrandom may deliver fewer bytes than asked, so the loop goes on from there.
    done += std::size_t(n);
  }
}

SipKey process_sip_key() {
  // Initialisation of a local static runs once, even when several threads arrive together.
  static const SipKey key = [] {
    uint8_t b[16];
    os_random(b);
    SipKey k;
    std::memcpy(&k.k0, b, 8);
    std::memcpy(&k.k1, b + 8, 8);
    return k;
  }();
  return key;
}

}  // namespace common
