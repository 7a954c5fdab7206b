/*
 * Reads and writes integers of 1, 2, 4 or 8 bytes, the length given by the top two bits of the
 * first byte, and bounds writes into fixed buffers. Truncated input comes back as an error, while
 * an oversized value or write is fatal.
 */
#include "velk-proto/codec.hpp"

#include "common/fatal.hpp"

namespace velk_proto {

VarInt VarInt::from_u64_unchecked(uint64_t v) {
  auto r = from_u64(v);
  if (!r) common::fatal(common::kUnwrapErr);
  return *r;
}

DecodeResult<VarInt> Reader::var() {
  if (remaining() < 1) return std::unexpected(UnexpectedEnd{});
  uint8_t b = data_[pos_++];
  // For 0x41 0x02 the prefix 01 gives a length of 2, and the value is (1 << 8) | 2 = 258.
  std::size_t len = std::size_t{1} << (b >> 6);
  uint64_t v = b & 0x3f;
  // On this failure the first byte is already consumed.
  if (remaining() < len - 1) return std::unexpected(UnexpectedEnd{});
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | data_[pos_++];
  return VarInt::from_u64_unchecked(v);
}

std::size_t encode_varint(uint64_t v, uint8_t* out) {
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
  common::fatal("internal error: entered unreachable code: malformed VarInt");
}

// The position moves at once, so the caller must fill all `n` bytes.
uint8_t* SliceWriter::reserve(std::size_t n) {
  if (n > remaining()) common::fatal("write past the end of a limited buffer");
  uint8_t* p = out_.data() + pos_;
  pos_ += n;
  return p;
}

}  // namespace velk_proto
