#pragma once
// A peer that never delivers the first bytes of its streams: in every 1-RTT packet it sends, a
// STREAM frame at offset 0 is turned into a PING and PADDING before the packet is sealed. ngtcp2
// counts those bytes as sent, and as delivered once the packet is acknowledged, so it never sends
// them again; the server sees every stream begin with a gap that never fills.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace quic_test_peer {

// Blanks the STREAM frames at offset 0 in a 1-RTT packet's frames, in place; stops at a frame type
// it does not know, leaving the rest as it is. Returns how many frames it blanked.
std::size_t blank_first_stream_bytes(uint8_t* frames, std::size_t len);

// ngtcp2's encrypt callback with the blanking in front of it, for 1-RTT packets only.
int encrypt_withholding_first_bytes(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                                    const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                                    const uint8_t* aad, size_t aadlen);

}  // namespace quic_test_peer
