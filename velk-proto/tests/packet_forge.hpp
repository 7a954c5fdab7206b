#pragma once
// A client-side packet forge over the real packet protection, and a few frame encoders: what the
// connection tests and the connection fuzz target send a server connection. No test framework
// in here, so that the fuzz target can use it too.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/crypto/key_schedule.hpp"
#include "velk-proto/encodable_frame.hpp"
#include "velk-proto/packet.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace conn_test {

using namespace velk_proto;
using namespace velk_proto::connection;
using velk_proto::crypto::Keys;

inline const Instant t0 = Instant::from_nanos(1'000'000'000'000);

inline ConnectionId cid_of(uint8_t fill, std::size_t len = 8) {
  std::vector<uint8_t> b(len, fill);
  return ConnectionId(b);
}

inline NetworkPath path_from(const char* remote, const char* local = nullptr) {
  return NetworkPath{*common::SocketAddr::parse(remote),
                     local ? std::optional(*common::IpAddr::parse(local)) : std::nullopt};
}

// ---- frames ----

inline std::vector<uint8_t> ping() { return {0x01}; }
inline std::vector<uint8_t> padding(std::size_t n) { return std::vector<uint8_t>(n, 0); }
inline std::vector<uint8_t> crypto_frame(uint64_t offset, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  wire::BufWriter w(out);
  w.u8(0x06);
  w.var_u64(offset);
  w.var_u64(data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
inline std::vector<uint8_t> connection_close(uint64_t code, std::string_view reason) {
  std::vector<uint8_t> out;
  wire::BufWriter w(out);
  w.u8(0x1c);
  w.var_u64(code);
  w.var_u64(0);
  w.var_u64(reason.size());
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}
inline std::vector<uint8_t> stream_frame() { return {0x08, 0x00, 'h', 'i'}; }
// PATH_ACK (0x3e) for path 0, largest 0, no delay, one range.
inline std::vector<uint8_t> path_ack_frame() {
  std::vector<uint8_t> out;
  wire::BufWriter w(out);
  w.var_u64(0x3e);
  for (uint64_t v : {0, 0, 0, 0, 0}) w.var_u64(v);
  return out;
}
// Frames in our own encoding, one after the other.
inline std::vector<uint8_t> frame_bytes(std::initializer_list<EncodableFrame> frames) {
  std::vector<uint8_t> out;
  for (const EncodableFrame& f : frames) {
    std::array<uint8_t, 256> buf{};
    wire::SliceWriter w(buf);
    f.encode(w);
    out.insert(out.end(), w.written_span().begin(), w.written_span().end());
  }
  return out;
}
inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- packets ----

// One packet sealed with `keys.local` (the client's keys) for `path` (the multipath nonce),
// padded up to `min_len` bytes when given. Packet numbers are written in 4 bytes, so the
// header-protection sample always exists. `extra_bits` are set in the first byte before header
// protection (reserved bits).
inline std::vector<uint8_t> seal(const Header& h, uint64_t pn, std::vector<uint8_t> frames, const Keys& keys,
                                 std::size_t min_len = 0, uint8_t extra_bits = 0, PathId path = PathId::ZERO) {
  std::vector<uint8_t> buf;
  PartialEncode enc = h.encode(buf);
  buf[0] |= extra_bits;
  buf.insert(buf.end(), frames.begin(), frames.end());
  const std::size_t tag = keys.packet.local->tag_len();
  if (min_len > tag && buf.size() < min_len - tag) buf.resize(min_len - tag, 0);
  buf.resize(buf.size() + tag);
  if (enc.pn && enc.pn->has_length) enc.set_length(buf, buf.size() - enc.pn_offset());
  keys.packet.local->encrypt(path, pn, buf, enc.header_len);
  keys.header.local->encrypt(enc.pn_offset(), buf);
  return buf;
}

inline Header initial_header(const ConnectionId& dcid, const ConnectionId& scid, uint64_t pn,
                             std::vector<uint8_t> token = {}) {
  return Header(InitialHeader{dcid, scid, common::Bytes::copy_from(token), PacketNumber::u32(uint32_t(pn)), 1});
}
inline Header handshake_header(const ConnectionId& dcid, const ConnectionId& scid, uint64_t pn) {
  return Header(LongHeader{LongType::Handshake, dcid, scid, PacketNumber::u32(uint32_t(pn)), 1});
}
inline Header short_header(const ConnectionId& dcid, uint64_t pn, bool key_phase = false) {
  return Header(ShortHeader{false, key_phase, dcid, PacketNumber::u32(uint32_t(pn))});
}

// A Retry as a client reads it (the integrity tag is not checked).
struct RetryPacket {
  uint8_t first = 0;
  uint32_t version = 0;
  ConnectionId dcid, scid;
  std::vector<uint8_t> token;
};
inline std::optional<RetryPacket> read_retry(const std::vector<uint8_t>& d) {
  wire::Reader r(d);
  RetryPacket p;
  auto first = r.u8();
  auto version = r.u32();
  auto dlen = r.u8();
  if (!first || !version || !dlen || *dlen > r.remaining()) return std::nullopt;
  p.first = *first;
  p.version = *version;
  p.dcid = ConnectionId(*r.bytes(*dlen));
  auto slen = r.u8();
  if (!slen || *slen > r.remaining()) return std::nullopt;
  p.scid = ConnectionId(*r.bytes(*slen));
  if (r.remaining() < 16) return std::nullopt;
  auto rest = *r.bytes(r.remaining());
  p.token.assign(rest.begin(), rest.end() - 16);
  return p;
}

inline Keys client_initial_keys(const ConnectionId& dcid) {
  return crypto::initial_keys(crypto::VersionFamily::V1, dcid.span(), false);
}

// Keys of one level shared by a made-up client and the server (local = client write).
struct LevelKeys {
  tls13::Secret client_secret{std::vector<uint8_t>(32, 0x41)};
  tls13::Secret server_secret{std::vector<uint8_t>(32, 0x42)};
  Keys client() const {
    return crypto::keys_from_secrets(tls13::CipherSuite::initial(), client_secret, server_secret);
  }
  Keys server() const {
    return crypto::keys_from_secrets(tls13::CipherSuite::initial(), server_secret, client_secret);
  }
};

// A datagram routed to the connection as the endpoint would hand it over; none when its first
// packet does not decode.
inline std::optional<ConnectionEvent> routed_datagram(Instant now, const NetworkPath& np, std::vector<uint8_t> bytes,
                                                      PathId path = PathId::ZERO, std::size_t cid_len = 8) {
  const uint32_t versions[] = {1};
  auto d = PartialDecode::decode(common::BytesMut::copy_from(bytes), cid_len, versions, true);
  if (!d) return std::nullopt;
  return ConnectionEvent(DatagramConnectionEvent{now, np, path, std::nullopt, std::move(d->packet), std::move(d->rest)});
}

// What the endpoint does before it builds the connection: header protection off and the first
// payload opened with the server's Initial keys.
struct OpenedInitial {
  Packet packet;
  uint64_t number;
  std::optional<common::BytesMut> rest;
};
inline std::optional<OpenedInitial> try_open_initial(std::vector<uint8_t> bytes, const ConnectionId& dcid) {
  const uint32_t versions[] = {1};
  auto d = PartialDecode::decode(common::BytesMut::copy_from(bytes), 8, versions, true);
  if (!d) return std::nullopt;
  auto keys = crypto::initial_keys(crypto::VersionFamily::V1, dcid.span(), true);
  auto p = std::move(d->packet).finish(keys.header.remote.get());
  if (!p) return std::nullopt;
  const uint64_t n = *p->header.number()->expand(0);
  if (!keys.packet.remote->decrypt(PathId::ZERO, n, p->header_data.span(), p->payload)) return std::nullopt;
  return OpenedInitial{std::move(*p), n, std::move(d->rest)};
}

// Takes every queued CRYPTO item of a space, as the transmit side would send them; none when the
// items do not follow each other.
inline std::optional<std::vector<uint8_t>> drain_crypto(Connection& c, SpaceId sid) {
  std::vector<uint8_t> out;
  auto& q = space(ConnectionInternals::spaces(c), sid).pending.crypto;
  bool contiguous = true;
  for (const auto& f : q) {
    contiguous &= f.offset == out.size();
    out.insert(out.end(), f.data.span().begin(), f.data.span().end());
  }
  q.clear();
  if (!contiguous) return std::nullopt;
  return out;
}

}  // namespace conn_test
