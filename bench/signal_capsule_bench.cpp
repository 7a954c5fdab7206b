// Signalling hot path: a /signal stream buffer of Offer capsules (16 candidates each) decoded
// the way the drivers do it, and each Offer re-encoded. Reports capsules per second.
#include <benchmark/benchmark.h>

#include "orvanta-p2p-proto/capsule.hpp"

using namespace orvanta_p2p_proto;

namespace {

constexpr int kCapsulesPerStream = 64;

common::Bytes offer_wire(uint64_t session) {
  SignalingCapsulePayload p;
  p.session_id = session;
  p.src_pk.bytes.fill(0x11);
  p.dst_pk.bytes.fill(0x22);
  for (int i = 0; i < 16; ++i)
    p.candidates.push_back({common::SocketAddr(common::IpAddr::v4(198, 51, 100, uint8_t(i)).to_v6_mapped(), uint16_t(40000 + i))});
  return encode_signaling_capsule(OFFER_CAPSULE_TYPE, p);
}

void BM_OfferDecodeReencode(benchmark::State& state) {
  std::vector<uint8_t> stream;
  for (int i = 0; i < kCapsulesPerStream; ++i) {
    auto w = offer_wire(uint64_t(i));
    stream.insert(stream.end(), w.begin(), w.end());
  }
  for (auto _ : state) {
    auto buffer = common::BytesMut::copy_from(stream);
    auto batch = decode_peer_capsules(buffer);
    for (auto& c : batch.capsules) {
      auto& offer = std::get<OfferCapsule>(c.capsule);
      auto again = encode_signaling_capsule(OFFER_CAPSULE_TYPE, offer.payload);
      benchmark::DoNotOptimize(again);
    }
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * kCapsulesPerStream);
  state.SetBytesProcessed(state.iterations() * int64_t(stream.size()));
}
BENCHMARK(BM_OfferDecodeReencode);

}  // namespace

BENCHMARK_MAIN();
