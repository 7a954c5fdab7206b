// Header fields read by PartialDecode agree with an independent QUIC codec (ngtcp2).
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <random>
#include <vector>

#include "velk-proto/packet.hpp"

namespace packet_ngtcp2_test_file {

using namespace velk_proto;

// Packets are built with our own encoder and read by both decoders. Only rounds that both accept
// are compared, since a damaged header may be refused by one of them. The fixed seed repeats the
// same packets on each run.
TEST(PartialDecode, CrossCheckWithNgtcp2) {
  std::mt19937_64 rng(5);
  const uint32_t versions[] = {1};
  auto cid = [&](std::size_t max) {
    // The length is 0 to max inclusive, so cid(20) covers the empty ID as well as the 20-byte
    // limit of QUIC version 1.
    std::vector<uint8_t> v(rng() % (max + 1));
    for (auto& b : v) b = uint8_t(rng());
    return ConnectionId(v);
  };
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    ConnectionId dst = cid(20), src = cid(20);
    // A short header does not carry the length of its connection ID, so both decoders must be told
    // this number.
    std::size_t short_len = rng() % 21;
    ConnectionId short_dst = cid(0);
    {
      std::vector<uint8_t> b(short_len);
      for (auto& x : b) x = uint8_t(rng());
      short_dst = ConnectionId(b);
    }
    std::vector<uint8_t> pkt;
    PacketNumber pn = PacketNumber::make(rng() % 100000, 0);
    std::size_t body = 20 + rng() % 100;
    switch (rng() % 4) {
      case 0: {
        std::vector<uint8_t> tok(rng() % 8, 7);
        auto pe = Header(InitialHeader{dst, src, common::Bytes::copy_from(tok), pn, 1}).encode(pkt);
        pkt.resize(pkt.size() + body);
        // Length counts the packet number and what follows it, so it can be filled in only once
        // the body size is known.
        pe.set_length(pkt, pn.size() + body);
        break;
      }
      case 1: {
        auto pe = Header(LongHeader{rng() % 2 ? LongType::Handshake : LongType::ZeroRtt, dst, src, pn, 1}).encode(pkt);
        pkt.resize(pkt.size() + body);
        pe.set_length(pkt, pn.size() + body);
        break;
      }
      case 2:
        Header(RetryHeader{dst, src, 1}).encode(pkt);
        pkt.resize(pkt.size() + body);
        break;
      default:
        Header(ShortHeader{bool(rng() % 2), bool(rng() % 2), short_dst, pn}).encode(pkt);
        pkt.resize(pkt.size() + body);
        break;
    }
    // Sometimes damage a byte of the header: whatever both accept must still agree.
    if (rng() % 3 == 0) pkt[rng() % std::min<std::size_t>(pkt.size(), 50)] ^= uint8_t(1u << (rng() % 8));

    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), short_len);
    auto ours = PartialDecode::decode(common::BytesMut::copy_from(pkt), short_len, versions, false);
    if (rv != 0 || !ours) continue;
    ++compared;
    const auto& p = ours->packet;
    EXPECT_EQ(std::vector<uint8_t>(vc.dcid, vc.dcid + vc.dcidlen), std::vector<uint8_t>(p.dst_cid().begin(), p.dst_cid().end()));
    if (p.has_long_header()) {
      EXPECT_EQ(p.version(), vc.version);
      // The source ID sits in a different struct for each long header type. The pointer stays null
      // if none matches, and the assertion below catches that.
      const ConnectionId* s = nullptr;
      if (auto* h = std::get_if<ProtectedInitialHeader>(&p.header())) s = &h->src_cid;
      if (auto* h = std::get_if<ProtectedLongHeader>(&p.header())) s = &h->src_cid;
      if (auto* h = std::get_if<RetryHeader>(&p.header())) s = &h->src_cid;
      if (auto* h = std::get_if<VersionNegotiateHeader>(&p.header())) s = &h->src_cid;
      ASSERT_TRUE(s);
      EXPECT_EQ(std::vector<uint8_t>(vc.scid, vc.scid + vc.scidlen), std::vector<uint8_t>(s->begin(), s->end()));
    } else {
      EXPECT_EQ(vc.version, 0u);
    }
  }
  // Guards against a loop that passes because nearly every round was skipped. About a third of the
  // 3000 packets are damaged, so well over half should still be compared.
  EXPECT_GT(compared, 1500);
}

}  // namespace packet_ngtcp2_test_file
