/*
 * Seals and opens packets in place through a GnuTLS AEAD handle built from the object's own copy
 * of key and IV. Both directions mix prefix and sequence into the nonce, then fetch the handle,
 * which is set up again if it was given back. Failures while sealing or setting up are fatal,
 * whereas a payload that does not open is an ordinary error result. No sequence is remembered
 * here, so the caller must not seal twice under the same prefix and sequence.
 */
#include "tls13/aead_key.hpp"

#include <bit>
#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "common/fatal.hpp"

namespace tls13 {

AeadKey::AeadKey(Aead aead, std::span<const uint8_t> key, std::span<const uint8_t, 12> iv) : aead_(aead) {
  std::size_t want = aead == Aead::Aes128Gcm ? 16 : 32;
  if (key.size() != want) common::fatal("packet key of the wrong length");
  key_len_ = static_cast<uint8_t>(key.size());
  // These copies outlive the handle, since open_handle() builds a new one from them after a
  // release.
  std::memcpy(key_.data(), key.data(), key.size());
  std::memcpy(iv_.data(), iv.data(), 12);
  open_handle();
}

AeadKey::~AeadKey() {
  release_idle();
  gnutls_memset(key_.data(), 0, key_.size());
  gnutls_memset(iv_.data(), 0, iv_.size());
}

void AeadKey::release_idle() {
  if (hd_) gnutls_aead_cipher_deinit(hd_);
  // Null marks the handle as given back: handle() then opens a new one, and a repeated release or
  // the destructor skips the deinit.
  hd_ = nullptr;
}

void AeadKey::seal(uint32_t prefix, uint64_t sequence, std::span<uint8_t> buf, std::size_t header_len) const {
  if (buf.size() < header_len + kTagLen) common::fatal("packet buffer without room for the tag");
  uint8_t nonce[12];
  make_nonce(prefix, sequence, nonce);
  // A 27-byte buffer with a 5-byte header leaves 27 - 5 - 16 = 6 bytes of plaintext; the size
  // check above keeps this from wrapping.
  std::size_t plain_len = buf.size() - header_len - kTagLen;
  // One-shot and in place: the scatter-gather entry points walk the payload block by block
  // through an iterator, which costs more than the cipher itself on a full-size packet.
  uint8_t* payload = buf.data() + header_len;
  std::size_t out_len = plain_len + kTagLen;
  int rc = gnutls_aead_cipher_encrypt(handle(), nonce, sizeof nonce, buf.data(), header_len, kTagLen, payload,
                                      plain_len, payload, &out_len);
  if (rc < 0 || out_len != plain_len + kTagLen) common::fatal("packet encryption failed");
}

std::expected<std::size_t, OpenError> AeadKey::open(uint32_t prefix, uint64_t sequence,
                                                    std::span<const uint8_t> header,
                                                    std::span<uint8_t> payload) const {
  // Returning here also keeps the subtraction below from wrapping.
  if (payload.size() < kTagLen) return std::unexpected(OpenError{});
  uint8_t nonce[12];
  make_nonce(prefix, sequence, nonce);
  std::size_t ct_len = payload.size() - kTagLen;
  std::size_t out_len = ct_len;
  int rc = gnutls_aead_cipher_decrypt(handle(), nonce, sizeof nonce, header.data(), header.size(), kTagLen,
                                      payload.data(), payload.size(), payload.data(), &out_len);
  if (rc < 0 || out_len != ct_len) return std::unexpected(OpenError{});
  return ct_len;
}

api_aead_cipher_hd_st* AeadKey::open_handle() const {
  gnutls_cipher_algorithm_t alg = aead_ == Aead::Aes128Gcm   ? GNUTLS_CIPHER_AES_128_GCM
                                  : aead_ == Aead::Aes256Gcm ? GNUTLS_CIPHER_AES_256_GCM
                                                             : GNUTLS_CIPHER_CHACHA20_POLY1305;
  gnutls_datum_t k{const_cast<unsigned char*>(key_.data()), key_len_};
  if (gnutls_aead_cipher_init(&hd_, alg, &k) < 0) common::fatal("AEAD setup failed");
  return hd_;
}

void AeadKey::make_nonce(uint32_t prefix, uint64_t sequence, uint8_t out[12]) const {
  // Two word XORs in the IV's byte order (big-endian), not twelve byte loops.
  uint32_t head;
  uint64_t tail;
  std::memcpy(&head, iv_.data(), 4);
  std::memcpy(&tail, iv_.data() + 4, 8);
  if constexpr (std::endian::native == std::endian::little) {
    // With an IV of a0 to ab, prefix 7 turns byte 3 from a3 into a4, and sequence 3 turns byte 11
    // from ab into a8.
    head ^= __builtin_bswap32(prefix);
    tail ^= __builtin_bswap64(sequence);
  } else {
    head ^= prefix;
    tail ^= sequence;
  }
  std::memcpy(out, &head, 4);
  std::memcpy(out + 4, &tail, 8);
}

}  // namespace tls13
