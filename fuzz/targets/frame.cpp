// The frame iterator over an arbitrary decrypted payload, then the encoder: every frame that
// decodes and has a sending form must encode to bytes that decode to an equal frame.
// GCC 12 reports moves of variants holding byte buffers as possibly uninitialized (a known false
// positive at -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <optional>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "velk-proto/encodable_frame.hpp"
#include "velk-proto/frame.hpp"

using namespace velk_proto;
using E = EncodableFrame;

namespace {

// The sending form of `f`; none for kinds that are only ever received (PADDING, DATA_BLOCKED,
// STREAM_DATA_BLOCKED). STREAM writes only its header: the data follows it.
std::optional<E> encodable(const Frame& f) {
  return std::visit(
      [](const auto& v) -> std::optional<E> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, frame::Ack>) return E(E::Ack{&v.ranges, v.delay, v.ecn});
        else if constexpr (std::is_same_v<T, frame::PathAck>) return E(E::PathAck{v.path_id, &v.ranges, v.delay, v.ecn});
        else if constexpr (std::is_same_v<T, Close>) {
          // Room for the whole reason: the frame must come back unchanged.
          std::size_t reason = v.connection() ? v.connection()->reason.size() : v.application()->reason.size();
          return E(E::Close{v, reason + 64});
        }
        else if constexpr (std::is_same_v<T, frame::Stream>)
          return E(E::Stream{StreamMeta{v.id, v.offset, v.offset + v.data.size(), v.fin}, true});
        else if constexpr (std::is_constructible_v<E::Value, T>) return E(v);
        else return std::nullopt;
      },
      f.value);
}

void check_round_trip(const Frame& f) {
  auto e = encodable(f);
  if (!e) return;
  const auto* stream = f.get<frame::Stream>();
  std::size_t data_len = stream ? stream->data.size() : 0;
  // Fields are bounded by what was decoded: twice its size and the largest headers are plenty.
  std::size_t room = 64;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, frame::Ack> || std::is_same_v<T, frame::PathAck>) room += 16 * v.ranges.len();
        else if constexpr (std::is_same_v<T, Close>)
          room += v.connection() ? v.connection()->reason.size() : v.application()->reason.size();
        else if constexpr (std::is_same_v<T, frame::Crypto> || std::is_same_v<T, frame::Datagram>) room += v.data.size();
        else if constexpr (std::is_same_v<T, frame::NewToken>) room += v.token.size();
      },
      f.value);
  std::vector<uint8_t> buf(room + data_len);
  wire::SliceWriter w{std::span<uint8_t>(buf).first(room)};
  e->encode(w);
  (void)e->display();
  std::size_t n = w.written();
  if (stream) {
    std::copy(stream->data.begin(), stream->data.end(), buf.begin() + std::ptrdiff_t(n));
    n += data_len;
  }
  buf.resize(n);
  FrameIter again(common::Bytes::copy_from(buf));
  auto g = again.next();
  FUZZ_CHECK(g && g->has_value());
  FUZZ_CHECK(g->value() == f);
  FUZZ_CHECK(again.remaining() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FrameIter it(common::Bytes::copy_from(std::span(data, size)));
  std::size_t frames = 0;
  while (auto f = it.next()) {
    // Every frame takes at least its type byte off the payload.
    FUZZ_CHECK(++frames <= size);
    if (!f->has_value()) {
      (void)f->error().to_transport_error();
      FUZZ_CHECK(!it.next());
      break;
    }
    const Frame& frame = f->value();
    (void)frame.ty();
    (void)frame.display();
    (void)frame.debug();
    check_round_trip(frame);
  }
  return 0;
}
