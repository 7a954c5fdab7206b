// Header protection with nettle: the AES block of the sample, or ChaCha20 with the sample as
// counter and nonce. The expanded key lives in a box that a connection gone quiet gives back.
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>

#include <gnutls/gnutls.h>
#include <nettle/aes.h>
#include <nettle/chacha.h>

#include "common/fatal.hpp"
#include "velk-proto/crypto/key_schedule.hpp"

namespace velk_proto::crypto {
namespace {

constexpr std::size_t kSampleLen = 16;

class NettleHeaderKey final : public HeaderKey {
 public:
  NettleHeaderKey(tls13::Aead aead, std::span<const uint8_t> key) : aead_(aead) {
    if (key.size() != (aead == tls13::Aead::Aes128Gcm ? 16u : 32u)) common::fatal("header key of the wrong length");
    std::memcpy(key_.data(), key.data(), key.size());
    expand();
  }
  ~NettleHeaderKey() override {
    release_idle();
    gnutls_memset(key_.data(), 0, key_.size());
  }
  NettleHeaderKey(const NettleHeaderKey&) = delete;
  NettleHeaderKey& operator=(const NettleHeaderKey&) = delete;

  // The expanded schedule (up to 240 bytes) is made again from the key on the next use.
  void release_idle() override {
    if (ctx_) gnutls_memset(ctx_.get(), 0, sizeof(Schedule));
    ctx_.reset();
  }

  void decrypt(std::size_t pn_offset, std::span<uint8_t> packet) const override {
    uint8_t mask[5];
    make_mask(pn_offset, packet, mask);
    uint8_t& first = packet[0];
    first ^= mask[0] & ((first & 0x80) ? 0x0f : 0x1f);
    mask_number(packet.data() + pn_offset, mask, (first & 0x03) + 1);
  }

  void encrypt(std::size_t pn_offset, std::span<uint8_t> packet) const override {
    uint8_t mask[5];
    make_mask(pn_offset, packet, mask);
    uint8_t& first = packet[0];
    const std::size_t pn_len = (first & 0x03) + 1;
    first ^= mask[0] & ((first & 0x80) ? 0x0f : 0x1f);
    mask_number(packet.data() + pn_offset, mask, pn_len);
  }

  std::size_t sample_size() const override { return kSampleLen; }

 private:
  // Which member is set follows from `aead_`.
  union Schedule {
    aes128_ctx aes128;
    aes256_ctx aes256;
    chacha_ctx chacha;
  };

  // The number's bytes masked as one word, not byte by byte. The four bytes after its offset always
  // exist (make_mask checked that the sample lies beyond them); only the first `pn_len` change.
  static void mask_number(uint8_t* pn, const uint8_t mask[5], std::size_t pn_len) {
    uint32_t m, w;
    std::memcpy(&m, mask + 1, 4);
    std::memcpy(&w, pn, 4);
    const uint32_t keep = std::endian::native == std::endian::little
                              ? uint32_t((uint64_t{1} << (8 * pn_len)) - 1)
                              : uint32_t(~uint64_t{0} << (8 * (4 - pn_len)));
    w ^= m & keep;
    std::memcpy(pn, &w, 4);
  }

  [[gnu::noinline, gnu::cold]] const Schedule& expand() const {
    ctx_ = std::make_unique<Schedule>();
    switch (aead_) {
      case tls13::Aead::Aes128Gcm: aes128_set_encrypt_key(&ctx_->aes128, key_.data()); break;
      case tls13::Aead::Aes256Gcm: aes256_set_encrypt_key(&ctx_->aes256, key_.data()); break;
      case tls13::Aead::ChaCha20Poly1305: chacha_set_key(&ctx_->chacha, key_.data()); break;
    }
    return *ctx_;
  }

  void make_mask(std::size_t pn_offset, std::span<const uint8_t> packet, uint8_t mask[5]) const {
    if (packet.size() < pn_offset + 4 + kSampleLen) common::fatal("packet too short for the header protection sample");
    const uint8_t* sample = packet.data() + pn_offset + 4;
    const Schedule* ctx = ctx_.get();
    if (!ctx) [[unlikely]]
      ctx = &expand();
    uint8_t block[16];
    // Tested in this order, the usual suite first: as cheap as the choice can be per packet.
    if (aead_ == tls13::Aead::Aes128Gcm) [[likely]] {
      aes128_encrypt(&ctx->aes128, 16, block, sample);
      std::memcpy(mask, block, 5);
    } else if (aead_ == tls13::Aead::Aes256Gcm) {
      aes256_encrypt(&ctx->aes256, 16, block, sample);
      std::memcpy(mask, block, 5);
    } else {
      // The first 4 sample bytes are the block counter (little-endian), the other 12 the nonce.
      chacha_ctx c = ctx->chacha;
      // Setting the nonce clears the counter, so the counter comes second.
      chacha_set_nonce96(&c, sample + 4);
      chacha_set_counter32(&c, sample);
      static constexpr uint8_t zeros[5] = {};
      chacha_crypt32(&c, 5, mask, zeros);
    }
  }

  std::array<uint8_t, 32> key_{};
  tls13::Aead aead_;
  // Boxed so that an idle connection can give it back; one connection uses a key at a time.
  mutable std::unique_ptr<Schedule> ctx_;
};

}  // namespace

std::unique_ptr<HeaderKey> make_header_key(tls13::Aead aead, std::span<const uint8_t> hp_key) {
  return std::make_unique<NettleHeaderKey>(aead, hp_key);
}

}  // namespace velk_proto::crypto
