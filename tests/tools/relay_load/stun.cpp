/*
 * Builds and reads STUN messages and ChannelData frames in memory. A Writer starts from the
 * 20-byte header and appends padded attributes, rewriting the header length after each one, so its
 * bytes form a complete message between calls; the integrity attribute goes last because its HMAC
 * covers what precedes it. In the other direction, parse checks the framing and yields a Message
 * whose spans point into the caller's buffer, which must outlive them.
 */
#include "relay_load/stun.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>

#include <cstring>

namespace relay_load::stun {

namespace {

// Integers go out in network byte order: 0x2112 is appended as 0x21, then 0x12.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) { return (uint32_t{get16(p)} << 16) | get16(p + 2); }

constexpr std::size_t kIntegrityLen = 20;

}  // namespace

// The method's 12 bits are spread around the two class bits (C1 at bit 8, C0 at bit 4).
uint16_t message_type(uint16_t method, Class c) {
  // ChannelBind success: method 0x009 stays in the low four bits and class 2 becomes 2 << 7 =
  // 0x100, giving 0x0109. Method bits 4 to 6 move up by one and bits 7 to 11 by two to leave room
  // for the class bits.
  const auto cls = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                               ((cls & 1) << 4) | ((cls & 2) << 7));
}

uint16_t method_of(uint16_t t) {
  return static_cast<uint16_t>((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
}

// For 0x0113, bit 4 gives 1 and bit 8, shifted down by seven, gives 2; together 3, Class::Error.
Class class_of(uint16_t t) { return static_cast<Class>(((t >> 4) & 1) | ((t >> 7) & 2)); }

std::array<uint8_t, 16> long_term_key(std::string_view user, std::string_view realm, std::string_view password) {
  std::string s;
  s.append(user).append(":").append(realm).append(":").append(password);
  std::array<uint8_t, 16> out{};
  gnutls_hash_fast(GNUTLS_DIG_MD5, s.data(), s.size(), out.data());
  return out;
}

// The length starts at zero, which is right for a message without attributes; each add then
// updates it.
Writer::Writer(uint16_t type, const TxId& id) {
  buf_.reserve(128);
  put16(buf_, type);
  put16(buf_, 0);
  put32(buf_, kMagicCookie);
  buf_.insert(buf_.end(), id.begin(), id.end());
}

void Writer::set_length(std::size_t body) {
  buf_[2] = static_cast<uint8_t>(body >> 8);
  buf_[3] = static_cast<uint8_t>(body);
}

// The attribute's own length excludes the padding, while the header length includes it. Padding by
// the total buffer size works because the header is 20 bytes, itself a multiple of four: a 9-byte
// value is recorded as 9 and takes 12.
void Writer::add(uint16_t type, std::span<const uint8_t> value) {
  put16(buf_, type);
  put16(buf_, static_cast<uint16_t>(value.size()));
  buf_.insert(buf_.end(), value.begin(), value.end());
  while (buf_.size() % 4 != 0) buf_.push_back(0);
  set_length(buf_.size() - kHeaderLen);
}

void Writer::add(uint16_t type, std::string_view value) {
  add(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

void Writer::add_u32(uint16_t type, uint32_t value) {
  std::vector<uint8_t> v;
  put32(v, value);
  add(type, v);
}

// The value is a zero byte, the family, the masked port and the masked address: 8 bytes for IPv4,
// 20 for IPv6. It is built in a separate vector, so the mask pointer into buf_ stays valid until
// add appends to buf_.
void Writer::add_xor_address(uint16_t type, const Endpoint& e) {
  std::vector<uint8_t> v;
  v.push_back(0);
  const bool v6 = e.family() == AF_INET6;
  v.push_back(v6 ? 0x02 : 0x01);
  put16(v, static_cast<uint16_t>(e.port() ^ (kMagicCookie >> 16)));
  // The address is XORed with the cookie and, for IPv6, the transaction id after it.
  const uint8_t* mask = buf_.data() + 4;
  if (v6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(&e.ss)->sin6_addr;
    for (int i = 0; i < 16; ++i) v.push_back(static_cast<uint8_t>(a.s6_addr[i] ^ mask[i]));
  } else {
    const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&e.ss)->sin_addr.s_addr);
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(a[i] ^ mask[i]));
  }
  add(type, v);
}

// The key is the one from long_term_key. With 64 bytes of attributes so far, the header says 88
// during the HMAC (4 for the attribute header, 20 for the digest), and add then sets that same
// length again.
void Writer::add_integrity(std::span<const uint8_t> key) {
  // The length counts the integrity attribute itself while the HMAC is taken.
  set_length(buf_.size() - kHeaderLen + 4 + kIntegrityLen);
  uint8_t mac[kIntegrityLen];
  gnutls_hmac_fast(GNUTLS_MAC_SHA1, key.data(), key.size(), buf_.data(), buf_.size(), mac);
  add(kMessageIntegrity, std::span<const uint8_t>(mac, kIntegrityLen));
}

// An attribute with an empty value yields an empty span, which differs from the nullopt of an
// absent one.
std::optional<std::span<const uint8_t>> Message::find(uint16_t t) const {
  std::size_t pos = kHeaderLen;
  while (pos + 4 <= wire.size()) {
    const uint16_t at = get16(wire.data() + pos);
    const uint16_t len = get16(wire.data() + pos + 2);
    if (pos + 4 + len > wire.size()) return std::nullopt;
    if (at == t) return wire.subspan(pos + 4, len);
    // Steps over the padding too: a length of 9 advances by 4 + 12 = 16.
    pos += 4 + ((len + 3u) & ~3u);
  }
  return std::nullopt;
}

std::optional<Message> parse(std::span<const uint8_t> d) {
  // The top two bits of a STUN message are zero; ChannelData has 01 there, so the two can share a
  // socket.
  if (d.size() < kHeaderLen || (d[0] & 0xC0) != 0) return std::nullopt;
  if (get32(d.data() + 4) != kMagicCookie) return std::nullopt;
  const std::size_t len = get16(d.data() + 2);
  if (len % 4 != 0 || kHeaderLen + len > d.size()) return std::nullopt;
  Message m;
  m.type = get16(d.data());
  std::memcpy(m.id.data(), d.data() + 8, m.id.size());
  // Bytes of the datagram after the stated length are left out of the message.
  m.wire = d.first(kHeaderLen + len);
  // Every attribute must lie within the message.
  std::size_t pos = kHeaderLen;
  while (pos < m.wire.size()) {
    if (pos + 4 > m.wire.size()) return std::nullopt;
    const std::size_t alen = get16(m.wire.data() + pos + 2);
    if (pos + 4 + alen > m.wire.size()) return std::nullopt;
    pos += 4 + ((alen + 3) & ~std::size_t{3});
  }
  return m;
}

// The id must be that of the message carrying the value, since it masks the last 12 bytes of an
// IPv6 address. Port bytes a1 47 XOR 0x2112 give 0x8055, port 32853. A family byte that does not
// fit the value's size yields nullopt.
std::optional<Endpoint> xor_address(std::span<const uint8_t> v, const TxId& id) {
  if (v.size() < 8) return std::nullopt;
  uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, id.data(), id.size());
  const uint16_t port = static_cast<uint16_t>(get16(v.data() + 2) ^ (kMagicCookie >> 16));
  Endpoint e;
  if (v[1] == 0x01 && v.size() == 8) {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    auto* b = reinterpret_cast<uint8_t*>(&a->sin_addr.s_addr);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v[4 + i] ^ mask[i]);
    e.len = sizeof(sockaddr_in);
    return e;
  }
  if (v[1] == 0x02 && v.size() == 20) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    for (int i = 0; i < 16; ++i) a->sin6_addr.s6_addr[i] = static_cast<uint8_t>(v[4 + i] ^ mask[i]);
    e.len = sizeof(sockaddr_in6);
    return e;
  }
  return std::nullopt;
}

