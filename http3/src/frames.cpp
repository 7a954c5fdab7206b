/*
 * Builds the bytes of outgoing frames, tracks how much of a write buffer has gone out, and parses
 * the peer's SETTINGS. The entries from server_settings are what control_preamble can encode as
 * the start of the control stream. The builders append varints to a WriteBuf's small header area
 * and leave larger content to its payload, and the transport's write loop then consumes both
 * through advance.
 */
#include "frames.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "http3/codes.hpp"
#include "wire/codec.hpp"
#include "wire.hpp"

namespace http3 {

namespace {

// Moves the caller's state on by a fixed step and mixes the result, so repeated calls on one
// variable give a reproducible sequence.
uint64_t splitmix64(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

// Each draw advances `seed`, so the three ids come from different draws, and their order decides
// which id a given seed yields. The modulo keeps each draw within 0 to kMaxReservedN.
GreaseIds GreaseIds::from_seed(uint64_t seed) {
  GreaseIds g;
  g.setting = reserved_id(splitmix64(seed) % (kMaxReservedN + 1));
  g.stream_type = reserved_id(splitmix64(seed) % (kMaxReservedN + 1));
  g.frame_type = reserved_id(splitmix64(seed) % (kMaxReservedN + 1));
  return g;
}

// Disabled features are sent as an explicit 0 instead of being left out.
std::vector<SettingsEntry> server_settings(const ServerConfig& c, const GreaseIds& grease) {
  std::vector<SettingsEntry> out;
  if (c.grease) out.push_back({grease.setting, 0});
  out.push_back({setting::MAX_FIELD_SECTION_SIZE, c.max_field_section_size});
  out.push_back({setting::ENABLE_CONNECT_PROTOCOL, c.enable_extended_connect ? 1u : 0u});
  out.push_back({setting::ENABLE_WEBTRANSPORT, c.enable_webtransport ? 1u : 0u});
  out.push_back({setting::H3_DATAGRAM, c.enable_datagram ? 1u : 0u});
  out.push_back({setting::WEBTRANSPORT_MAX_SESSIONS, c.webtransport_max_sessions});
  return out;
}

namespace transport {

bool WriteBuf::put_header(std::span<const uint8_t> bytes) {
  // `end` never exceeds the capacity, so the subtraction cannot wrap: with 60 bytes used, 4 more
  // fit and 5 are refused. Space of bytes already written is not reused.
  if (bytes.size() > kHeaderCap - end) return false;
  std::copy(bytes.begin(), bytes.end(), header.begin() + end);
  end = uint8_t(end + bytes.size());
  return true;
}

bool WriteBuf::put_varint(uint64_t v) {
  if (v > wire::VarInt::MAX_VALUE) return false;
  uint8_t tmp[8];
  std::size_t n = wire::encode_varint(v, tmp);
  return put_header({tmp, n});
}

// Counts against the header first and the payload after: with 3 header bytes left, advance(5)
// takes those and 2 payload bytes.
void WriteBuf::advance(std::size_t n) {
  std::size_t h = std::min<std::size_t>(n, std::size_t(end - pos));
  pos = uint8_t(pos + h);
  n -= h;
  if (n > payload.size()) common::fatal("wrote more than was offered");
  payload.advance(n);
}

}  // namespace transport

namespace detail {

std::optional<uint64_t> read_exact_varint(std::span<const uint8_t> in) {
  VarIntReader r;
  auto v = r.feed(in);
  // Leftover input is a failure too: the byte 0x05 gives 5, but 0x05 0x00 gives none.
  if (!v || !in.empty()) return std::nullopt;
  return v;
}

// Two passes, because the frame's length precedes its entries. Type, frame type and a one-byte
// length take 3 of the 64 header bytes, which leaves 61 for entries.
std::optional<transport::WriteBuf> control_preamble(std::span<const SettingsEntry> entries) {
  std::size_t len = 0;
  for (const auto& e : entries) {
    if (e.id > wire::VarInt::MAX_VALUE || e.value > wire::VarInt::MAX_VALUE) return std::nullopt;
    len += wire::VarInt::size_of(e.id) + wire::VarInt::size_of(e.value);
  }
  transport::WriteBuf b;
  bool ok = b.put_varint(stream_type::CONTROL) && b.put_varint(frame_type::SETTINGS) && b.put_varint(len);
  for (const auto& e : entries) ok = ok && b.put_varint(e.id) && b.put_varint(e.value);
  if (!ok) return std::nullopt;
  b.frame_type = frame_type::SETTINGS;
  return b;
}

// The results need no check: two ids of at most 8 bytes and a one-byte zero length make 17 bytes
// at most.
transport::WriteBuf grease_stream(const GreaseIds& grease) {
  transport::WriteBuf b;
  b.put_varint(grease.stream_type);
  b.put_varint(grease.frame_type);
  b.put_varint(0);
  b.frame_type = grease.frame_type;
  return b;
}

transport::WriteBuf frame_with_payload(uint64_t type, common::Bytes payload) {
  transport::WriteBuf b;
  b.put_varint(type);
  b.put_varint(payload.size());
  b.frame_type = type;
  b.payload = std::move(payload);
  return b;
}

std::expected<PeerSettings, Refusal> parse_settings(std::span<const uint8_t> payload) {
  PeerSettings s;
  std::vector<uint64_t> seen;
  VarIntReader r;
  while (!payload.empty()) {
    auto id = r.feed(payload);
    std::optional<uint64_t> value;
    // The value is read only after a complete id; a payload that ends between the two is
    // malformed.
    if (id) value = r.feed(payload);
    if (!id || !value) return std::unexpected(Refusal{code::H3_FRAME_ERROR, "malformed SETTINGS frame"});
    if (is_http2_setting(*id)) return std::unexpected(Refusal{code::H3_SETTINGS_ERROR, fmt::format("HTTP/2 setting {:#x} received", *id)});
    // Unknown identifiers are recorded as well, so repeating one is refused although its value is
    // ignored.
    seen.push_back(*id);
    // Accepts just 0 and 1; a 2 leaves the field unchanged and refuses the frame.
    auto flag = [&](bool& field) -> bool {
      if (*value > 1) return false;
      field = *value == 1;
      return true;
    };
    bool ok = true;
    switch (*id) {
      case setting::H3_DATAGRAM: ok = flag(s.h3_datagram); break;
      case setting::ENABLE_CONNECT_PROTOCOL: ok = flag(s.enable_connect_protocol); break;
      case setting::MAX_FIELD_SECTION_SIZE: s.max_field_section_size = *value; break;
      default: break;
    }
    if (!ok) return std::unexpected(Refusal{code::H3_SETTINGS_ERROR, fmt::format("invalid value {} of setting {:#x}", *value, *id)});
  }
  // Sorted, a repeated identifier sits next to itself (the frame is capped, so this stays cheap).
  std::sort(seen.begin(), seen.end());
  if (auto dup = std::adjacent_find(seen.begin(), seen.end()); dup != seen.end())
    return std::unexpected(Refusal{code::H3_SETTINGS_ERROR, fmt::format("setting {:#x} received twice", *dup)});
  return s;
}

}  // namespace detail

}  // namespace http3
