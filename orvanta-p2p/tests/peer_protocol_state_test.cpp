/*
 * Drives the protocol state of one peer connection directly, without a network, and checks its
 * decisions, the events it queues and the lines it logs. Requests for the signal channel go
 * through accept_signal_request, which claims the channel once and also picks up the client
 * description. Decoded capsules go through handle_capsule, which queues offers and answers whose
 * source is the connection's key and drops other capsules with a log line. The fixture shares a
 * log capture, cleared before each test, and gives each test a fresh state.
 */
#include <gtest/gtest.h>

#include "common/testing/log_capture.hpp"
#include "orvanta-p2p/proto/server/connection/peer_protocol_state.hpp"

namespace peer_protocol_state_test_file {

using namespace orvanta_p2p::proto::server::connection;
using common::HeaderMap;
using orvanta_p2p_proto::DecodedPeerCapsule;
using orvanta_p2p_proto::SignalingCapsulePayload;

namespace {

PubKey key(uint8_t fill) {
  PubKey k;
  k.bytes.fill(fill);
  return k;
}

struct PeerProtocolStateTest : ::testing::Test {
  // A reference, since start() hands out a capture that the fixture does not own. Lines of earlier
  // tests may still be in it, which is why SetUp clears it before anything is counted.
  common::testing::LogCapture& log = common::testing::LogCapture::start();
  // The connection is authenticated as key(0x11), so capsules built with that source are genuine
  // in these tests and those with another source are forged.
  PeerProtocolState state{key(0x11), orvanta_p2p::server::ServerSettings{}};

  void SetUp() override { log.clear(); }
  std::size_t count(std::string_view text) { return log.count(text); }

  // Decodes `wire` the way the drivers do.
  static DecodedPeerCapsule decode(const common::Bytes& wire) {
    // Decoding works on a mutable buffer, so it gets a copy and `wire` stays intact for comparison
    // with the bytes kept in the event.
    auto b = common::BytesMut::copy_from(wire.span());
    auto d = orvanta_p2p_proto::decode_peer_capsule(b);
    EXPECT_TRUE(d) << d.error().debug();
    return std::move(*d);
  }
  static common::Bytes signaling(uint64_t type, PubKey src, PubKey dst) {
    SignalingCapsulePayload p{9, src, dst, {{common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), 4433)}}};
    return orvanta_p2p_proto::encode_signaling_capsule(type, p);
  }
};

}  // namespace

TEST_F(PeerProtocolStateTest, SignalRequestDecisions) {
  // A well-formed request has a single capsule-protocol header with the value "?1". A parameter, a
  // leading space or a second header makes it a 400, even if one of two values is right. The
  // capitalised header name is accepted.
  struct Step {
    HeaderMap headers;
    std::optional<SignalRefusal> refusal;
    const char* trace;
  };
  const char* k400 = "CONNECT /signal missing or invalid capsule-protocol, respond with 400";
  const char* k409 = "CONNECT /signal already used on this connection, respond with 409";
  // One connection, requests in order: malformed ones get 400 whether claimed or not; after
  // the first claim every well-formed request gets 409 for good.
  const Step steps[] = {
      {{}, SignalRefusal::BadRequest, k400},
      {{{"capsule-protocol", "?0"}}, SignalRefusal::BadRequest, k400},
      {{{"capsule-protocol", "?1;a=b"}}, SignalRefusal::BadRequest, k400},
      {{{"capsule-protocol", " ?1"}}, SignalRefusal::BadRequest, k400},
      {{{"capsule-protocol", "?0"}, {"capsule-protocol", "?1"}}, SignalRefusal::BadRequest, k400},
      {{{"Capsule-Protocol", "?1"}}, std::nullopt, "Signal channel accepted"},
      {{{"capsule-protocol", "?1"}}, SignalRefusal::Conflict, k409},
      {{{"capsule-protocol", "?0"}}, SignalRefusal::BadRequest, k400},
      {{{"capsule-protocol", "?1"}}, SignalRefusal::Conflict, k409},
  };
  uint64_t stream = 1;
  for (const auto& s : steps) {
    log.clear();
    auto r = state.accept_signal_request(s.headers, stream);
    auto lines = log.lines();
    if (s.refusal) {
      ASSERT_FALSE(r) << stream;
      EXPECT_EQ(r.error(), *s.refusal);
    } else {
      EXPECT_TRUE(r) << stream;
    }
    // Exactly one line per request, so the decision and its stream id can be read from the same
    // line.
    ASSERT_EQ(lines.size(), 1u) << stream;
    EXPECT_NE(lines[0].find(s.trace), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(fmt::format("stream_id={}", stream)), std::string::npos) << lines[0];
    stream += 4;
  }
  EXPECT_TRUE(state.signal_claimed);
  // The accepted request is the sixth one: 1 + 5 * 4 = 21. The refused ones after it, on streams
  // 25, 29 and 33, must not overwrite the id.
  EXPECT_EQ(state.signal_stream_id, 21u);
  EXPECT_EQ(status(SignalRefusal::BadRequest), 400);
  EXPECT_EQ(status(SignalRefusal::Conflict), 409);
  // Claiming the channel is recorded in the state alone; it queues no event.
  EXPECT_TRUE(state.events.empty());

  auto ok = signal_ok_response();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers, (HeaderMap{{"capsule-protocol", "?1"}}));
}

