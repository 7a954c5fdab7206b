// The capsules of a /signal stream, fed to the stream buffer in chunks of random sizes as the
// drivers receive them: the result must not depend on the chunking, and every decoded capsule
// must encode back to an equal one.
#include <optional>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "orvanta-p2p-proto/capsule.hpp"

using namespace orvanta_p2p_proto;

namespace {

// When error is set, capsules still holds what was decoded before it.
struct Outcome {
  std::vector<DecodedPeerCapsule> capsules;
  std::optional<PeerCapsuleDecodeError> error;
};

// Wire bytes are compared as well as the decoded values, and the capsules ahead of an error count
// too, so both runs must fail after the same ones.
bool same(const Outcome& a, const Outcome& b) {
  if (a.capsules.size() != b.capsules.size() || a.error != b.error) return false;
  for (std::size_t i = 0; i < a.capsules.size(); ++i)
    if (!(a.capsules[i].wire == b.capsules[i].wire) || a.capsules[i].capsule != b.capsules[i].capsule) return false;
  return true;
}

Outcome decode_all(std::span<const uint8_t> data, orv_fuzz::Chunker* chunker) {
  Outcome out;
  common::BytesMut buffer;
  std::size_t pos = 0;
  // Tested at the bottom so that an empty stream still reaches the decoder once.
  do {
    // A chunk is cut to what is left: of 10 bytes with pos at 7, at most 3 are added.
    std::size_t n = chunker ? std::min(chunker->next(data.size() + 1), data.size() - pos) : data.size();
    buffer.extend(data.subspan(pos, n));
    pos += n;
    // Measured after the append, so it includes the incomplete tail kept from earlier chunks.
    std::size_t before = buffer.size();
    auto batch = decode_peer_capsules(buffer);
    FUZZ_CHECK(buffer.size() <= before);
    // Capsules without an error must have used up bytes, or the next pass would decode the same
    // ones again.
    if (!batch.capsules.empty() || batch.error) FUZZ_CHECK(buffer.size() < before || batch.error);
    for (auto& c : batch.capsules) out.capsules.push_back(std::move(c));
    if (batch.error) {
      (void)batch.error->display();
      (void)batch.error->debug();
      // Moved out only after both texts were made from it. The rest of the stream is then not fed,
      // in either run.
      out.error = std::move(batch.error);
      break;
    }
  } while (pos < data.size());
  return out;
}

// The encoders' form of a decoded capsule decodes to it again.
void check_round_trip(const PeerCapsule& c) {
  std::optional<common::Bytes> wire;
  // Filled by the encoders that append to a vector; wire stays unset for those, which selects tmp
  // below.
  std::vector<uint8_t> tmp;
  if (const auto* o = std::get_if<OfferCapsule>(&c)) {
    wire = encode_signaling_capsule(OFFER_CAPSULE_TYPE, o->payload);
  } else if (const auto* a = std::get_if<AnswerCapsule>(&c)) {
    wire = encode_signaling_capsule(ANSWER_CAPSULE_TYPE, a->payload);
  } else if (const auto* oa = std::get_if<ObservedAddressCapsule>(&c)) {
    wire = encode_observed_address_capsule(oa->observed_addr);
  } else if (const auto* d = std::get_if<masque_proto::DatagramCapsule>(&c)) {
    masque_proto::encode_capsule(tmp, masque_proto::DATAGRAM_CAPSULE_TYPE, d->payload.span());
  } else if (const auto* ack = std::get_if<masque_proto::CompressionAckCapsule>(&c)) {
    FUZZ_CHECK(ack->encode(tmp).has_value());
  } else if (const auto* close = std::get_if<masque_proto::CompressionCloseCapsule>(&c)) {
    FUZZ_CHECK(close->encode(tmp).has_value());
  } else {
    return;
  }
  auto buffer = common::BytesMut::copy_from(wire ? wire->span() : std::span<const uint8_t>(tmp));
  auto again = decode_peer_capsule(buffer);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->capsule == c);
  // One capsule must account for all the encoded bytes, with none left over.
  FUZZ_CHECK(buffer.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::Input in(data, size);
  // The seed is read before rest(), so its bytes are not part of the stream.
  orv_fuzz::Chunker chunker(in.u64());
  auto stream = in.rest();

  Outcome whole = decode_all(stream, nullptr);
  Outcome chunked = decode_all(stream, &chunker);
  FUZZ_CHECK(same(whole, chunked));
  // The whole run's capsules suffice here, as the chunked ones were just found equal.
  for (const auto& c : whole.capsules) {
    (void)debug(c.capsule);
    check_round_trip(c.capsule);
  }
  return 0;
}
