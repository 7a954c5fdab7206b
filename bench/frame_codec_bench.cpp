// Hot-path costs of the wire codec: decoding and encoding a typical 1-RTT payload (an ACK with
// several ranges and a few STREAM frames) and decoding packet headers.
#include <benchmark/benchmark.h>

#include <vector>

#include "velk-proto/encodable_frame.hpp"
#include "velk-proto/frame.hpp"
#include "velk-proto/packet.hpp"

using namespace velk_proto;

namespace {

constexpr std::size_t kStreams = 3;
constexpr std::size_t kChunk = 350;

ArrayRangeSet ack_ranges() {
  ArrayRangeSet s;
  for (uint64_t i = 0; i < 4; ++i) s.insert(10'000 + i * 20, 10'000 + i * 20 + 12);
  return s;
}

// ACK, then kStreams STREAM frames with a length, the last one running to the end of the payload.
std::vector<uint8_t> typical_payload() {
  static const ArrayRangeSet ranges = ack_ranges();
  std::vector<uint8_t> out(1400);
  wire::SliceWriter w(out);
  EncodableFrame(EncodableFrame::Ack{&ranges, 25, std::nullopt}).encode(w);
  std::vector<uint8_t> data(kChunk, 0x5a);
  for (std::size_t i = 0; i < kStreams; ++i) {
    StreamMeta meta{StreamId(4 * i), 100'000 + i * kChunk, 100'000 + (i + 1) * kChunk, false};
    EncodableFrame(EncodableFrame::Stream{meta, i + 1 < kStreams}).encode(w);
    w.append(data);
  }
  out.resize(w.written());
  return out;
}

void per_frame(benchmark::State& state, std::size_t frames, std::size_t bytes) {
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["frames"] = double(frames);
  // Seconds per frame (shown with an SI prefix, e.g. 20n = 20 ns).
  state.counters["time_per_frame"] =
      benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DecodeTypicalPayload(benchmark::State& state) {
  common::Bytes payload = common::Bytes::copy_from(typical_payload());
  std::size_t frames = 0;
  for (auto _ : state) {
    FrameIter it(payload);
    frames = 0;
    while (auto f = it.next()) {
      benchmark::DoNotOptimize(*f);
      ++frames;
    }
  }
  per_frame(state, frames, payload.size());
}
BENCHMARK(BM_DecodeTypicalPayload);

void BM_EncodeTypicalPayload(benchmark::State& state) {
  const ArrayRangeSet ranges = ack_ranges();
  std::vector<uint8_t> out(1500);
  std::size_t written = 0;
  for (auto _ : state) {
    wire::SliceWriter w(out);
    EncodableFrame(EncodableFrame::Ack{&ranges, 25, std::nullopt}).encode(w);
    for (std::size_t i = 0; i < kStreams; ++i) {
      StreamMeta meta{StreamId(4 * i), 100'000 + i * kChunk, 100'000 + (i + 1) * kChunk, false};
      EncodableFrame(EncodableFrame::Stream{meta, i + 1 < kStreams}).encode(w);
      w.append(std::span<const uint8_t>(out.data(), kChunk));  // stands in for the stream bytes
    }
    written = w.written();
    benchmark::DoNotOptimize(out.data());
  }
  per_frame(state, 1 + kStreams, written);
}
BENCHMARK(BM_EncodeTypicalPayload);

void BM_DecodeShortHeader(benchmark::State& state) {
  std::vector<uint8_t> dgram = {0x41, 1, 2, 3, 4, 5, 6, 7, 8, 0x12, 0x34};
  dgram.resize(1200, 0xab);
  const uint32_t versions[] = {1};
  for (auto _ : state) {
    auto r = PartialDecode::decode(common::BytesMut::copy_from(dgram), 8, versions, false);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * dgram.size()));
}
BENCHMARK(BM_DecodeShortHeader);

void BM_DecodeCoalescedLongHeaders(benchmark::State& state) {
  // An Initial and a Handshake packet in one datagram, as in a server's first flight.
  std::vector<uint8_t> dgram;
  const uint8_t cid[] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (LongType ty : {LongType::Handshake, LongType::Handshake}) {
    Header h = dgram.empty() ? Header(InitialHeader{ConnectionId(cid), ConnectionId(cid), {}, PacketNumber::u16(1), 1})
                             : Header(LongHeader{ty, ConnectionId(cid), ConnectionId(cid), PacketNumber::u16(1), 1});
    auto pe = h.encode(dgram);
    dgram.resize(dgram.size() + 500, 0);
    pe.set_length(dgram, 2 + 500);
  }
  const uint32_t versions[] = {1};
  for (auto _ : state) {
    auto r = PartialDecode::decode(common::BytesMut::copy_from(dgram), 8, versions, false);
    auto r2 = PartialDecode::decode(std::move(*r->rest), 8, versions, false);
    benchmark::DoNotOptimize(r2);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * dgram.size()));
}
BENCHMARK(BM_DecodeCoalescedLongHeaders);

}  // namespace

BENCHMARK_MAIN();
