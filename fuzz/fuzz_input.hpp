#pragma once
// What the fuzz targets share: a cursor that takes control values off the front of the input,
// and the check that turns a broken property into a crash the fuzzer records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/log.hpp"

namespace orv_fuzz {

// Every log line is formatted (what peers control reaches the formatting) and dropped; set up
// once per process.
inline void format_and_drop_logs() {
  static const bool once = [] {
    common::log::set_test_writer(*common::log::Filter::parse("trace"), [](std::string_view) {});
    return true;
  }();
  (void)once;
}

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::orv_fuzz::check_failed(#cond, __FILE__, __LINE__); \
  } while (0)

// Reads control values; once the input is used up every read yields zero.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data, size) {}

  bool empty() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

  uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
  uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | u8();
    return v;
  }
  bool boolean() { return u8() & 1; }
  // Up to `n` bytes.
  std::span<const uint8_t> take(std::size_t n) {
    n = std::min(n, remaining());
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // The bytes up to the next `sep` (not included; the separator is consumed), or the rest.
  std::string_view text_until(char sep) {
    auto rest = data_.subspan(pos_);
    std::string_view s(reinterpret_cast<const char*>(rest.data()), rest.size());
    auto at = s.find(sep);
    if (at == std::string_view::npos) {
      pos_ = data_.size();
      return s;
    }
    pos_ += at + 1;
    return s.substr(0, at);
  }
  std::span<const uint8_t> rest() { return take(remaining()); }
  std::string_view rest_text() {
    auto s = rest();
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

// Chunk sizes for feeding a stream decoder: 1 to `max` bytes, from a seed the input chose.
class Chunker {
 public:
  explicit Chunker(uint64_t seed) : s_(seed | 1) {}
  std::size_t next(std::size_t max) {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    // Mostly small pieces, now and then a large one.
    std::size_t limit = (s_ >> 60) == 0 ? max : std::min<std::size_t>(max, 16);
    return 1 + std::size_t(s_ % limit);
  }

 private:
  uint64_t s_;
};

}  // namespace orv_fuzz
