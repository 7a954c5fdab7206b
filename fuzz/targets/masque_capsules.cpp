// Capsules of a CONNECT-UDP bind tunnel: the stream decoder fed in chunks of random sizes (the
// result must not depend on the chunking), the value decoder over borrowed bytes, the header
// reader, and the encoders of what decoded.
#include <optional>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "masque-proto/capsule.hpp"

using namespace masque_proto;

namespace {

struct Outcome {
  std::vector<MasqueCapsule> capsules;
  std::optional<CapsuleDecodeError> error;
  bool operator==(const Outcome&) const = default;
};

Outcome decode_all(std::span<const uint8_t> data, orv_fuzz::Chunker* chunker) {
  Outcome out;
  common::BytesMut buffer;
  std::size_t pos = 0;
  do {
    std::size_t n = chunker ? std::min(chunker->next(data.size() + 1), data.size() - pos) : data.size();
    buffer.extend(data.subspan(pos, n));
    pos += n;
    for (;;) {
      std::size_t before = buffer.size();
      auto r = decode_next_capsule(buffer);
      // Waiting for more bytes (capsules of unsupported types before the tail are gone).
      if (!r && r.error().is_unexpected_end()) break;
      // Anything else takes bytes off the buffer.
      FUZZ_CHECK(buffer.size() < before);
      if (!r) {
        (void)r.error().display();
        (void)r.error().debug();
        out.error = r.error();
        return out;
      }
      (void)debug(*r);
      out.capsules.push_back(std::move(*r));
    }
  } while (pos < data.size());
  return out;
}

void check_round_trip(const MasqueCapsule& c) {
  std::vector<uint8_t> wire;
  if (const auto* d = std::get_if<DatagramCapsule>(&c)) {
    encode_capsule(wire, DATAGRAM_CAPSULE_TYPE, d->payload.span());
  } else if (const auto* ack = std::get_if<CompressionAckCapsule>(&c)) {
    FUZZ_CHECK(ack->encode(wire).has_value());
  } else if (const auto* close = std::get_if<CompressionCloseCapsule>(&c)) {
    FUZZ_CHECK(close->encode(wire).has_value());
  } else {
    return;
  }
  auto buffer = common::BytesMut::copy_from(wire);
  auto again = decode_next_capsule(buffer);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == c);
  FUZZ_CHECK(buffer.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::Input in(data, size);
  uint8_t mode = in.u8();
  if (mode & 1) {
    // One value of a type the input names, as a tunnel decodes a capsule it framed itself.
    uint64_t type = in.u8() & 0x13;
    auto value = in.rest();
    auto a = decode_capsule(type, value);
    auto b = decode_capsule(type, common::Bytes::copy_from(value));
    FUZZ_CHECK(a == b);
    FUZZ_CHECK(a || !a.error().is_unexpected_end());
    if (a) check_round_trip(*a);
    return 0;
  }
  orv_fuzz::Chunker chunker(in.u64());
  auto stream = in.rest();
  if (auto h = read_capsule_header(stream)) FUZZ_CHECK(h->header_len <= stream.size());
  Outcome whole = decode_all(stream, nullptr);
  Outcome chunked = decode_all(stream, &chunker);
  FUZZ_CHECK(whole == chunked);
  for (const auto& c : whole.capsules) check_round_trip(c);
  return 0;
}
