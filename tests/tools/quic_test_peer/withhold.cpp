#include "withhold.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <cstring>
#include <optional>
#include <vector>

namespace quic_test_peer {

namespace {

struct Cursor {
  uint8_t* p;
  std::size_t left;

  std::optional<uint64_t> varint() {
    if (left == 0) return std::nullopt;
    const std::size_t n = std::size_t{1} << (p[0] >> 6);
    if (left < n) return std::nullopt;
    uint64_t v = p[0] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
    p += n;
    left -= n;
    return v;
  }
  bool skip(uint64_t n) {
    if (n > left) return false;
    p += n;
    left -= std::size_t(n);
    return true;
  }
  bool varints(int n) {
    for (int i = 0; i < n; ++i)
      if (!varint()) return false;
    return true;
  }
};

// Steps over one frame of type `type` (already read); false for a type this peer does not know or
// a frame that does not fit.
bool skip_frame(Cursor& c, uint64_t type) {
  switch (type) {
    case 0x00:  // PADDING
    case 0x01:  // PING
    case 0x1e:  // HANDSHAKE_DONE
      return true;
    case 0x02:
    case 0x03: {  // ACK
      if (!c.varints(2)) return false;
      auto ranges = c.varint();
      if (!ranges || !c.varint()) return false;
      if (!c.varints(int(2 * *ranges))) return false;
      return type == 0x02 || c.varints(3);
    }
    case 0x04: return c.varints(3);  // RESET_STREAM
    case 0x05: return c.varints(2);  // STOP_SENDING
    case 0x06: {                      // CRYPTO
      if (!c.varint()) return false;
      auto n = c.varint();
      return n && c.skip(*n);
    }
    case 0x10: case 0x12: case 0x13: case 0x14: case 0x16: case 0x17: case 0x19: return c.varints(1);
    case 0x11: case 0x15: return c.varints(2);
    case 0x18: {  // NEW_CONNECTION_ID
      if (!c.varints(2) || c.left == 0) return false;
      const uint8_t n = c.p[0];
      return c.skip(1) && c.skip(n) && c.skip(16);
    }
    case 0x1a: case 0x1b: return c.skip(8);  // PATH_CHALLENGE, PATH_RESPONSE
    case 0x1c: case 0x1d: {                  // CONNECTION_CLOSE
      if (!c.varints(type == 0x1c ? 2 : 1)) return false;
      auto n = c.varint();
      return n && c.skip(*n);
    }
    case 0x30: return c.skip(c.left);  // DATAGRAM to the end
    case 0x31: {
      auto n = c.varint();
      return n && c.skip(*n);
    }
    default: return false;
  }
}

}  // namespace

std::size_t blank_first_stream_bytes(uint8_t* frames, std::size_t len) {
  Cursor c{frames, len};
  std::size_t blanked = 0;
  while (c.left > 0) {
    uint8_t* start = c.p;
    auto type = c.varint();
    if (!type) break;
    if (*type < 0x08 || *type > 0x0f) {
      if (!skip_frame(c, *type)) break;
      continue;
    }
    if (!c.varint()) break;  // stream id
    uint64_t offset = 0;
    if (*type & 0x04) {
      auto o = c.varint();
      if (!o) break;
      offset = *o;
    }
    uint64_t n = c.left;
    if (*type & 0x02) {
      auto l = c.varint();
      if (!l) break;
      n = *l;
    }
    if (!c.skip(n)) break;
    if (offset == 0 && n > 0) {
      // A PING keeps the packet one the server acknowledges; PADDING fills the rest.
      std::memset(start, 0, std::size_t(c.p - start));
      start[0] = 0x01;
      ++blanked;
    }
  }
  return blanked;
}

int encrypt_withholding_first_bytes(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                                    const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                                    const uint8_t* aad, size_t aadlen) {
  // Long headers (Initial, Handshake) carry no stream data.
  if (aadlen == 0 || (aad[0] & 0x80) != 0)
    return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
  thread_local std::vector<uint8_t> scratch;
  scratch.assign(plaintext, plaintext + plaintextlen);
  blank_first_stream_bytes(scratch.data(), scratch.size());
  return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, scratch.data(), scratch.size(), nonce, noncelen, aad, aadlen);
}

}  // namespace quic_test_peer
