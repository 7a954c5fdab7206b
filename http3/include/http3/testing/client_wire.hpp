/*
 * Builds a client's bytes from the inside out: integers become varints, varints and a payload
 * become a frame, and field lines become a HEADERS frame. Each helper returns a fresh buffer, so
 * results can be joined with `cat` or cut and altered for malformed input. Nothing here checks
 * protocol rules, so a test can build wrong sequences as easily as right ones.
 */
#pragma once
// What an HTTP/3 client puts on the wire, for tests, seed corpora and test peers: variable-length
// integers, frames, SETTINGS, and HEADERS frames.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "http3/field_section.hpp"
#include "wire/codec.hpp"

namespace http3::testing {

using Buf = std::vector<uint8_t>;

// Eight bytes hold the longest varint; only the `n` bytes used are returned.
inline Buf varint(uint64_t v) {
  uint8_t tmp[8];
  std::size_t n = wire::encode_varint(v, tmp);
  return Buf(tmp, tmp + n);
}
inline Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Buf text(std::string_view s) { return Buf(s.begin(), s.end()); }
inline Buf frame(uint64_t type, const Buf& payload) { return cat({varint(type), varint(payload.size()), payload}); }
// Entries keep their order and duplicates are not removed. {0x33, 1} and {0x8, 1} give the payload
// 33 01 08 01, framed as 04 04 33 01 08 01.
inline Buf settings(std::initializer_list<std::pair<uint64_t, uint64_t>> entries) {
  Buf p;
  for (auto [id, v] : entries) p = cat({p, varint(id), varint(v)});
  return frame(0x4, p);
}
// A client's usual SETTINGS: datagrams and extended CONNECT on.
inline Buf client_settings() { return settings({{0x33, 1}, {0x8, 1}}); }

using Fields = std::vector<FieldLine>;
inline Buf field_section(const Fields& fields) {
  auto b = encode_field_section(fields);
  return Buf(b->begin(), b->end());
}
inline Buf headers(const Fields& fields) { return frame(0x1, field_section(fields)); }
inline Buf get_request() { return headers({{":method", "GET"}, {":scheme", "https"}, {":authority", "sp.example"}, {":path", "/"}}); }
// Pseudo-header fields come before the regular ones, as HTTP/3 requires.
inline Buf connect_udp_request() {
  return headers({{":method", "CONNECT"},
                  {":protocol", "connect-udp"},
                  {":scheme", "https"},
                  {":authority", "sp.example:443"},
                  {":path", "/.well-known/masque/udp/*/*/?h=1"},
                  {"capsule-protocol", "?1"},
                  {"user-agent", "orvanta-peer/1.2"}});
}

}  // namespace http3::testing
