/*
 * Rewrites the plaintext frames of outgoing QUIC packets just before they are encrypted, without
 * changing a packet's length. A ScopedFrameRewrite installs a rewrite for the current thread, and
 * encrypt_rewriting applies it to a copy of each short-header packet's payload.
 * for_each_stream_frame finds the STREAM frames in that payload, and its callers overwrite them in
 * place. PieceCopier builds on this: it withholds some single-byte frames, lets others through and
 * remembers them, and sends copies of those in the frames of a carrier stream.
 */
#include "withhold.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace quic_test_peer {

namespace {

// A read position in a buffer it does not own. A read that would pass the end fails instead, and a
// failed varint or skip leaves the position where it was.
struct Cursor {
  uint8_t* p;
  std::size_t left;

  std::optional<uint64_t> varint() {
    if (left == 0) return std::nullopt;
    // The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes. For 0x41 0x2c that
    // is 2 bytes, and the value is 1 << 8 | 0x2c = 300.
    const std::size_t n = std::size_t{1} << (p[0] >> 6);
    if (left < n) return std::nullopt;
    uint64_t v = p[0] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
    p += n;
    left -= n;
    return v;
  }
  bool skip(uint64_t n) {
    // Compared in 64 bits before the cast to size_t, so a huge length read from a frame cannot be
    // cut down to one that fits.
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
      // The first range is a single varint outside the count. The ranges that follow are pairs of
      // gap and length, hence twice the count, and type 0x03 adds three ECN counters.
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
      // The length byte itself, the connection id, and the 16-byte stateless reset token.
      return c.skip(1) && c.skip(n) && c.skip(16);
    }
    case 0x1a: case 0x1b: return c.skip(8);  // PATH_CHALLENGE, PATH_RESPONSE
    case 0x1c: case 0x1d: {                  // CONNECTION_CLOSE
      // 0x1c also names the frame type that caused the close; 0x1d has just the error code before
      // the reason.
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

// Calls `f` in packet order and stops quietly at the first frame it cannot parse, so frames before
// it have already been handled. The cursor is past a frame when `f` runs, which lets `f` overwrite
// that frame.
void for_each_stream_frame(uint8_t* frames, std::size_t len, const std::function<void(const StreamFrameAt&)>& f) {
  Cursor c{frames, len};
  while (c.left > 0) {
    uint8_t* start = c.p;
    auto type = c.varint();
    if (!type) break;
    if (*type < 0x08 || *type > 0x0f) {
      if (!skip_frame(c, *type)) break;
      continue;
    }
    auto id = c.varint();
    if (!id) break;
    uint64_t offset = 0;
    if (*type & 0x04) {
      auto o = c.varint();
      if (!o) break;
      offset = *o;
    }
    // Without the length bit the data runs to the end of the packet. In the type, 0x04 announces
    // an offset, 0x02 a length and 0x01 the FIN.
    uint64_t n = c.left;
    if (*type & 0x02) {
      auto l = c.varint();
      if (!l) break;
      n = *l;
    }
    const uint8_t* data = c.p;
    if (!c.skip(n)) break;
    f(StreamFrameAt{start, std::size_t(c.p - start), int64_t(*id), offset, {data, std::size_t(n)}, (*type & 0x01) != 0});
  }
}

// Zero bytes are PADDING frames, so the packet still parses and keeps its size. The leading PING
// makes the receiver acknowledge the packet, which padding alone would not.
void blank_frame(const StreamFrameAt& f) {
  std::memset(f.start, 0, f.size);
  f.start[0] = 0x01;
}

std::size_t blank_first_stream_bytes(uint8_t* frames, std::size_t len) {
  std::size_t blanked = 0;
  for_each_stream_frame(frames, len, [&](const StreamFrameAt& f) {
    // An empty frame at offset 0, such as a FIN alone, is left as it is and not counted.
    if (f.offset != 0 || f.data.empty()) return;
    blank_frame(f);
    ++blanked;
  });
  return blanked;
}

namespace {
// The encryption callback has no parameter for an object of ours, so the rewrite reaches it
// through this thread's pointer. It is borrowed: the FrameRewrite must outlive the scope that
// installed it.
thread_local const FrameRewrite* active_rewrite = nullptr;

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < 64) {
    out.push_back(uint8_t(v));
  } else if (v < 16384) {
    // The two-byte form has 0x40 as its prefix: 300 (0x12c) becomes 0x41 0x2c.
    out.push_back(uint8_t(0x40 | (v >> 8)));
    out.push_back(uint8_t(v));
  } else {
    out.push_back(uint8_t(0x80 | (v >> 24)));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
}
}  // namespace

// Scopes may nest: each puts back the rewrite it found, so they must end in the reverse order of
// their start.
ScopedFrameRewrite::ScopedFrameRewrite(const FrameRewrite* rewrite) : previous_(active_rewrite) {
  active_rewrite = rewrite;
}

ScopedFrameRewrite::~ScopedFrameRewrite() { active_rewrite = previous_; }

int encrypt_rewriting(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                      const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                      const uint8_t* aad, size_t aadlen) {
  // Long headers (Initial, Handshake) carry no stream data.
  if (!active_rewrite || !*active_rewrite || aadlen == 0 || (aad[0] & 0x80) != 0)
    return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
  thread_local std::vector<uint8_t> scratch;
  // The plaintext is const, so the rewrite works on a copy. It receives a pointer and a size, so
  // it cannot change the length, and the tag is computed over the changed bytes.
  scratch.assign(plaintext, plaintext + plaintextlen);
  (*active_rewrite)(scratch.data(), scratch.size());
  return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, scratch.data(), scratch.size(), nonce, noncelen, aad, aadlen);
}

void PieceCopier::rewrite(uint8_t* frames, std::size_t len) {
  for_each_stream_frame(frames, len, [&](const StreamFrameAt& f) {
    if (f.stream == carrier) {
      // Nothing to copy yet, so the carrier's own data is still kept off the wire.
      if (pieces.empty()) return blank_frame(f);
      const Piece& p = pieces[next_copy];
      // STREAM with offset and length: type, stream, offset, length 1, the byte.
      std::vector<uint8_t> copy{0x0e};
      // For stream 4 and offset 1 the copy is 0e 04 01 01 and the byte, 5 bytes in all. Larger ids
      // and offsets take longer varints.
      put_varint(copy, uint64_t(p.stream));
      put_varint(copy, p.offset);
      copy.push_back(1);
      copy.push_back(p.byte);
      // A carrier frame too small for the copy is blanked, and next_copy stays put, so the same
      // piece is tried in the next one.
      if (copy.size() > f.size) return blank_frame(f);
      std::memset(f.start, 0, f.size);
      std::memcpy(f.start, copy.data(), copy.size());
      // Goes round the pieces in turn: with three of them 0, 1, 2, then 0 again.
      next_copy = (next_copy + 1) % pieces.size();
      ++copies_sent;
      return;
    }
    if (std::find(piece_streams.begin(), piece_streams.end(), f.stream) == piece_streams.end()) return;
    // Written one byte per packet: a frame holds one byte, or none (a FIN alone).
    if (f.data.size() != 1 || f.offset % 2 == 0) {
      // Bytes at even offsets are withheld, as are frames with more than one byte. An empty frame
      // passes, so a FIN alone still goes out.
      if (!f.data.empty()) blank_frame(f);
      return;
    }
    // A byte at an odd offset goes out unchanged and is also remembered, so later carrier frames
    // repeat data that was already sent.
    pieces.push_back(Piece{f.stream, f.offset, f.data[0]});
  });
}

}  // namespace quic_test_peer
