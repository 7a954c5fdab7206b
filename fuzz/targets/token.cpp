// Address-validation tokens from a client's first Initial. The fuzzer either supplies the token
// as sent (almost never opens) or the plaintext a key would yield, through a key that seals
// nothing, so every field check of the decoder is reached.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/crypto/hmac_key.hpp"
#include "velk-proto/token.hpp"
#include "velk-proto/token_log.hpp"

using namespace velk_proto;

namespace {

// Seals by appending a zero tag and opens whatever ends in one.
struct PlainTokenKey final : crypto::HandshakeTokenKey {
  std::expected<void, crypto::CryptoError> seal(std::span<const uint8_t, 16>, std::vector<uint8_t>& data) const override {
    data.insert(data.end(), 16, 0);
    return {};
  }
  std::optional<std::span<uint8_t>> open(std::span<const uint8_t, 16>, std::span<uint8_t> data) const override {
    if (data.size() < 16) return std::nullopt;
    for (std::size_t i = data.size() - 16; i < data.size(); ++i)
      if (data[i] != 0) return std::nullopt;
    return data.first(data.size() - 16);
  }
};

struct FixedClock final : TimeSource {
  SystemTime t;
  SystemTime now() const override { return t; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const uint8_t ikm[32] = {7};
  static const auto sealed_key = std::make_shared<const crypto::HkdfTokenKey>(ikm);
  // One log for the whole run, as in a server: what earlier tokens left in it matters.
  static const auto log = std::make_shared<BloomTokenLog>(4096, 8);
  orv_fuzz::Input in(data, size);
  uint8_t mode = in.u8();
  auto clock = std::make_shared<FixedClock>();
  clock->t = SystemTime(std::chrono::seconds(int64_t(in.u64() >> 34)));
  static const auto plain_key = std::make_shared<const PlainTokenKey>();
  std::shared_ptr<const crypto::HandshakeTokenKey> key = sealed_key;
  if (!(mode & 1)) key = plain_key;
  ServerConfig config(nullptr, key);
  config.time_source = clock;
  config.validation_token.log = mode & 2 ? log : nullptr;
  auto cid_bytes = in.take(in.u8() % (MAX_CID_SIZE + 1));
  ConnectionId dcid(cid_bytes);
  auto ip = in.boolean() ? common::IpAddr::v4(192, 0, 2, 7) : *common::IpAddr::parse("2001:db8::7");
  common::SocketAddr remote(ip, in.u16());

  std::vector<uint8_t> token(in.rest().begin(), in.rest().end());
  if (!(mode & 1)) {
    // The plaintext, then the zero tag and a nonce.
    token.insert(token.end(), 16, 0);
    token.insert(token.end(), 16, 0x5a);
  }
  auto r = Token::decode(token, dcid, config, remote);
  if (r) {
    FUZZ_CHECK(r->orig_dst_cid == dcid || r->retry_src_cid == dcid);
  } else {
    (void)r.error().display();
  }
  return 0;
}
