// Payload protection with GnuTLS AEAD handles, one per key and direction, given back while the
// connection is idle.
#include <bit>
#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "common/fatal.hpp"
#include "velk-proto/crypto/key_schedule.hpp"

namespace velk_proto::crypto {
namespace {

constexpr std::size_t kAeadTagLen = 16;

class GnutlsPacketKey final : public PacketKey {
 public:
  GnutlsPacketKey(Aead aead, std::span<const uint8_t> key, std::span<const uint8_t, 12> iv) : aead_(aead) {
    std::size_t want = aead == Aead::Aes128Gcm ? 16 : 32;
    if (key.size() != want) common::fatal("packet key of the wrong length");
    key_len_ = static_cast<uint8_t>(key.size());
    std::memcpy(key_.data(), key.data(), key.size());
    std::memcpy(iv_.data(), iv.data(), 12);
    open();
  }
  ~GnutlsPacketKey() override {
    release_idle();
    gnutls_memset(key_.data(), 0, key_.size());
    gnutls_memset(iv_.data(), 0, iv_.size());
  }
  GnutlsPacketKey(const GnutlsPacketKey&) = delete;
  GnutlsPacketKey& operator=(const GnutlsPacketKey&) = delete;

  // The GnuTLS handle holds the expanded key schedule and hash tables (about 730 bytes): an idle
  // connection keeps only the key it is made from.
  void release_idle() override {
    if (hd_) gnutls_aead_cipher_deinit(hd_);
    hd_ = nullptr;
  }

  void encrypt(PathId path_id, uint64_t packet, std::span<uint8_t> buf, std::size_t header_len) const override {
    if (buf.size() < header_len + kAeadTagLen) common::fatal("packet buffer without room for the tag");
    uint8_t nonce[12];
    make_nonce(path_id, packet, nonce);
    std::size_t plain_len = buf.size() - header_len - kAeadTagLen;
    // One-shot and in place: the scatter-gather entry points walk the payload block by block
    // through an iterator, which costs more than the cipher itself on a full-size packet.
    uint8_t* payload = buf.data() + header_len;
    std::size_t out_len = plain_len + kAeadTagLen;
    int rc = gnutls_aead_cipher_encrypt(handle(), nonce, sizeof nonce, buf.data(), header_len, kAeadTagLen, payload,
                                        plain_len, payload, &out_len);
    if (rc < 0 || out_len != plain_len + kAeadTagLen) common::fatal("packet encryption failed");
  }

  std::expected<std::size_t, CryptoError> decrypt(PathId path_id, uint64_t packet, std::span<const uint8_t> header,
                                                 std::span<uint8_t> payload) const override {
    if (payload.size() < kAeadTagLen) return std::unexpected(CryptoError{});
    uint8_t nonce[12];
    make_nonce(path_id, packet, nonce);
    std::size_t ct_len = payload.size() - kAeadTagLen;
    std::size_t out_len = ct_len;
    int rc = gnutls_aead_cipher_decrypt(handle(), nonce, sizeof nonce, header.data(), header.size(), kAeadTagLen,
                                        payload.data(), payload.size(), payload.data(), &out_len);
    if (rc < 0 || out_len != ct_len) return std::unexpected(CryptoError{});
    return ct_len;
  }

  std::size_t tag_len() const override { return kAeadTagLen; }
  uint64_t confidentiality_limit() const override {
    // RFC 9001 6.6; ChaCha20-Poly1305's confidentiality limit is larger than any connection reaches.
    return aead_ == Aead::ChaCha20Poly1305 ? UINT64_MAX : (uint64_t{1} << 23);
  }
  uint64_t integrity_limit() const override {
    return aead_ == Aead::ChaCha20Poly1305 ? (uint64_t{1} << 36) : (uint64_t{1} << 52);
  }

 private:
  gnutls_aead_cipher_hd_t handle() const {
    if (hd_) [[likely]]
      return hd_;
    return open();
  }
  [[gnu::noinline, gnu::cold]] gnutls_aead_cipher_hd_t open() const {
    gnutls_cipher_algorithm_t alg = aead_ == Aead::Aes128Gcm   ? GNUTLS_CIPHER_AES_128_GCM
                                    : aead_ == Aead::Aes256Gcm ? GNUTLS_CIPHER_AES_256_GCM
                                                               : GNUTLS_CIPHER_CHACHA20_POLY1305;
    gnutls_datum_t k{const_cast<unsigned char*>(key_.data()), key_len_};
    if (gnutls_aead_cipher_init(&hd_, alg, &k) < 0) common::fatal("AEAD setup failed");
    return hd_;
  }

  // IV xor (path id (32) | 0b00 | packet number (62)), big-endian, right-aligned in 12 bytes.
  void make_nonce(PathId path_id, uint64_t packet, uint8_t out[12]) const {
    // Two word XORs in the IV's byte order (big-endian), not twelve byte loops.
    uint32_t head;
    uint64_t tail;
    std::memcpy(&head, iv_.data(), 4);
    std::memcpy(&tail, iv_.data() + 4, 8);
    const uint64_t pn = packet & ((uint64_t{1} << 62) - 1);
    if constexpr (std::endian::native == std::endian::little) {
      head ^= __builtin_bswap32(path_id.as_u32());
      tail ^= __builtin_bswap64(pn);
    } else {
      head ^= path_id.as_u32();
      tail ^= pn;
    }
    std::memcpy(out, &head, 4);
    std::memcpy(out + 4, &tail, 8);
  }

  // Set up on first use after a release; one connection uses a key at a time.
  mutable gnutls_aead_cipher_hd_t hd_ = nullptr;
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 12> iv_{};
  uint8_t key_len_ = 0;
  Aead aead_;
};

}  // namespace

std::unique_ptr<PacketKey> make_packet_key(Aead aead, std::span<const uint8_t> key, std::span<const uint8_t, 12> iv) {
  return std::make_unique<GnutlsPacketKey>(aead, key, iv);
}

}  // namespace velk_proto::crypto
