/*
 * Seals and opens the address tokens a server hands out: a Retry token tied to one address and one
 * handshake attempt, and a validation token tied to an IP. A token is laid out as ciphertext,
 * 16-byte tag, then the nonce in the clear, and encode_to and decode must agree on the field order
 * inside. decode treats an unusable token as if none had been sent, and returns an error only for
 * a Retry token with the wrong address or age. It merely looks up a Retry number, so redeem must
 * follow to spend it, whereas a validation token is spent within decode.
 */
#include "velk-proto/token.hpp"

#include <limits>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "common/fatal.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/crypto/key_schedule.hpp"

namespace velk_proto {
namespace {

constexpr std::size_t kNonceLen = 16;
constexpr std::size_t kTagLen = 16;
// The longest plaintext: a Retry token for an IPv6 address with two 20-byte CIDs.
constexpr std::size_t kMaxPlainLen = 1 + 1 + 16 + 2 + 2 * (1 + 20) + 8 + 8;

// Times before the epoch become 0 and fractions are dropped, so a decoded issue time can lie up to
// a second before the encoded one.
uint64_t seconds_since_epoch(SystemTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : uint64_t(s);
}

template <typename W>
void write_token_ip(W& w, const common::IpAddr& ip) {
  if (ip.is_v4()) {
    w.u8(0);
    auto o = ip.v4_octets();
    w.append(o);
  } else {
    w.u8(1);
    w.append(ip.bytes);
  }
}

// The family byte fixes how many octets follow, so a value other than 0 or 1 ends decoding: the
// rest could not be located.
std::optional<common::IpAddr> read_ip(wire::Reader& r) {
  auto family = r.u8();
  if (!family) return std::nullopt;
  if (*family == 0) {
    auto o = r.array<4>();
    if (!o) return std::nullopt;
    return common::IpAddr::v4(*o);
  }
  if (*family == 1) {
    auto o = r.array<16>();
    if (!o) return std::nullopt;
    return common::IpAddr::v6(*o);
  }
  return std::nullopt;
}

std::optional<ConnectionId> read_cid(wire::Reader& r) {
  auto len = r.u8();
  // Both length limits are tested first because the result of bytes() is dereferenced unchecked on
  // the next line.
  if (!len || *len > MAX_CID_SIZE || *len > r.remaining()) return std::nullopt;
  return ConnectionId(*r.bytes(*len));
}

// `now` later than `issued + lifetime`, without overflowing the clock's range.
bool expired(SystemTime now, SystemTime issued, common::Duration lifetime) {
  // A token dated ahead of this clock counts as fresh. Age equal to the lifetime still passes:
  // with 15 s, an age of 15 s is accepted and 16 s is not.
  if (now <= issued) return false;
  return now - issued > lifetime;
}

}  // namespace

// The nonce both seals the token and identifies it in the token log, so a repeated one would make
// a new token look reused. That is why a failing generator is fatal.
Token Token::validation(const common::IpAddr& ip, SystemTime issued) {
  Token t{ValidationTokenPayload{ip, issued}, {}};
  if (gnutls_rnd(GNUTLS_RND_NONCE, t.nonce.data(), t.nonce.size()) < 0) common::fatal("the system random generator failed");
  return t;
}

// decode looks the number up in the retry log, so it has to be one that RetryTokenLog::issue gave
// out.
Token Token::retry(const common::SocketAddr& address, const ConnectionId& orig_dst_cid,
                   const ConnectionId& retry_src_cid, uint64_t number, SystemTime issued) {
  Token t{RetryTokenPayload{address, orig_dst_cid, retry_src_cid, number, issued}, {}};
  if (gnutls_rnd(GNUTLS_RND_NONCE, t.nonce.data(), t.nonce.size()) < 0) common::fatal("the system random generator failed");
  return t;
}

// Reads the first eight nonce bytes as little-endian: 01 02 followed by zeros gives 0x0201. The
// token log's fingerprint_of computes the same value, and the two must stay alike to be
// comparable.
uint64_t Token::fingerprint() const {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | nonce[i];
  return v;
}

std::vector<uint8_t> Token::encode(const crypto::HandshakeTokenKey& key) const {
  std::vector<uint8_t> buf;
  buf.reserve(kMaxPlainLen + kTagLen + kNonceLen);
  encode_to(key, buf);
  return buf;
}

// Appends to buf and leaves what it already holds untouched. A validation token for IPv4 has 1 + 1
// + 4 + 8 = 14 plaintext bytes and takes 46 in all with tag and nonce.
void Token::encode_to(const crypto::HandshakeTokenKey& key, std::vector<uint8_t>& buf) const {
  const std::size_t start = buf.size();
  wire::BufWriter w{buf};
  if (const auto* retry = std::get_if<RetryTokenPayload>(&payload)) {
    w.u8(uint8_t(TokenType::Retry));
    write_token_ip(w, retry->address.ip);
    w.u16(retry->address.port);
    for (const ConnectionId* cid : {&retry->orig_dst_cid, &retry->retry_src_cid}) {
      w.u8(uint8_t(cid->size()));
      w.append(cid->span());
    }
    w.u64(retry->number);
    w.u64(seconds_since_epoch(retry->issued));
  } else {
    const auto& v = std::get<ValidationTokenPayload>(payload);
    w.u8(uint8_t(TokenType::Validation));
    write_token_ip(w, v.ip);
    w.u64(seconds_since_epoch(v.issued));
  }
  const std::size_t plain_len = buf.size() - start;
  buf.resize(buf.size() + kTagLen);
  // The span is taken after the resize, which may move the buffer. Appending the nonce may move it
  // again, so that waits until sealing is done.
  const std::span<uint8_t> sealed = std::span(buf).subspan(start);
  if (!key.seal(nonce, sealed.first(plain_len), sealed.subspan(plain_len).first<kTagLen>()))
    common::fatal("sealing a token failed");
  buf.insert(buf.end(), nonce.begin(), nonce.end());
}

std::optional<SystemTime> Token::read_issued(wire::Reader& r) {
  auto secs = r.u64();
  if (!secs) return std::nullopt;
  // Our own tokens never reach the clock's limit; clamp rather than overflow all the same.
  constexpr uint64_t kMaxSecs = uint64_t(std::numeric_limits<int64_t>::max() / 1000000000);
  uint64_t s = std::min(*secs, kMaxSecs);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(int64_t(s))));
}

