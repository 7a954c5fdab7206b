/*
 * Stands in for a packet under construction and makes test payloads, so that writers can be
 * checked without a connection. A frame handed to the builder is encoded into one growing buffer
 * and also kept in decoded form; payload bytes appended afterwards are credited to the last frame.
 * Tests then pick frames by type or cut a stream frame's bytes back out of the buffer.
 */
#pragma once
// Test helpers for the stream and datagram writers: a packet stand-in with a byte budget that
// encodes every frame for real and records what was written.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"
#include "velk-proto/encodable_frame.hpp"

namespace test_streams {

struct RecordedFrame {
  velk_proto::EncodableFrame frame;
  std::size_t data_pos = 0;  // STREAM: where its bytes start in `out`
  std::size_t data_len = 0;
};

struct FakeBuilder {
  std::size_t budget = 1200;
  std::vector<uint8_t> out;
  std::vector<RecordedFrame> frames;

  explicit FakeBuilder(std::size_t b) : budget(b) { out.reserve(b); }

  // Compares before subtracting, as the unsigned difference would wrap once the buffer is past the
  // budget.
  std::size_t frame_space() const { return budget > out.size() ? budget - out.size() : 0; }

  void write_frame(velk_proto::EncodableFrame f) {
    std::vector<uint8_t> tmp(frame_space());
    wire::SliceWriter w(tmp);
    f.encode(w);
    out.insert(out.end(), tmp.begin(), tmp.begin() + w.written());
    // Taken after the header was inserted, so data_pos is where the payload appended next will
    // begin.
    frames.push_back(RecordedFrame{std::move(f), out.size(), 0});
  }

  void write_stream_frame(const velk_proto::StreamMeta& meta, bool write_len) {
    write_frame(velk_proto::EncodableFrame(velk_proto::EncodableFrame::Stream{meta, write_len}));
  }

  void append_bytes(std::span<const uint8_t> bytes) {
    EXPECT_LE(bytes.size(), frame_space());
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (!frames.empty()) frames.back().data_len += bytes.size();
  }

  template <typename T>
  std::vector<T> all() const {
    std::vector<T> r;
    for (const auto& f : frames)
      if (auto* p = std::get_if<T>(&f.frame.value)) r.push_back(*p);
    return r;
  }

  common::Bytes stream_data(const RecordedFrame& f) const {
    return common::Bytes::copy_from(std::span<const uint8_t>(out.data() + f.data_pos, f.data_len));
  }
};

// Each byte depends only on its absolute offset, so pieces cut anywhere agree. Offsets 0, 1 and 2
// give 0, 131 and 6; the shifted term makes offset 256 give 1 instead of repeating 0.
inline common::Bytes pattern(uint64_t offset, std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t((offset + i) * 131 + ((offset + i) >> 8));
  return common::Bytes::copy_from(v);
}

}  // namespace test_streams
