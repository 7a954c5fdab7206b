#pragma once
// Rewriting the STREAM frames of the 1-RTT packets the test peer sends, in place, before they are
// sealed. ngtcp2 counts the bytes of a rewritten frame as sent, and as delivered once the packet
// is acknowledged, so it never sends them again: what the server receives is what the rewrite
// left.
// - Withholding the first bytes of every stream: a STREAM frame at offset 0 is turned into a PING
//   and PADDING, so the server sees every stream begin with a gap that never fills.
// - Pieces and copies of them (PieceCopier): one-byte pieces apart on some streams, and copies of
//   those same pieces sent again and again, as a lossy path with spurious retransmissions would.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quic_test_peer {

// A STREAM frame among a packet's frames.
struct StreamFrameAt {
  uint8_t* start = nullptr;  // the frame's first byte (its type)
  std::size_t size = 0;      // the whole frame
  int64_t stream = 0;
  uint64_t offset = 0;
  std::span<const uint8_t> data;
  bool fin = false;
};

// Calls f for each STREAM frame of a 1-RTT packet's frames, in order; stops at a frame type it
// does not know, leaving the rest as it is.
void for_each_stream_frame(uint8_t* frames, std::size_t len, const std::function<void(const StreamFrameAt&)>& f);
// Turns a frame into a PING and PADDING: the packet stays one the server acknowledges.
void blank_frame(const StreamFrameAt& f);

// Blanks the STREAM frames at offset 0 in a 1-RTT packet's frames, in place. Returns how many
// frames it blanked.
std::size_t blank_first_stream_bytes(uint8_t* frames, std::size_t len);

// What a client does to the frames of its 1-RTT packets.
using FrameRewrite = std::function<void(uint8_t* frames, std::size_t len)>;

// Makes `rewrite` the one encrypt_rewriting applies on this thread while it lives: a client sets
// its own around each packet it writes.
class ScopedFrameRewrite {
 public:
  explicit ScopedFrameRewrite(const FrameRewrite* rewrite);
  ~ScopedFrameRewrite();
  ScopedFrameRewrite(const ScopedFrameRewrite&) = delete;
  ScopedFrameRewrite& operator=(const ScopedFrameRewrite&) = delete;

 private:
  const FrameRewrite* previous_;
};

// ngtcp2's encrypt callback with the thread's rewrite (if any) in front of it, for 1-RTT packets
// only.
int encrypt_rewriting(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                      const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                      const uint8_t* aad, size_t aadlen);

// One-byte pieces apart, then copies of them. On `piece_streams` every frame at an even offset is
// blanked, so that the server holds the bytes at odd offsets as pieces with a gap before each
// (written one byte per packet: 1, 3, 5, ...). Each frame on `carrier`, a stream the server never
// sees, goes out instead as a copy of the next piece already sent (round after round over them),
// with PADDING for the rest of its room: carrier writes must be larger than a piece's frame (8
// bytes each is ample).
struct PieceCopier {
  std::vector<int64_t> piece_streams;
  int64_t carrier = -1;
  struct Piece {
    int64_t stream;
    uint64_t offset;
    uint8_t byte;
  };
  std::vector<Piece> pieces;  // the pieces sent, in order
  std::size_t next_copy = 0;
  uint64_t copies_sent = 0;

  void rewrite(uint8_t* frames, std::size_t len);
};

}  // namespace quic_test_peer