std::expected<IncomingToken, InvalidRetryToken> Token::decode(std::span<const uint8_t> token,
                                                              const ConnectionId& initial_dst_cid,
                                                              const ServerConfig& config,
                                                              const common::SocketAddr& remote) {
  const IncomingToken ignored{std::nullopt, initial_dst_cid, false};
  // The size test also keeps the subtractions of kNonceLen below from wrapping around.
  if (token.size() < kNonceLen || !config.token_key) return ignored;
  std::array<uint8_t, kNonceLen> nonce;
  std::memcpy(nonce.data(), token.data() + token.size() - kNonceLen, kNonceLen);
  // Opened in a copy: the packet's bytes stay as received.
  std::array<uint8_t, 128> local;
  std::vector<uint8_t> heap;
  std::size_t sealed_len = token.size() - kNonceLen;
  std::span<uint8_t> sealed;
  // The longest plaintext is 78 bytes, 94 with its tag, so tokens made by encode_to fit the local
  // array; longer input goes to the heap.
  if (sealed_len <= local.size()) {
    sealed = std::span(local).first(sealed_len);
  } else {
    heap.assign(token.begin(), token.end() - kNonceLen);
    sealed = heap;
  }
  if (sealed_len <= local.size()) std::memcpy(local.data(), token.data(), sealed_len);
  auto plain = config.token_key->open(nonce, sealed);
  if (!plain || plain->empty()) return ignored;

  wire::Reader r(*plain);
  uint8_t type = *r.u8();
  SystemTime now = config.time_source->now();
  if (type == uint8_t(TokenType::Retry)) {
    auto ip = read_ip(r);
    auto port = r.u16();
    if (!ip || !port) return ignored;
    auto odcid = read_cid(r);
    if (!odcid) return ignored;
    auto retry_src_cid = read_cid(r);
    if (!retry_src_cid) return ignored;
    auto number = r.u64();
    auto issued = read_issued(r);
    if (!number || !issued || r.has_remaining()) return ignored;
    // By now the token has opened under our key and parsed to its last byte, so a mismatch is
    // reported as an error rather than ignored.
    if (*ip != remote.ip || *port != remote.port) return std::unexpected(InvalidRetryToken{});
    if (expired(now, *issued, config.retry_token_lifetime)) return std::unexpected(InvalidRetryToken{});
    // A token copied onto Initials to other CIDs, or used again, would start a handshake each time
    // from one Retry: it proves the address once, for the attempt the Retry answered.
    if (*retry_src_cid != initial_dst_cid) return ignored;
    // This only asks; the number is marked later by redeem. Two packets carrying one token can
    // both get this far, and take lets one through.
    if (!config.retry_token_log || !config.retry_token_log->unused(*number)) return ignored;
    return IncomingToken{initial_dst_cid, *odcid, true, *number};
  }
  if (type == uint8_t(TokenType::Validation)) {
    auto ip = read_ip(r);
    if (!ip) return ignored;
    auto issued = read_issued(r);
    if (!issued || r.has_remaining()) return ignored;
    // Only the IP is compared, as the token holds no port.
    if (*ip != remote.ip) return ignored;
    if (expired(now, *issued, config.validation_token.lifetime)) return ignored;
    // Kept last because it records the nonce: a token failing an earlier check leaves no entry.
    // Without a log, validation tokens are not honoured.
    if (!config.validation_token.log ||
        !config.validation_token.log->check_and_insert(nonce, *issued, config.validation_token.lifetime))
      return ignored;
    return IncomingToken{std::nullopt, initial_dst_cid, true};
  }
  return ignored;
}

// Tokens without a Retry number pass freely. For the others take succeeds once per number, so call
// this once per accepted attempt.
bool Token::redeem(const IncomingToken& token, const ServerConfig& config) {
  return !token.retry_number || (config.retry_token_log && config.retry_token_log->take(*token.retry_number));
}

}  // namespace velk_proto
