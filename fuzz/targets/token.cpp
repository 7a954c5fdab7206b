// Address-validation tokens from clients' first Initials. The fuzzer either supplies each token as
// sent (almost never opens) or the plaintext a key would yield, through a key that seals nothing,
// so every field check of the decoder is reached. One input is a few tokens against one server
// configuration with its own token log and clock, as in a server: what earlier tokens of the
// input left in the log matters, nothing is left over from other inputs.
//
// Input: mode (bit 0 the real key, bit 1 a token log), clock seconds << 34 (8 bytes), then up to
// eight records of [CID length][CID][address family][port (2)][token length (2)][token][seconds
// the clock then advances].
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_quic.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/crypto/hmac_key.hpp"
#include "velk-proto/token.hpp"
#include "velk-proto/token_log.hpp"

using namespace velk_proto;

namespace {

// Seals by appending a zero tag and opens whatever ends in one.
struct PlainTokenKey final : crypto::HandshakeTokenKey {
  std::expected<void, crypto::CryptoError> seal(std::span<const uint8_t, 16>, std::span<uint8_t>,
                                                std::span<uint8_t, 16> tag) const override {
    std::fill(tag.begin(), tag.end(), 0);
    return {};
  }
  std::optional<std::span<uint8_t>> open(std::span<const uint8_t, 16>, std::span<uint8_t> data) const override {
    if (data.size() < 16) return std::nullopt;
    for (std::size_t i = data.size() - 16; i < data.size(); ++i)
      if (data[i] != 0) return std::nullopt;
    return data.first(data.size() - 16);
  }
};

constexpr int kMaxTokens = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const auto plain_key = std::make_shared<const PlainTokenKey>();
  orv_fuzz::Input in(data, size);
  const uint8_t mode = in.u8();
  auto clock = std::make_shared<orv_fuzz::FixedTime>();
  clock->t = SystemTime(std::chrono::seconds(int64_t(in.u64() >> 34)));
  std::shared_ptr<const crypto::HandshakeTokenKey> key = orv_fuzz::fixed_token_key();
  if (!(mode & 1)) key = plain_key;
  ServerConfig config(nullptr, key);
  config.time_source = clock;
  config.validation_token.log = mode & 2 ? std::make_shared<BloomTokenLog>(4096, 8) : nullptr;
  // Retry tokens numbered 0 to 3 were issued.
  for (int i = 0; i < 4; ++i) config.retry_token_log->issue();

  for (int i = 0; i < kMaxTokens && !in.empty(); ++i) {
    auto cid_bytes = in.take(in.u8() % (MAX_CID_SIZE + 1));
    ConnectionId dcid(cid_bytes);
    auto ip = in.boolean() ? common::IpAddr::v4(192, 0, 2, 7) : *common::IpAddr::parse("2001:db8::7");
    common::SocketAddr remote(ip, in.u16());
    auto sent = in.take(in.u16() % 512);
    std::vector<uint8_t> token(sent.begin(), sent.end());
    if (!(mode & 1)) {
      // The plaintext, then the zero tag and a nonce.
      token.insert(token.end(), 16, 0);
      token.insert(token.end(), 16, 0x5a);
    }
    auto r = Token::decode(token, dcid, config, remote);
    if (r) {
      FUZZ_CHECK(r->orig_dst_cid == dcid || r->retry_src_cid == dcid);
      // A redeemed Retry token is not redeemed again.
      if (Token::redeem(*r, config)) FUZZ_CHECK(!r->retry_number || !Token::redeem(*r, config));
    } else {
      (void)r.error().display();
    }
    clock->t += std::chrono::seconds(in.u8());
  }
  return 0;
}
