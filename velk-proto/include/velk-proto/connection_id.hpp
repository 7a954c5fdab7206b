#pragma once
// Connection IDs: up to 20 bytes, kept inline (never on the heap).
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include <fmt/format.h>

#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto {

inline constexpr std::size_t MAX_CID_SIZE = 20;

class ConnectionId {
 public:
  constexpr ConnectionId() = default;
  // More than 20 bytes is a broken invariant.
  explicit ConnectionId(std::span<const uint8_t> bytes);
  static ConnectionId from_slice(std::span<const uint8_t> bytes) { return ConnectionId(bytes); }
  // Reads exactly `len` bytes; the caller has checked len <= 20 and that the reader holds them.
  static ConnectionId from_buf(wire::Reader& r, std::size_t len);

  std::size_t size() const { return len_; }
  std::size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<const uint8_t> span() const { return {bytes_.data(), len_}; }
  operator std::span<const uint8_t>() const { return span(); }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + len_; }
  uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  // The long-header form: the length byte, then the bytes.
  template <typename W>
  void encode_long(W& w) const {
    w.u8(uint8_t(len_));
    w.append(span());
  }

  // Lower-case hex, no separators ("0aff"; the empty ID is "").
  std::string to_string() const;
  // Decimal byte list ("[10, 255]").
  std::string debug() const;

  // The bytes past the length are always zero (the storage starts zeroed and only the
  // constructor writes it), so the whole array is compared: a fixed size the compiler compares
  // inline, where a length known only at run time took a library call for every routed datagram.
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.len_ == b.len_ && std::memcmp(a.bytes_.data(), b.bytes_.data(), MAX_CID_SIZE) == 0;
  }
  // Orders by length, then bytes: a stable order for sorted containers.
  friend std::strong_ordering operator<=>(const ConnectionId& a, const ConnectionId& b) {
    if (a.len_ != b.len_) return a.len_ <=> b.len_;
    int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), a.len_);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }

 private:
  std::array<uint8_t, MAX_CID_SIZE> bytes_{};
  uint8_t len_ = 0;
};

// Unkeyed hash of the ID bytes: for tables of locally issued IDs. Tables keyed by IDs the peer
// chooses use a keyed hash (common::ByteArrayHash on span()).
struct ConnectionIdFastHash {
  std::size_t operator()(const ConnectionId& c) const noexcept;
};

}  // namespace velk_proto

template <>
struct fmt::formatter<velk_proto::ConnectionId> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velk_proto::ConnectionId& c, Ctx& ctx) const {
    static constexpr char hex[] = "0123456789abcdef";
    char buf[2 * velk_proto::MAX_CID_SIZE];
    for (std::size_t i = 0; i < c.size(); ++i) {
      buf[2 * i] = hex[c[i] >> 4];
      buf[2 * i + 1] = hex[c[i] & 15];
    }
    return fmt::formatter<std::string_view>::format(std::string_view(buf, 2 * c.size()), ctx);
  }
};