TEST_F(PeerProtocolStateTest, ClientDescriptionRule) {
  struct Case {
    HeaderMap headers;
    std::optional<std::string> want;
  };
  // Spaces and tabs around the value are trimmed. A control byte, DEL or a byte from 0x80 up
  // rejects the whole value instead of being cut out, and a value with nothing but spaces counts
  // as none. Long values are shortened and kept: 300 characters become 128.
  const Case cases[] = {
      {{{"user-agent", "  peer-agent/1.2  "}}, "peer-agent/1.2"},
      {{{"user-agent", "\tpeer-agent/1.2\t"}}, "peer-agent/1.2"},
      {{{"user-agent", "a\x7f"}}, std::nullopt},
      {{{"user-agent", "a\x80"}}, std::nullopt},
      {{{"user-agent", "bad\x01"}, {"user-agent", "good/1"}}, std::nullopt},  // later values are not looked at
      {{{"user-agent", "   "}}, std::nullopt},
      {{{"user-agent", std::string(300, 'x')}}, std::string(128, 'x')},
      {{{"accept", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new state for each case, because a description set by an earlier one would block the later
    // ones.
    PeerProtocolState s{key(1), orvanta_p2p::server::ServerSettings{}};
    s.apply_client_description(c.headers);
    EXPECT_EQ(s.client_description, c.want);
  }
  // Set once, and applied by a refused /signal request too.
  (void)state.accept_signal_request({{"user-agent", "first/1"}}, 1);
  EXPECT_EQ(state.client_description, "first/1");
  // This value is well formed, so nothing but the set-once rule keeps it out.
  state.apply_client_description({{"user-agent", "second/2"}});
  EXPECT_EQ(state.client_description, "first/1");
}

TEST_F(PeerProtocolStateTest, OfferAndAnswerFromTheConnectionsKeyAreQueuedWithTheirBytes) {
  auto offer = signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, key(0x11), key(0x22));
  // Source and destination are the same key here. The capsule is still queued, since the source is
  // what gets checked against the connection.
  auto self_answer = signaling(orvanta_p2p_proto::ANSWER_CAPSULE_TYPE, key(0x11), key(0x11));
  state.handle_capsule(5, decode(offer));
  state.handle_capsule(5, decode(self_answer));
  // Events are queued in order of arrival, so index 0 is the offer and index 1 the answer.
  ASSERT_EQ(state.events.size(), 2u);
  auto& o = std::get<PeerEvent::Offer>(state.events[0].kind);
  EXPECT_EQ(o.session_id, 9u);
  EXPECT_EQ(o.src_pk, key(0x11));
  EXPECT_EQ(o.dst_pk, key(0x22));
  // The event keeps the capsule exactly as it was encoded, so the bytes can be passed on without
  // encoding them again.
  EXPECT_EQ(o.wire, offer);
  EXPECT_EQ(state.events[0].name(), "Offer");
  auto& a = std::get<PeerEvent::Answer>(state.events[1].kind);
  EXPECT_EQ(a.dst_pk, key(0x11));
  EXPECT_EQ(a.wire, self_answer);
  EXPECT_EQ(count("signal stream: Offer capsule"), 1u);
  EXPECT_EQ(count("signal stream: Answer capsule"), 1u);
  EXPECT_EQ(count("n=1"), 2u);
  EXPECT_EQ(count("candidates=[[::ffff:192.0.2.1]:4433]"), 2u);
}

TEST_F(PeerProtocolStateTest, ForgedSourceIsDroppedWithAWarning) {
  for (uint64_t type : {orvanta_p2p_proto::OFFER_CAPSULE_TYPE, orvanta_p2p_proto::ANSWER_CAPSULE_TYPE}) {
    PubKey forged = key(0x11);
    // The forged key differs from the connection's key in its last byte alone, so a comparison
    // that stopped short of byte 31 would let it through.
    forged.bytes[31] = 0x12;
    state.handle_capsule(5, decode(signaling(type, forged, key(0x22))));
  }
  EXPECT_TRUE(state.events.empty());
  for (const char* text : {"Dropping Offer capsule: claimed source does not match the authenticated connection",
                           "Dropping Answer capsule: claimed source does not match the authenticated connection"}) {
    ASSERT_EQ(count(text), 1u) << text;
  }
  for (const auto& l : log.lines()) {
    if (l.find("Dropping") == std::string::npos) continue;
    EXPECT_NE(l.find("WARN"), std::string::npos);
    EXPECT_NE(l.find("orvanta_p2p::proto::server::connection"), std::string::npos);
    EXPECT_NE(l.find("connection_pk=" + key(0x11).to_string()), std::string::npos);
    // 31 bytes of 0x11 print as 62 times '1', followed by "12" for the changed last byte. With
    // both keys in the line a reader can see the mismatch.
    EXPECT_NE(l.find("src_pk=" + std::string(62, '1') + "12"), std::string::npos);
  }
}

TEST_F(PeerProtocolStateTest, AFloodOfForgedCapsulesLogsOnlyAFewWarnings) {
  PubKey forged = key(0x22);
  for (int i = 0; i < 1000; ++i) state.handle_capsule(5, decode(signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, forged, key(0x33))));
  EXPECT_TRUE(state.events.empty());
  // The two bounds fit together: of 1000 dropped capsules at most 10 are logged, so at least 1000
  // - 10 = 990 must be counted as suppressed. Dropping itself is not limited, as the empty event
  // queue shows.
  EXPECT_LE(count("Dropping Offer capsule: claimed source does not match the authenticated connection"), 10u);
  EXPECT_GE(state.forged_log.suppressed(), 990u);
  // Another connection has a budget of its own.
  PeerProtocolState other{key(0x44), orvanta_p2p::server::ServerSettings{}};
  // Clears the warnings of the flood so that the count below sees just those of the second
  // connection. If the log budget were shared between connections, that warning could be
  // swallowed.
  log.clear();
  other.handle_capsule(5, decode(signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, forged, key(0x33))));
  EXPECT_EQ(count("Dropping Offer capsule"), 1u);
}

