#pragma once
// Readers and writers of the wire values QUIC, HTTP/3 and capsules share: fixed-width big-endian
// integers, `VarInt`s, addresses.
//
// Every read either returns the value and advances, or fails with `UnexpectedEnd`.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "wire/varint.hpp"

namespace wire {

struct UnexpectedEnd {
  bool operator==(const UnexpectedEnd&) const = default;
};

template <typename T>
using DecodeResult = std::expected<T, UnexpectedEnd>;

// A cursor over a contiguous byte region.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool has_remaining() const { return pos_ < data_.size(); }
  std::size_t position() const { return pos_; }
  const uint8_t* current() const { return data_.data() + pos_; }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  DecodeResult<uint8_t> u8() {
    if (remaining() < 1) return std::unexpected(UnexpectedEnd{});
    return data_[pos_++];
  }
  DecodeResult<uint16_t> u16() { return be<uint16_t>(); }
  DecodeResult<uint32_t> u32() { return be<uint32_t>(); }
  DecodeResult<uint64_t> u64() { return be<uint64_t>(); }
  DecodeResult<VarInt> var() {
    if (remaining() < 1) return std::unexpected(UnexpectedEnd{});
    uint8_t b = data_[pos_];
    std::size_t len = std::size_t{1} << (b >> 6);
    if (remaining() < len) {
      ++pos_;  // the first byte is consumed; the caller abandons the structure anyway
      return std::unexpected(UnexpectedEnd{});
    }
    // Every frame field goes through here: one big-endian load per length, not a byte loop.
    const uint8_t* p = data_.data() + pos_;
    uint64_t v;
    switch (len) {
      case 1: v = b; break;
      case 2: v = (uint64_t(b & 0x3f) << 8) | p[1]; break;
      case 4: {
        uint32_t w;
        std::memcpy(&w, p, 4);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
        v = w & 0x3fffffffu;
        break;
      }
      default: {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        v = w & 0x3fffffffffffffffull;
        break;
      }
    }
    pos_ += len;
    return VarInt::from_u64_unchecked(v);
  }
  // The value of a `VarInt`. Frame fields are mostly one or two bytes long (a STREAM frame reads
  // four): those are read in place, the longer forms and the failures through a call.
  [[gnu::always_inline]] DecodeResult<uint64_t> var_u64() {
    if (pos_ < data_.size()) [[likely]] {
      const uint8_t b = data_[pos_];
      if (b < 0x40) {
        ++pos_;
        return b;
      }
      if (b < 0x80 && data_.size() - pos_ >= 2) {
        const uint64_t v = (uint64_t(b & 0x3f) << 8) | data_[pos_ + 1];
        pos_ += 2;
        return v;
      }
    }
    return var_u64_long();
  }
  // The forms `var_u64` leaves: four and eight bytes, and too few bytes left.
  DecodeResult<uint64_t> var_u64_long();
  DecodeResult<std::span<const uint8_t>> bytes(std::size_t n) {
    if (remaining() < n) return std::unexpected(UnexpectedEnd{});
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  template <std::size_t N>
  DecodeResult<std::array<uint8_t, N>> array() {
    if (remaining() < N) return std::unexpected(UnexpectedEnd{});
    std::array<uint8_t, N> a;
    std::memcpy(a.data(), data_.data() + pos_, N);
    pos_ += N;
    return a;
  }
  bool skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  template <typename T>
  DecodeResult<T> be() {
    if (remaining() < sizeof(T)) return std::unexpected(UnexpectedEnd{});
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = T(v << 8) | data_[pos_ + i];
    pos_ += sizeof(T);
    return v;
  }
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

[[noreturn]] void varint_unreachable();

// Writes `v` (shortest form) at `out`, which has room for v.size() bytes; returns the bytes written.
inline std::size_t encode_varint(uint64_t v, uint8_t* out) {
  if (v < (1u << 6)) {
    out[0] = uint8_t(v);
    return 1;
  }
  if (v < (1u << 14)) {
    out[0] = uint8_t(0x40 | (v >> 8));
    out[1] = uint8_t(v);
    return 2;
  }
  if (v < (uint64_t{1} << 30)) {
    uint32_t x = uint32_t(v) | 0x80000000u;
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(x >> (24 - 8 * i));
    return 4;
  }
  if (v <= VarInt::MAX_VALUE) {
    uint64_t x = v | 0xC000000000000000ULL;
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(x >> (56 - 8 * i));
    return 8;
  }
  varint_unreachable();
}

// Appends wire values to a growable byte container (std::vector<uint8_t> or common::BytesMut).
template <typename Buf>
struct BufWriter {
  Buf& buf;
  void u8(uint8_t v) { buf.push_back(v); }
  void u16(uint16_t v) { be(v); }
  void u32(uint32_t v) { be(v); }
  void u64(uint64_t v) { be(v); }
  void var(VarInt v) {
    uint8_t tmp[8];
    std::size_t n = encode_varint(v.into_inner(), tmp);
    append({tmp, n});
  }
  // A value that must fit a VarInt; 2^62 or more stops the process.
  void var_u64(uint64_t v) { var(VarInt::from_u64_unchecked(v)); }
  void append(std::span<const uint8_t> s) {
    if constexpr (requires { buf.extend(s); }) buf.extend(s);
    else buf.insert(buf.end(), s.begin(), s.end());
  }
  template <typename T>
  void be(T v) {
    uint8_t tmp[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) tmp[i] = uint8_t(v >> (8 * (sizeof(T) - 1 - i)));
    append({tmp, sizeof(T)});
  }
};
template <typename Buf>
BufWriter(Buf&) -> BufWriter<Buf>;

// A sink over a fixed region (the packet buffer) with a remaining-byte limit. Writing past the
// limit is a broken invariant: frame writers size frames to the room they were given.
class SliceWriter {
 public:
  explicit SliceWriter(std::span<uint8_t> out) : out_(out) {}
  std::size_t written() const { return pos_; }
  std::size_t remaining() const { return out_.size() - pos_; }
  std::span<uint8_t> written_span() const { return out_.first(pos_); }

  void u8(uint8_t v) { reserve(1)[0] = v; }
  void u16(uint16_t v) { be(v); }
  void u32(uint32_t v) { be(v); }
  void u64(uint64_t v) { be(v); }
  void var(VarInt v) {
    uint8_t* p = reserve(v.size());
    encode_varint(v.into_inner(), p);
  }
  void var_u64(uint64_t v) { var(VarInt::from_u64_unchecked(v)); }
  void append(std::span<const uint8_t> s) {
    if (s.empty()) return;
    std::memcpy(reserve(s.size()), s.data(), s.size());
  }

 private:
  uint8_t* reserve(std::size_t n) {
    if (n > remaining()) [[unlikely]] overflow();
    uint8_t* p = out_.data() + pos_;
    pos_ += n;
    return p;
  }
  [[noreturn]] static void overflow();
  template <typename T>
  void be(T v) {
    uint8_t* p = reserve(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = uint8_t(v >> (8 * (sizeof(T) - 1 - i)));
  }
  std::span<uint8_t> out_;
  std::size_t pos_ = 0;
};

}  // namespace wire
