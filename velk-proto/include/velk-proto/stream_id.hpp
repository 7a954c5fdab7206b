#pragma once
// Endpoint roles, stream directions and stream IDs.
//
// A stream ID holds the initiator in bit 0, the direction in bit 1 and the stream's index among
// the streams of that initiator and direction in the bits above.
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto {

enum class Side : uint8_t { Client = 0, Server = 1 };

constexpr Side opposite(Side s) { return s == Side::Client ? Side::Server : Side::Client; }
constexpr bool is_client(Side s) { return s == Side::Client; }
constexpr bool is_server(Side s) { return s == Side::Server; }
// "client" / "server"
constexpr std::string_view display(Side s) { return s == Side::Client ? "client" : "server"; }
// "Client" / "Server"
constexpr std::string_view debug(Side s) { return s == Side::Client ? "Client" : "Server"; }

enum class Dir : uint8_t { Bi = 0, Uni = 1 };

// "bidirectional" / "unidirectional"
constexpr std::string_view display(Dir d) { return d == Dir::Bi ? "bidirectional" : "unidirectional"; }
// "Bi" / "Uni"
constexpr std::string_view debug(Dir d) { return d == Dir::Bi ? "Bi" : "Uni"; }

struct StreamId {
  uint64_t value = 0;

  constexpr StreamId() = default;
  constexpr explicit StreamId(uint64_t v) : value(v) {}
  // index * 4 + dir * 2 + initiator
  static constexpr StreamId make(Side initiator, Dir dir, uint64_t index) {
    return StreamId((index << 2) | (uint64_t(dir) << 1) | uint64_t(initiator));
  }

  constexpr Side initiator() const { return (value & 1) ? Side::Server : Side::Client; }
  constexpr Dir dir() const { return (value & 2) ? Dir::Uni : Dir::Bi; }
  constexpr uint64_t index() const { return value >> 2; }
  constexpr uint64_t into_inner() const { return value; }

  static wire::DecodeResult<StreamId> decode(wire::Reader& r) {
    auto v = r.var_u64();
    if (!v) return std::unexpected(v.error());
    return StreamId(*v);
  }
  // An ID of 2^62 or more is a broken invariant when written.
  template <typename W>
  void encode(W& w) const { w.var_u64(value); }

  // "StreamId(7)"
  std::string debug() const { return fmt::format("StreamId({})", value); }

  constexpr auto operator<=>(const StreamId&) const = default;
};

}  // namespace velk_proto

template <>
struct std::hash<velk_proto::StreamId> {
  std::size_t operator()(velk_proto::StreamId s) const noexcept { return std::hash<uint64_t>{}(s.value); }
};

// Display honours width and alignment.
template <>
struct fmt::formatter<velk_proto::Dir> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(velk_proto::Dir d, Ctx& ctx) const { return fmt::formatter<std::string_view>::format(velk_proto::display(d), ctx); }
};

template <>
struct fmt::formatter<velk_proto::Side> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(velk_proto::Side s, Ctx& ctx) const { return fmt::formatter<std::string_view>::format(velk_proto::display(s), ctx); }
};

// "client bidirectional stream 0"
template <>
struct fmt::formatter<velk_proto::StreamId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(velk_proto::StreamId s, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{} {}directional stream {}", velk_proto::display(s.initiator()),
                          s.dir() == velk_proto::Dir::Bi ? "bi" : "uni", s.index());
  }
};
