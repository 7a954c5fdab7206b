// Stream reassembly: 1 MB arriving as 1200-byte frames in shuffled order, each frame a slice of
// its own packet buffer, read back in order. Reports bytes per second. TinyFrames is a hostile
// peer's pattern: one-byte frames at every other offset of a stream window, byte 0 held back,
// 150 to a 1200-byte packet, then the gaps; reports frames per second. StreamLoop moves 1 MB
// through a sending and a receiving stream table (frames written, delivered, acknowledged, read).
#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/bytes.hpp"
#include "wire/codec.hpp"
#include "velk-proto/connection/assembler.hpp"
#include "velk-proto/connection/streams/handles.hpp"
#include "velk-proto/connection/streams/state.hpp"

using namespace velk_proto;
using namespace velk_proto::connection;

namespace {

constexpr std::size_t kTotal = 1 << 20;
constexpr std::size_t kFrame = 1200;

struct Frame {
  uint64_t offset;
  common::Bytes data;
};

std::vector<Frame> shuffled_frames(uint64_t seed) {
  std::vector<uint8_t> src(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) src[i] = uint8_t(i * 7);
  std::vector<Frame> frames;
  for (std::size_t off = 0; off < kTotal; off += kFrame) {
    std::size_t n = std::min(kFrame, kTotal - off);
    // A packet of header + frame + tag, the frame's data a slice of it.
    std::vector<uint8_t> packet(n + 40);
    std::memcpy(packet.data() + 24, src.data() + off, n);
    common::Bytes p = common::Bytes::copy_from(packet);
    frames.push_back(Frame{off, p.slice(24, 24 + n)});
  }
  std::mt19937_64 rng(seed);
  std::shuffle(frames.begin(), frames.end(), rng);
  return frames;
}

void BM_ReassemblyShuffled(benchmark::State& state) {
  auto frames = shuffled_frames(1);
  for (auto _ : state) {
    ReassemblyBuffer b;
    uint64_t read = 0;
    for (const auto& f : frames) {
      b.insert(f.offset, f.data, f.data.size() + 40);
      while (auto c = b.read(SIZE_MAX, true)) read += c->bytes.size();
    }
    if (read != kTotal) state.SkipWithError("lost data");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_ReassemblyShuffled);

void BM_ReassemblyShuffledUnordered(benchmark::State& state) {
  auto frames = shuffled_frames(2);
  for (auto _ : state) {
    ReassemblyBuffer b;
    b.ensure_ordering(false);
    uint64_t read = 0;
    for (const auto& f : frames) {
      b.insert(f.offset, f.data, f.data.size() + 40);
      while (auto c = b.read(SIZE_MAX, false)) read += c->bytes.size();
    }
    if (read != kTotal) state.SkipWithError("lost data");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_ReassemblyShuffledUnordered);

// One-byte frames at every other offset of a window of `range(0)` bytes (byte 0 held back), then
// the gaps from byte 0 on, everything read in order at the end. Each packet payload of 1200 bytes
// carries 150 frames and is gone once they are in.
void BM_ReassemblyTinyFrames(benchmark::State& state) {
  const uint64_t window = uint64_t(state.range(0));
  const std::size_t per_packet = 150;
  std::vector<common::Bytes> packets;
  for (uint64_t i = 0; i < window / 2 / per_packet + 1; ++i) {
    std::vector<uint8_t> p(1200);
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = uint8_t(i + k);
    packets.push_back(common::Bytes::copy_from(p));
  }
  uint64_t frames = 0;
  for (auto _ : state) {
    ReassemblyBuffer b;
    for (uint64_t first : {1, 0}) {
      std::size_t i = 0;
      for (uint64_t off = first; off < window; off += 2, ++i) {
        // A fresh slice of a packet buffer, as the frame decoder hands it over.
        common::Bytes packet = packets[i / per_packet];
        const std::size_t at = (i % per_packet) * 8 + 7;
        b.insert(off, packet.slice(at, at + 1), packet.size());
        ++frames;
      }
    }
    uint64_t read = 0;
    while (auto c = b.read(SIZE_MAX, true)) read += c->bytes.size();
    if (read != window) state.SkipWithError("lost data");
  }
  state.counters["frames_per_second"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReassemblyTinyFrames)->Arg(125000)->Arg(1250000)->Unit(benchmark::kMillisecond);

// A packet being built: frames written into a fresh buffer of one datagram.
struct Packet {
  common::BytesMut buf = common::BytesMut::with_capacity(1452);
  std::vector<StreamMeta> metas;
  std::vector<std::pair<std::size_t, std::size_t>> data;  // (pos, len) per STREAM frame
  std::size_t frame_space() const { return 1452 - buf.size(); }
  void write_frame(EncodableFrame f) {
    std::size_t room = frame_space();
    std::size_t pos = buf.size();
    buf.resize(pos + room);
    wire::SliceWriter w(std::span<uint8_t>(buf.data() + pos, room));
    f.encode(w);
    buf.truncate(pos + w.written());
    if (auto* s = std::get_if<EncodableFrame::Stream>(&f.value)) {
      metas.push_back(s->meta);
      data.emplace_back(buf.size(), 0);
    }
  }
  void write_stream_frame(const StreamMeta& meta, bool write_len) {
    write_frame(EncodableFrame(EncodableFrame::Stream{meta, write_len}));
  }
  void append_bytes(std::span<const uint8_t> bytes) {
    buf.extend(bytes);
    data.back().second += bytes.size();
  }
};

void BM_StreamLoop(benchmark::State& state) {
  std::vector<uint8_t> payload(kTotal, 0x5a);
  for (auto _ : state) {
    streams::StreamsState tx(Side::Client, 100, 100, 1 << 26, wire::VarInt::MAX_VALUE, 1 << 24);
    streams::StreamsState rx(Side::Server, 100, 100, 1 << 26, wire::VarInt::MAX_VALUE, 1 << 24);
    tx.set_params(100, 100, 1 << 26, 1 << 24, 1 << 24, 1 << 24);
    Retransmits tp, rp;
    StreamId id = *tx.open(Dir::Uni, true);
    std::size_t written = 0;
    uint64_t read = 0;
    while (read < kTotal) {
      if (written < kTotal) {
        auto n = streams::SendStream(tx, tp, true, id).write(std::span(payload).subspan(written));
        if (n) written += *n;
      }
      Packet pkt;
      tx.write_stream_frames(pkt, true);
      common::Bytes frozen = std::move(pkt.buf).freeze();
      for (std::size_t i = 0; i < pkt.metas.size(); ++i) {
        auto& m = pkt.metas[i];
        frame::Stream f{m.id, m.start, m.fin, frozen.slice(pkt.data[i].first, pkt.data[i].first + pkt.data[i].second)};
        if (!rx.on_stream_frame(f, frozen.size())) state.SkipWithError("refused frame");
        tx.on_stream_frame_acked(m);
      }
      auto rc = streams::RecvStream(rx, rp, id).read(true);
      while (rc) {
        auto c = rc->next(SIZE_MAX);
        if (!c || !*c) break;
        read += (*c)->bytes.size();
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_StreamLoop);

}  // namespace

BENCHMARK_MAIN();