TEST_F(PeerProtocolStateTest, OtherCapsulesAreLoggedAndDropped) {
  // The last byte is the payload and shows up as context_id 2 in the log line checked below.
  auto ack = common::Bytes::copy_from(std::vector<uint8_t>{0x12, 0x01, 0x02});
  auto datagram = common::Bytes::copy_from(std::vector<uint8_t>{0x00, 0x01, 0xaa});
  state.handle_capsule(5, decode(ack));
  state.handle_capsule(5, decode(datagram));
  state.handle_capsule(5, decode(orvanta_p2p_proto::encode_observed_address_capsule(
                               common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1), 4433))));
  EXPECT_TRUE(state.events.empty());
  // All three capsules decode without error but have no use on the signal stream, so each leaves
  // one line and the connection state queues nothing.
  EXPECT_EQ(count("signal stream: unexpected capsule type"), 3u);
  EXPECT_EQ(count("capsule=CompressionAck(CompressionAckCapsule { context_id: 2 })"), 1u);
  // The address was given as plain IPv4 and is logged in its IPv6-mapped form after the round trip
  // through the encoder and decoder.
  EXPECT_EQ(count("capsule=ObservedAddress(ObservedAddressCapsule { observed_addr: [::ffff:192.0.2.1]:4433 })"), 1u);
}

}  // namespace peer_protocol_state_test_file
