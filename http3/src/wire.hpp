#pragma once
// Incremental readers of the variable-length integers that start every HTTP/3 frame and
// unidirectional stream: they take bytes as they arrive, in pieces of any size.
#include <cstdint>
#include <optional>
#include <span>

namespace http3::detail {

class VarIntReader {
 public:
  // Consumes bytes from the front of `in` until the value is complete.
  std::optional<uint64_t> feed(std::span<const uint8_t>& in) {
    while (!in.empty()) {
      if (have_ == 0) need_ = uint8_t(1u << (in[0] >> 6));
      buf_[have_++] = in[0];
      in = in.subspan(1);
      if (have_ == need_) {
        uint64_t v = buf_[0] & 0x3f;
        for (uint8_t i = 1; i < need_; ++i) v = (v << 8) | buf_[i];
        have_ = 0;
        return v;
      }
    }
    return std::nullopt;
  }
  bool started() const { return have_ > 0; }

 private:
  uint8_t buf_[8] = {};
  uint8_t have_ = 0;
  uint8_t need_ = 0;
};

struct FrameHeader {
  uint64_t type = 0;
  uint64_t length = 0;
};

class FrameHeaderReader {
 public:
  std::optional<FrameHeader> feed(std::span<const uint8_t>& in) {
    if (!has_type_) {
      auto type = var_.feed(in);
      if (!type) return std::nullopt;
      type_ = *type;
      has_type_ = true;
    }
    auto len = var_.feed(in);
    if (!len) return std::nullopt;
    has_type_ = false;
    return FrameHeader{type_, *len};
  }
  // Part of a frame header has been read.
  bool started() const { return has_type_ || var_.started(); }

 private:
  // The type with its flag in the reader's padding rather than an optional's: every stream that
  // reads frames (the peer's control stream, each request stream) holds one.
  uint64_t type_ = 0;  // while has_type_
  VarIntReader var_;
  bool has_type_ = false;
};

// Reads one complete variable-length integer that must fill `in` exactly.
std::optional<uint64_t> read_exact_varint(std::span<const uint8_t> in);

}  // namespace http3::detail
