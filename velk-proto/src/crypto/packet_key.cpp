// QUIC payload protection over one direction's AEAD key: the path id is the nonce's top 32 bits,
// the packet number (62 bits) its low 64.
#include "tls13/aead_key.hpp"
#include "velk-proto/crypto/key_schedule.hpp"

namespace velk_proto::crypto {
namespace {

class QuicPacketKey final : public PacketKey {
 public:
  QuicPacketKey(tls13::Aead aead, std::span<const uint8_t> key, std::span<const uint8_t, 12> iv) : key_(aead, key, iv) {}

  void release_idle() override { key_.release_idle(); }

  void encrypt(PathId path_id, uint64_t packet, std::span<uint8_t> buf, std::size_t header_len) const override {
    key_.seal(path_id.as_u32(), packet & kPnMask, buf, header_len);
  }

  std::expected<std::size_t, CryptoError> decrypt(PathId path_id, uint64_t packet, std::span<const uint8_t> header,
                                                 std::span<uint8_t> payload) const override {
    auto n = key_.open(path_id.as_u32(), packet & kPnMask, header, payload);
    if (!n) return std::unexpected(CryptoError{});
    return *n;
  }

  std::size_t tag_len() const override { return tls13::AeadKey::kTagLen; }
  uint64_t confidentiality_limit() const override { return key_.confidentiality_limit(); }
  uint64_t integrity_limit() const override { return key_.integrity_limit(); }

 private:
  static constexpr uint64_t kPnMask = (uint64_t{1} << 62) - 1;
  tls13::AeadKey key_;
};

}  // namespace

std::unique_ptr<PacketKey> make_packet_key(tls13::Aead aead, std::span<const uint8_t> key,
                                           std::span<const uint8_t, 12> iv) {
  return std::make_unique<QuicPacketKey>(aead, key, iv);
}

}  // namespace velk_proto::crypto
