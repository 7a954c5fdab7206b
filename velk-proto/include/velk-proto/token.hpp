#pragma once
// Address-validation tokens (Retry and NEW_TOKEN) and stateless-reset tokens.
//
// A sealed token on the wire is: the plaintext encrypted in place, the 16-byte tag, then the
// token's 16-byte nonce (least significant byte first), which selects the AEAD key.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/socket_addr.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"
#include "velk-proto/connection_id.hpp"
#include "velk-proto/crypto/keys.hpp"
#include "velk-proto/reset_token.hpp"

namespace velk_proto {

struct ServerConfig;

// Wall-clock time of token issue and expiry.
using SystemTime = std::chrono::system_clock::time_point;

enum class TokenType : uint8_t { Retry = 0, Validation = 1 };

// Bound to the Retry it came in: the client it was sent to, the CID that client first addressed,
// the CID the Retry chose (where the client's next Initial goes), and its number in the
// `RetryTokenLog`, which lets it start one handshake.
struct RetryTokenPayload {
  common::SocketAddr address;
  ConnectionId orig_dst_cid;
  ConnectionId retry_src_cid;
  uint64_t number = 0;
  SystemTime issued;
};
struct ValidationTokenPayload {
  common::IpAddr ip;
  SystemTime issued;
};
using TokenPayload = std::variant<RetryTokenPayload, ValidationTokenPayload>;

// The Retry token did not match the client or has expired: the attempt is refused with INVALID_TOKEN.
struct InvalidRetryToken {
  std::string_view display() const { return "invalid retry token"; }
  bool operator==(const InvalidRetryToken&) const = default;
};

// What the token of a first Initial proved.
struct IncomingToken {
  std::optional<ConnectionId> retry_src_cid;  // only after a valid Retry token
  ConnectionId orig_dst_cid;                   // the CID the client first addressed
  bool validated = false;                      // the client's address is proven
  // A Retry token's number in the `RetryTokenLog`, taken (`Token::redeem`) once the Initial
  // carrying it is authenticated.
  std::optional<uint64_t> retry_number;
  bool operator==(const IncomingToken&) const = default;
};

struct Token {
  TokenPayload payload;
  std::array<uint8_t, 16> nonce{};  // the 128-bit nonce, least significant byte first

  // A Validation token for `ip` with a nonce from the system's random source.
  static Token validation(const common::IpAddr& ip, SystemTime issued);
  // A Retry token for the client at `address` that first addressed `orig_dst_cid`, sent a Retry
  // that chose `retry_src_cid`, likewise.
  static Token retry(const common::SocketAddr& address, const ConnectionId& orig_dst_cid,
                     const ConnectionId& retry_src_cid, uint64_t number, SystemTime issued);

  // Seals the token; 46 bytes for an IPv4 Validation token, 58 for IPv6.
  std::vector<uint8_t> encode(const crypto::HandshakeTokenKey& key) const;
  // The same, appended to `out` (a packet being built).
  void encode_to(const crypto::HandshakeTokenKey& key, std::vector<uint8_t>& out) const;

  // Checks the token of a first Initial (`token` may be empty). Only a Retry token that does not
  // match the client is an error; every other defect makes the token ignored, and so does a Retry
  // token on an Initial to another CID than its Retry chose, or one used before. A Retry token is
  // not used up here (see `redeem`); a Validation token is.
  static std::expected<IncomingToken, InvalidRetryToken> decode(std::span<const uint8_t> token,
                                                                const ConnectionId& initial_dst_cid,
                                                                const ServerConfig& config,
                                                                const common::SocketAddr& remote);
  // Uses up the Retry token `decode` found, once the Initial carrying it is authenticated: false
  // when it was used in between. True for any other token.
  static bool redeem(const IncomingToken& token, const ServerConfig& config);

  // The 8-byte big-endian seconds field; none when fewer than 8 bytes remain.
  static std::optional<SystemTime> read_issued(wire::Reader& r);
  // The log's fingerprint: the low 64 bits of the nonce.
  uint64_t fingerprint() const;
};

}  // namespace velk_proto
