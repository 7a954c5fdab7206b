/*
 * Builds the server and endpoint configurations, drawing a random token or reset key where the
 * caller supplies none.
 */
#include "velk-proto/config.hpp"

#include "velk-proto/crypto/hmac_key.hpp"

namespace velk_proto {

// Integer division makes the second argument 0 for totals below 32; a total of 6400 gives 200 and
// 3200.
std::shared_ptr<common::SourceBudget> incoming_buffer_budget(std::size_t total) {
  return std::make_shared<common::SourceBudget>(total, total / 32, total / 2);
}

ServerConfig::ServerConfig(std::shared_ptr<const crypto::CryptoServerConfig> crypto_,
                           std::shared_ptr<const crypto::HandshakeTokenKey> token_key_)
    : crypto(std::move(crypto_)), token_key(std::move(token_key_)) {}

ServerConfig ServerConfig::with_crypto(std::shared_ptr<const crypto::CryptoServerConfig> crypto) {
  return ServerConfig(std::move(crypto), crypto::HkdfTokenKey::random());
}

// The copy shares `token_key` with this configuration, so tokens sealed before the switch can
// still be opened.
ServerConfig ServerConfig::with_new_crypto(std::shared_ptr<const crypto::CryptoServerConfig> crypto_) const {
  ServerConfig next = *this;
  next.crypto = std::move(crypto_);
  return next;
}

EndpointConfig::EndpointConfig(std::shared_ptr<const crypto::HmacKey> reset_key_) : reset_key(std::move(reset_key_)) {}

EndpointConfig EndpointConfig::default_config() { return EndpointConfig(crypto::HmacSha256Key::random()); }

}  // namespace velk_proto