std::optional<int> error_code(std::span<const uint8_t> v) {
  if (v.size() < 4) return std::nullopt;
  // The class is in the low three bits of the third byte: 4 and 1 give 401.
  return (v[2] & 0x07) * 100 + v[3];
}

// Recomputes the HMAC as add_integrity took it. A message without the attribute, or with one of
// the wrong size, counts as a mismatch.
bool integrity_ok(const Message& m, std::span<const uint8_t> key) {
  std::size_t pos = kHeaderLen;
  while (pos + 4 <= m.wire.size()) {
    const uint16_t at = get16(m.wire.data() + pos);
    const std::size_t len = get16(m.wire.data() + pos + 2);
    if (at == kMessageIntegrity) {
      if (len != kIntegrityLen || pos + 4 + len > m.wire.size()) return false;
      std::vector<uint8_t> covered(m.wire.begin(), m.wire.begin() + static_cast<std::ptrdiff_t>(pos));
      // The header length is rewritten to end at the integrity attribute, so attributes after it
      // do not change the result. This needs a copy because wire is read-only.
      const std::size_t body = pos - kHeaderLen + 4 + kIntegrityLen;
      covered[2] = static_cast<uint8_t>(body >> 8);
      covered[3] = static_cast<uint8_t>(body);
      uint8_t mac[kIntegrityLen];
      gnutls_hmac_fast(GNUTLS_MAC_SHA1, key.data(), key.size(), covered.data(), covered.size(), mac);
      return std::memcmp(mac, m.wire.data() + pos + 4, kIntegrityLen) == 0;
    }
    pos += 4 + ((len + 3) & ~std::size_t{3});
  }
  return false;
}

void channel_header(uint16_t channel, std::size_t len, uint8_t out[kChannelHeaderLen]) {
  out[0] = static_cast<uint8_t>(channel >> 8);
  out[1] = static_cast<uint8_t>(channel);
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
}

// Bytes after the stated length are ignored, and the returned span points into the datagram.
std::optional<std::span<const uint8_t>> channel_data(std::span<const uint8_t> d, uint16_t channel) {
  if (!is_channel_data(d) || get16(d.data()) != channel) return std::nullopt;
  const std::size_t len = get16(d.data() + 2);
  if (kChannelHeaderLen + len > d.size()) return std::nullopt;
  return d.subspan(kChannelHeaderLen, len);
}

}  // namespace relay_load::stun
