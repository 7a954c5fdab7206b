#pragma once
// What the QUIC endpoint targets share: an endpoint configuration with nothing drawn from the
// system's random source (fixed reset and token keys, a seeded generator, local CIDs from a
// counter), so that every run of an input takes the same path and a finding replays from its
// saved input alone.
#include <array>
#include <cstdint>
#include <memory>

#include "common/hash.hpp"
#include "velk-proto/cid_generator.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/crypto/hmac_key.hpp"

namespace orv_fuzz {

// Local CIDs of the endpoint's default shape (8 bytes, the last five a keyed hash of the first
// three), the first three bytes counting up from 1 instead of drawn at random.
class CountingCidGenerator final : public velk_proto::ConnectionIdGenerator {
 public:
  static constexpr uint64_t kKey = 0x0f0e0d0c0b0a0908;

  velk_proto::ConnectionId generate_cid() override {
    uint8_t b[kLen] = {uint8_t(next_), uint8_t(next_ >> 8), uint8_t(next_ >> 16)};
    ++next_;
    const uint64_t h = common::siphash13(common::SipKey{kKey, 0}, b, 3);
    for (int i = 0; i < 5; ++i) b[3 + i] = uint8_t(h >> (8 * i));
    return velk_proto::ConnectionId(std::span<const uint8_t>(b, kLen));
  }
  bool validate(const velk_proto::ConnectionId& cid) const override { return check_.validate(cid); }
  std::size_t cid_len() const override { return kLen; }
  std::optional<common::Duration> cid_lifetime() const override { return std::nullopt; }

 private:
  static constexpr std::size_t kLen = velk_proto::HashedConnectionIdGenerator::kCidLen;
  velk_proto::HashedConnectionIdGenerator check_{kKey};
  uint32_t next_ = 1;
};

// Token times from a clock the input sets.
struct FixedTime final : velk_proto::TimeSource {
  velk_proto::SystemTime t{};
  velk_proto::SystemTime now() const override { return t; }
};

// A fresh endpoint configuration for one input: fixed reset key, seeded generator, counting CIDs.
inline std::shared_ptr<velk_proto::EndpointConfig> fixed_endpoint_config() {
  static const auto reset_key = [] {
    std::array<uint8_t, 64> k;
    k.fill(0x5a);
    return std::make_shared<const velk_proto::crypto::HmacSha256Key>(k);
  }();
  auto config = std::make_shared<velk_proto::EndpointConfig>(reset_key);
  config->rng_seed = std::array<uint8_t, 32>{7};
  config->connection_id_generator_factory = [] { return std::make_unique<CountingCidGenerator>(); };
  return config;
}

// The token key every input's server seals and opens with.
inline std::shared_ptr<const velk_proto::crypto::HkdfTokenKey> fixed_token_key() {
  static const uint8_t ikm[32] = {7};
  static const auto key = std::make_shared<const velk_proto::crypto::HkdfTokenKey>(ikm);
  return key;
}

}  // namespace orv_fuzz
