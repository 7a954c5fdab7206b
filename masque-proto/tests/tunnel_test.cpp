/*
 * Drives a tunnel by hand through its public fields and calls, with no sockets, streams or clock:
 * bytes of a client stream go in through handle_stream_data, and the tests look at the queues,
 * counters, state and log lines that result. Small builders encode capsules, and two factories
 * give a tunnel waiting for its context or one already past the ASSIGN and ACK exchange. Client
 * payloads end in transmit_queue or local_queue and leave as batches, while relayed datagrams and
 * answers leave through the take_client and pop_client calls. Time is passed in as an Instant, so
 * deadlines are exact. A LogCapture has to be started before the step whose lines it counts.
 */
#include "masque-proto/proxy/tunnel.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"

namespace tunnel_test_file {

using common::Bytes;
using common::Instant;
using common::IpAddr;
using common::SocketAddr;
using namespace masque_proto;
using namespace masque_proto::proxy;
using namespace std::chrono_literals;

namespace {

// A fixed instant, 1000 seconds on the tunnel's time scale. Deadlines are checked as exact sums
// from it, such as T0 + 5s.
const Instant T0 = Instant::from_nanos(int64_t{1000} * 1000000000);
const SocketAddr kTarget(IpAddr::v4(192, 0, 2, 1), 4433);

using common::testing::LogCapture;

// A capsule budget as one client's tunnel sees it: nothing else holds it, and every tunnel gives
// back what it was granted as it goes.
const CapsuleGate& gate() {
  // Function statics, so whatever the gate keeps of them outlives every tunnel. All tests share
  // this one budget, which works because tunnels return their grants. The gate comes last because
  // it is built from the other three.
  static common::SourceBudget budget(16 * 1024 * 1024, 256 * 1024);
  static const IpAddr source = IpAddr::v4(198, 51, 100, 7);
  static const common::async::Waker waker;
  static const CapsuleGate g{budget, source, waker};
  return g;
}

std::vector<uint8_t> capsule(uint64_t type, std::span<const uint8_t> value) {
  std::vector<uint8_t> out;
  encode_capsule(out, type, value);
  return out;
}
std::vector<uint8_t> assign(uint64_t ctx, uint8_t version = 0) {
  std::vector<uint8_t> v;
  write_varint(ctx, v);
  v.push_back(version);
  if (version == 4) v.insert(v.end(), {192, 0, 2, 1, 0x11, 0x51});
  return capsule(COMPRESSION_ASSIGN_CAPSULE_TYPE, v);
}
std::vector<uint8_t> close_cap(uint64_t ctx) {
  std::vector<uint8_t> v;
  write_varint(ctx, v);
  return capsule(COMPRESSION_CLOSE_CAPSULE_TYPE, v);
}
// Wraps a bound UDP payload in a DATAGRAM capsule. For a one-byte context id and an IPv4 target, 8
// bytes precede the data: id 1, version 1, address 4, port 2. So len 3 gives a capsule value of 11
// bytes, and the byte counts in the tests below follow from that. The encoded result is used
// unchecked, so the arguments must be ones that encode.
std::vector<uint8_t> datagram(uint64_t ctx, const SocketAddr& target, std::size_t len, uint8_t fill = 0x61) {
  std::vector<uint8_t> payload(len, fill);
  auto bp = BoundPayload::encode(ctx, target, payload);
  return capsule(DATAGRAM_CAPSULE_TYPE, bp->span());
}
// Copies the vector into storage owned by the Bytes. Queued payloads can be slices of the chunk
// they came in, so they must not depend on a test's temporary vector.
Bytes bytes(const std::vector<uint8_t>& v) { return Bytes::copy_from(v); }
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sets by hand the state and the five second deadline that mount would set. As mount is not
// called, the queue and byte limits keep the values the constructor gives them; a test about a
// limit sets that field itself.
Tunnel awaiting(TunnelTransport kind = TunnelTransport::Http2, std::shared_ptr<const TargetPolicy> policy = nullptr) {
  Tunnel t(std::move(policy), true, kind);
  t.state = TunnelState::AwaitingCompressionCapsule;
  t.assignment_deadline = T0 + 5s;
  return t;
}
// Reaches Active by the real route, an ASSIGN for context 2, so 2 is the id that later datagrams
// must carry.
Tunnel active(TunnelTransport kind = TunnelTransport::Http2, std::shared_ptr<const TargetPolicy> policy = nullptr) {
  Tunnel t = awaiting(kind, std::move(policy));
  EXPECT_TRUE(t.handle_stream_data(bytes(assign(2)), T0, gate()));
  std::vector<uint8_t> out;
  // The ACK is taken out here so that the answer queue is empty when a test starts. Left in, it
  // would come first in all client output and count towards the limit on waiting answers.
  EXPECT_EQ(t.take_client_output(100, out), 3u);  // the ACK
  return t;
}

// Collects client output until a call yields nothing. The chunk is appended after each successful
// call, so the result is right only while each call replaces the chunk's contents instead of
// adding to them.
std::vector<uint8_t> take_all(Tunnel& t) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk;
  while (t.take_client_output(1 << 20, chunk)) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

}  // namespace

// ---- compression contexts ----------------------------------------------------------------------

TEST(Tunnel, AssignSplitAcrossCallsActivatesAndAcks) {
  Tunnel t = awaiting();
  auto a = assign(2);
  auto tail = close_cap(8);
  // Two bytes are too few for the capsule, so they wait in stream_buffer and the state must not
  // move yet.
  ASSERT_TRUE(t.handle_stream_data(bytes({a.begin(), a.begin() + 2}), T0, gate()));
  EXPECT_EQ(t.state, TunnelState::AwaitingCompressionCapsule);
  // The rest of the ASSIGN, and the start of another capsule.
  ASSERT_TRUE(t.handle_stream_data(bytes(cat({{a.begin() + 2, a.end()}, {tail.begin(), tail.begin() + 1}})), T0, gate()));
  EXPECT_EQ(t.state, TunnelState::Active);
  EXPECT_EQ(t.context, 2u);
  // Activation clears the assignment deadline; a tunnel with a context has no timer left from
  // waiting for one.
  EXPECT_FALSE(t.next_deadline());
  // Just the first byte of the CLOSE is left. The completed ASSIGN must be removed from the buffer
  // without taking bytes of the capsule behind it.
  EXPECT_EQ(t.stream_buffer.size(), 1u);

  std::vector<uint8_t> out;
  // Answers are not split. A limit of 2 cannot hold the 3-byte ACK, so nothing is written and the
  // ACK stays queued for the next call, where a limit of 3 fits it exactly.
  EXPECT_FALSE(t.take_client_output(2, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(t.take_client_output(3, out), 3u);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x12, 0x01, 0x02}));
  EXPECT_FALSE(t.take_client_output(3, out));
}

TEST(Tunnel, RepeatedContextIdEndsTheTunnel) {
  Tunnel t = active();
  // Something is put in the client and transmit queues first, so that the checks for empty queues
  // below show that ending the tunnel clears them.
  t.relay_to_client(kTarget, std::vector<uint8_t>(10));
  t.queue_transmit(kTarget, bytes({1}));
  auto& logs = LogCapture::start();
  // Context 2 is still registered, so assigning it again is malformed rather than merely refused.
  // The call itself still succeeds: the end shows in run_state and not as an error. The ASSIGN for
  // 4 behind it in the same chunk gets no answer.
  ASSERT_TRUE(t.handle_stream_data(bytes(cat({assign(2), assign(4)})), T0, gate()));
  EXPECT_EQ(t.run_state, TunnelRunState::Ending);
  EXPECT_EQ(logs.count("a repeated context id is malformed; ending the tunnel"), 1u);
  EXPECT_TRUE(t.answers.empty() && t.client_queue.empty() && t.transmit_queue.empty() && t.local_queue.empty());
  EXPECT_EQ(t.client_queued_bytes, 0u);
  EXPECT_TRUE(t.stream_buffer.empty());
  // An ended tunnel takes nothing more.
  ASSERT_TRUE(t.handle_stream_data(bytes(assign(6)), T0, gate()));
  EXPECT_TRUE(t.answers.empty());
}

TEST(Tunnel, RefusedAssignmentsAreAnsweredWithClose) {
  struct Case {
    bool start_active;
    uint64_t ctx;
    uint8_t version;
    // The text the tunnel logs for the refusal. It ties each row to one particular check, since
    // all rows produce the same kind of answer.
    const char* reason;
  } cases[] = {
      {true, 4, 0, "tunnel is not awaiting a context assignment"},
      {false, 0, 0, "context id 0 is reserved and cannot be assigned"},
      {false, 3, 0, "context ids allocated by a client must be even"},
      {false, 2, 4, "only uncompressed contexts are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Tunnel t = c.start_active ? active() : awaiting();
    // Taken before the refused capsules so that they can be compared afterwards: a refusal must
    // leave the state, the registered context and the deadline as they were, and the tunnel
    // running.
    const auto state = t.state;
    const auto ctx = t.context;
    const auto deadline = t.next_deadline();
    auto& logs = LogCapture::start();
    ASSERT_TRUE(t.handle_stream_data(bytes(assign(c.ctx, c.version)), T0, gate()));
    ASSERT_TRUE(t.handle_stream_data(bytes(assign(c.ctx, c.version)), T0, gate()));  // the same again
    EXPECT_EQ(logs.count(std::string("reason=") + c.reason), 2u);
    EXPECT_EQ(logs.count("declining COMPRESSION_ASSIGN"), 2u);
    EXPECT_EQ(logs.count("the same answer is already waiting; not queueing it twice"), 1u);
    // Two refusals, one CLOSE. The second answer equals the one still waiting, so the client gets
    // it once.
    EXPECT_EQ(take_all(t), close_cap(c.ctx));
    EXPECT_EQ(t.state, state);
    EXPECT_EQ(t.context, ctx);
    EXPECT_EQ(t.next_deadline(), deadline);
    EXPECT_EQ(t.run_state, TunnelRunState::Running);
  }
}

// A client that applies the answers in the order they arrive must end on the proxy's context,
// even when an answer repeats one still waiting behind others.
TEST(Tunnel, RepeatedAnswerGoesBehindTheAnswersQueuedSinceTheEqualOne) {
  // Why position matters, with the first case below: the queue grows to ACK 2, ACK 4, CLOSE 2, and
  // then ASSIGN 2 is accepted. Dropping the new ACK 2 as a duplicate would leave CLOSE 2 last, and
  // the client would think context 2 closed while the proxy uses it. Removing the old ACK 2 and
  // adding the new one at the end gives ACK 4, CLOSE 2, ACK 2.
  const std::vector<uint8_t> ack2{0x12, 0x01, 0x02}, ack4{0x12, 0x01, 0x04};
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> answers;
  } cases[] = {
      // The second ASSIGN 2 is refused while 4 is registered; the third is accepted.
      {"a refusal of the same id in between", cat({assign(2), close_cap(2), assign(4), assign(2), close_cap(4), assign(2)}),
       cat({ack4, close_cap(2), ack2})},
      {"another context acknowledged in between", cat({assign(2), close_cap(2), assign(4), close_cap(4), assign(2)}), cat({ack4, ack2})},
      {"nothing in between", cat({assign(2), close_cap(2), assign(2)}), ack2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel t = awaiting();
    auto& logs = LogCapture::start();
    // The whole exchange goes in as one chunk, so no answer is taken in between and equal answers
    // do meet in the queue.
    ASSERT_TRUE(t.handle_stream_data(bytes(c.stream), T0, gate()));
    EXPECT_EQ(t.context, 2u);
    EXPECT_EQ(logs.count("the same answer is already waiting; not queueing it twice"), 1u);
    EXPECT_EQ(take_all(t), c.answers);
  }
}

TEST(Tunnel, NinthWaitingAnswerEndsTheTunnel) {
  Tunnel t = awaiting();
  auto& logs = LogCapture::start();
  // Odd ids are refused, so each of these eight gets a CLOSE. The ids differ because equal answers
  // would be merged and the queue would not grow.
  for (uint64_t id = 1; id <= 15; id += 2) ASSERT_TRUE(t.handle_stream_data(bytes(assign(id)), T0, gate()));
  EXPECT_EQ(t.answers.size(), 8u);
  EXPECT_TRUE(t.is_running());
  // The ninth distinct answer passes the limit of 8. The tunnel ends instead of dropping an
  // answer, and the call still returns success.
  ASSERT_TRUE(t.handle_stream_data(bytes(assign(17)), T0, gate()));
  EXPECT_EQ(t.run_state, TunnelRunState::Ending);
  EXPECT_TRUE(t.answers.empty());
  EXPECT_EQ(logs.count("ending the tunnel: too many answers waiting for a stream that will not take them max=8"), 1u);
}

TEST(Tunnel, CloseOfTheRegisteredContextGoesBackToAwaiting) {
  Tunnel t = active();
  t.relay_to_client(kTarget, std::vector<uint8_t>(10));
  ASSERT_EQ(t.client_queue.size(), 1u);
  auto& logs = LogCapture::start();
  // A close for another id must not touch the registered context or the payload queued under it.
  ASSERT_TRUE(t.handle_stream_data(bytes(close_cap(6)), T0, gate()));  // not registered: ignored
  EXPECT_EQ(logs.count("COMPRESSION_CLOSE for a context that is not registered; ignore context_id=6"), 1u);
  EXPECT_EQ(t.state, TunnelState::Active);

  // Closing context 2 drops the queued payload, which was encoded with that id. The wait for a new
  // assignment starts from the time of the close: T0 + 1s plus five seconds gives T0 + 6s.
  ASSERT_TRUE(t.handle_stream_data(bytes(close_cap(2)), T0 + 1s, gate()));
  EXPECT_EQ(logs.count("context closed by the peer context_id=2"), 1u);
  EXPECT_EQ(t.state, TunnelState::AwaitingCompressionCapsule);
  EXPECT_FALSE(t.context);
  EXPECT_TRUE(t.client_queue.empty());
  EXPECT_EQ(t.client_queued_bytes, 0u);
  EXPECT_EQ(t.next_deadline(), T0 + 6s);
  EXPECT_TRUE(t.answers.empty());  // no answer to a close

  // Once closed, an id may be assigned again. The same ASSIGN while 2 was still registered would
  // have ended the tunnel.
  ASSERT_TRUE(t.handle_stream_data(bytes(assign(2)), T0 + 2s, gate()));
  EXPECT_EQ(t.state, TunnelState::Active);
  EXPECT_EQ(take_all(t), (std::vector<uint8_t>{0x12, 0x01, 0x02}));
}

TEST(Tunnel, ClientAckIsIgnored) {
  Tunnel t = active();
  auto& logs = LogCapture::start();
  std::vector<uint8_t> id{2};
  // The capsule is well formed and names the registered context, yet it has no effect beyond the
  // log line. An ACK with trailing bytes is treated differently and fails the stream.
  ASSERT_TRUE(t.handle_stream_data(bytes(capsule(COMPRESSION_ACK_CAPSULE_TYPE, id)), T0, gate()));
  EXPECT_EQ(logs.count("unexpected stream capsule. Ignore"), 1u);
  EXPECT_EQ(t.state, TunnelState::Active);
}

TEST(Tunnel, NoAssignmentAfterMountEndsTheTunnel) {
  Tunnel t(nullptr, true, TunnelTransport::Http2);
  t.mount(SocketAddr(IpAddr::v4(127, 0, 0, 1), 40000), 128, 81632, 262144, T0);
  EXPECT_EQ(t.state, TunnelState::AwaitingCompressionCapsule);
  EXPECT_EQ(t.next_deadline(), T0 + 5s);
  // on_timer returns true just when it acts. The deadline is inclusive: nothing happens at T0 +
  // 4s, and at exactly T0 + 5s the tunnel ends. The deadline is then cleared, so the later call
  // finds nothing to do.
  EXPECT_FALSE(t.on_timer(T0 + 4s));
  auto& logs = LogCapture::start();
  EXPECT_TRUE(t.on_timer(T0 + 5s));
  EXPECT_EQ(logs.count("ending the tunnel: no compression assignment arrived"), 1u);
  EXPECT_EQ(t.run_state, TunnelRunState::Ending);
  EXPECT_FALSE(t.next_deadline());
  EXPECT_FALSE(t.on_timer(T0 + 10s));
}

TEST(Tunnel, MalformedCapsuleEmptiesTheBufferAndFails) {
  Tunnel t = active();
  // A partial capsule is buffered first, then a malformed ACK arrives behind it.
  auto d = datagram(2, kTarget, 20);
  // The id 2 takes one byte, which leaves the 9 as the unexpected trailing byte.
  std::vector<uint8_t> bad_ack = capsule(COMPRESSION_ACK_CAPSULE_TYPE, std::vector<uint8_t>{2, 9});
  ASSERT_TRUE(t.handle_stream_data(bytes({d.begin(), d.begin() + 5}), T0, gate()));
  // The second chunk completes the buffered datagram and then hits the bad ACK. Capsules are
  // handled one after another, so what came before the malformed one keeps its effect, while the
  // buffer is emptied on failure.
  auto r = t.handle_stream_data(bytes(cat({{d.begin() + 5, d.end()}, bad_ack})), T0, gate());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "COMPRESSION_ACK value has unexpected trailing bytes");
  EXPECT_TRUE(t.stream_buffer.empty());
  EXPECT_EQ(t.transmit_queue.size(), 1u);  // the datagram before it went through

  // The same on the unbuffered path, and an oversized length.
  Tunnel u = active();
  auto r2 = u.handle_stream_data(bytes(bad_ack), T0, gate());
  ASSERT_FALSE(r2);
  // The top two bits of 0x80 announce a four-byte varint, and the rest reads 0x00010001, which is
  // 65537, one above the maximum. No value byte has arrived yet: the length alone is enough to
  // refuse it, so the tunnel does not wait for or buffer such a value.
  std::vector<uint8_t> huge{0x00, 0x80, 0x01, 0x00, 0x01};  // DATAGRAM with a 4-byte length of 65537
  auto r3 = active().handle_stream_data(bytes(huge), T0, gate());
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().display(), "capsule value length 65537 exceeds maximum 65536");
}

// ---- payloads from the client ------------------------------------------------------------------

TEST(Tunnel, DatagramCapsulePayloadReachesTheTransmitQueueWithoutCopy) {
  Tunnel t = active();
  Bytes chunk = bytes(cat({datagram(2, kTarget, 3), datagram(2, kTarget, 5)}));
  ASSERT_TRUE(t.handle_stream_data(chunk, T0, gate()));
  ASSERT_EQ(t.transmit_queue.size(), 2u);
  EXPECT_EQ(t.transmit_queue[0].target, kTarget);
  EXPECT_EQ(t.transmit_queue[0].payload, Bytes::copy_from("aaa"));
  // Both payloads must point into the chunk's own storage. Had they been copied, their addresses
  // would lie elsewhere. This holds for capsules that arrive whole in one chunk.
  EXPECT_GE(t.transmit_queue[0].payload.data(), chunk.data());
  EXPECT_LT(t.transmit_queue[1].payload.data(), chunk.data() + chunk.size());
  EXPECT_EQ(t.rx_datagrams, 2u);
  // Counts the capsule values, 8 header bytes plus 3 and 8 plus 5. The capsule type and length are
  // left out.
  EXPECT_EQ(t.rx_bytes, 11u + 13u);
}

TEST(Tunnel, ContextZeroEndsTheTunnelInAnyState) {
  // Context 0 ends the tunnel even while it is awaiting an assignment, where a datagram for
  // another context is just dropped.
  for (bool is_active : {false, true}) {
    Tunnel t = is_active ? active() : awaiting();
    auto& logs = LogCapture::start();
    ASSERT_TRUE(t.handle_stream_data(bytes(datagram(0, kTarget, 3)), T0, gate()));
    EXPECT_EQ(t.run_state, TunnelRunState::Ending);
    EXPECT_EQ(logs.count("ending the tunnel: the client used HTTP Datagram context id 0, which a bound tunnel reserves and never carries"), 1u);
  }
  Tunnel h3 = active(TunnelTransport::Http3);
  // HTTP/3 datagrams come without a capsule around them. This one stops after the version byte,
  // and still ends the tunnel instead of being dropped as malformed: the context id is judged
  // before the rest is parsed.
  h3.handle_datagram(bytes({0x00, 0x04}));
  EXPECT_EQ(h3.run_state, TunnelRunState::Ending);
}

TEST(Tunnel, WrongOrMalformedPayloadsAreDropped) {
  Tunnel t = active();
  auto& logs = LogCapture::start();
  ASSERT_TRUE(t.handle_stream_data(bytes(datagram(6, kTarget, 3)), T0, gate()));
  // Context 2 is right, but 9 is no IP version. The row before it has a valid body under the wrong
  // context, so the two drops come from different checks.
  ASSERT_TRUE(t.handle_stream_data(bytes(capsule(DATAGRAM_CAPSULE_TYPE, std::vector<uint8_t>{0x02, 0x09})), T0, gate()));
  EXPECT_EQ(logs.count("dropping malformed MASQUE HTTP Datagram error=unexpected HTTP Datagram context id 6; expected 2"), 1u);
  EXPECT_EQ(logs.count("dropping malformed MASQUE HTTP Datagram error=invalid IP version 9 (must be 4 or 6)"), 1u);
  EXPECT_TRUE(t.transmit_queue.empty());
  EXPECT_TRUE(t.is_running());
  // Dropped payloads still count as received once the tunnel is active. Before that they do not,
  // as the awaiting tunnel below shows with a count of 0.
  EXPECT_EQ(t.rx_datagrams, 2u);

  Tunnel h3 = active(TunnelTransport::Http3);
  h3.handle_datagram(bytes({0x02}));
  EXPECT_EQ(logs.count("dropping a malformed MASQUE datagram error=bound UDP payload is missing its IP version"), 1u);

  Tunnel early = awaiting();
  ASSERT_TRUE(early.handle_stream_data(bytes(datagram(2, kTarget, 3)), T0, gate()));
  EXPECT_EQ(logs.count("dropping UDP proxy payload: MASQUE tunnel not Active tunnel_state=AwaitingCompressionCapsule"), 1u);
  EXPECT_EQ(early.rx_datagrams, 0u);
}

TEST(Tunnel, PolicyDeniedTargetIsCountedButNotQueued) {
  auto parsed = TargetPolicy::create(std::nullopt, "192.0.2.0/24");
  auto policy = std::make_shared<const TargetPolicy>(parsed.policy);
  Tunnel t = active(TunnelTransport::Http2, policy);
  auto& logs = LogCapture::start();
  ASSERT_TRUE(t.handle_stream_data(bytes(datagram(2, kTarget, 3)), T0, gate()));
  ASSERT_TRUE(t.handle_stream_data(bytes(datagram(2, SocketAddr(IpAddr::v4(198, 51, 100, 1), 53), 3)), T0, gate()));
  EXPECT_EQ(logs.count("dropping UDP proxy payload: the target is not one this proxy relays to target=192.0.2.1:4433"), 1u);
  EXPECT_EQ(t.rx_datagrams, 2u);
  ASSERT_EQ(t.transmit_queue.size(), 1u);
  EXPECT_EQ(t.transmit_queue[0].target.port, 53);

  // Sources are judged too.
  t.relay_to_client(kTarget, std::vector<uint8_t>(4));
  EXPECT_EQ(logs.count("dropping local UDP datagram: the source is not one this proxy relays to source=192.0.2.1:4433"), 1u);
  EXPECT_TRUE(t.client_queue.empty());
  // A refused source is not counted at all, unlike a datagram shed for lack of room, which counts
  // in tx_datagrams and in tx_dropped.
  EXPECT_EQ(t.tx_datagrams, 0u);
}

TEST(Tunnel, WithoutAPolicyTheAddressesOfThisHostAndItsLinkAreStillRefused) {
  Tunnel t = active();  // no rule configured
  ASSERT_FALSE(t.target_policy);
  auto& logs = LogCapture::start();
  // The order matters: entries 0, 3 and 5 are used again further down as sources, and the log
  // lines expected there name their addresses. The mapped IPv6 entries check that such a form is
  // judged as the IPv4 address inside it.
  const SocketAddr this_host[] = {SocketAddr(IpAddr::v4(0, 0, 0, 0), 53),
                                  SocketAddr(IpAddr::unspecified_v6(), 53),
                                  SocketAddr(IpAddr::v4(0, 0, 0, 0).to_v6_mapped(), 53),
                                  SocketAddr(IpAddr::v4(127, 0, 0, 1), 53),
                                  SocketAddr(*IpAddr::parse("::1"), 53),
                                  SocketAddr(IpAddr::v4(169, 254, 169, 254), 80),
                                  SocketAddr(IpAddr::v4(169, 254, 169, 254).to_v6_mapped(), 80),
                                  SocketAddr(*IpAddr::parse("fe80::1"), 80)};
  for (const auto& target : this_host) ASSERT_TRUE(t.handle_stream_data(bytes(datagram(2, target, 3)), T0, gate()));
  EXPECT_EQ(logs.count("dropping UDP proxy payload: the target is not one this proxy relays to"), std::size(this_host));
  EXPECT_TRUE(t.transmit_queue.empty());
  EXPECT_EQ(t.rx_datagrams, std::size(this_host));

  // Nor is anything relayed to the client from there.
  t.relay_to_client(this_host[0], std::vector<uint8_t>(4));
  t.relay_to_client(this_host[3], std::vector<uint8_t>(4));
  t.relay_to_client(this_host[5], std::vector<uint8_t>(4));
  EXPECT_EQ(logs.count("dropping local UDP datagram: the source is not one this proxy relays to source=0.0.0.0:53"), 1u);
  EXPECT_EQ(logs.count("dropping local UDP datagram: the source is not one this proxy relays to source=127.0.0.1:53"), 1u);
  EXPECT_EQ(logs.count("dropping local UDP datagram: the source is not one this proxy relays to source=169.254.169.254:80"),
            1u);
  EXPECT_TRUE(t.client_queue.empty());

  // An ordinary target still goes out.
  ASSERT_TRUE(t.handle_stream_data(bytes(datagram(2, kTarget, 3)), T0, gate()));
  EXPECT_EQ(t.transmit_queue.size(), 1u);
}

TEST(Tunnel, LocalTargetIsDeliveredWithTheSendersPort) {
  struct Range {
    uint16_t low, high;
  };
  auto pool = ProxyEndpointPool::create(SocketAddr(IpAddr::unspecified_v6(), 8443), std::vector<Range>{{41000, 41031}},
                                        {IpAddr::v4(192, 0, 2, 1)});
  std::array<uint8_t, 32> ka{}, kb{};
  kb.fill(7);
  auto ea = pool->take(ka);
  auto eb = pool->take(kb);
  ASSERT_TRUE(ea && eb);
  // Written in mapped form although the pool was given plain IPv4, so the lookup has to treat both
  // as the same address.
  const SocketAddr b_public(*IpAddr::parse("::ffff:192.0.2.1"), eb->port());

  Tunnel a = active();
  a.pool = pool;
  // Without an endpoint of its own the sender has no port that the receiver could see as the
  // source, so the datagram takes the ordinary route.
  a.handle_stream_data(bytes(datagram(2, b_public, 3)), T0, gate());
  ASSERT_EQ(a.transmit_queue.size(), 1u);  // no own endpoint yet: relayed
  (void)a.transmit_queue.pop_front();

  a.own_endpoint = ea->bind_addr;
  a.handle_stream_data(bytes(datagram(2, b_public, 3)), T0, gate());
  ASSERT_EQ(a.local_queue.size(), 1u);
  auto d = *a.pop_local_delivery();
  EXPECT_EQ(d.endpoint, eb->bind_addr);
  // The receiver sees the address the sender had aimed at, joined with the sender's own port, so a
  // reply to that source can find its way back through the same lookup.
  EXPECT_EQ(d.source, SocketAddr(b_public.ip, ea->port()));
  EXPECT_EQ(d.payload, Bytes::copy_from("aaa"));

  // A port nobody holds, or local delivery switched off: relayed.
  uint16_t unheld = 41000;
  while (unheld == ea->port() || unheld == eb->port()) ++unheld;
  // The search above starts at 41000 and skips at most two held ports, so it stops at 41002 at the
  // latest, still inside the pool's range. The address is thus the proxy's own and just the
  // missing holder makes the datagram be relayed.
  a.handle_stream_data(bytes(datagram(2, SocketAddr(IpAddr::v4(192, 0, 2, 1), unheld), 3)), T0, gate());
  EXPECT_TRUE(a.local_queue.empty());
  ASSERT_EQ(a.transmit_queue.size(), 1u);
  EXPECT_EQ(a.transmit_queue.take_front().target.port, unheld);
  a.local_delivery = false;
  a.handle_stream_data(bytes(datagram(2, b_public, 3)), T0, gate());
  EXPECT_TRUE(a.local_queue.empty());
  ASSERT_EQ(a.transmit_queue.size(), 1u);
  EXPECT_EQ(a.transmit_queue[0].target, b_public);
}

TEST(Tunnel, FullQueuesDropTheOldest) {
  Tunnel t = active();
  t.queue_limit = 3;
  auto& logs = LogCapture::start();
  // With room for 3, the five datagrams 0 to 4 push out 0 and 1, so 2 is at the front. The local
  // queue has the same limit but is counted separately: 0 to 3 push out 0.
  for (uint8_t i = 0; i < 5; ++i) t.queue_transmit(kTarget, bytes({i}));
  ASSERT_EQ(t.transmit_queue.size(), 3u);
  EXPECT_EQ(t.transmit_queue[0].payload, bytes({2}));
  EXPECT_EQ(logs.count("the tunnel's transmit queue is full; dropping the oldest datagram"), 2u);
  for (uint8_t i = 0; i < 4; ++i) t.queue_local_delivery(LocalDelivery{kTarget, kTarget, bytes({i})});
  ASSERT_EQ(t.local_queue.size(), 3u);
  EXPECT_EQ(t.local_queue[0].payload, bytes({1}));
  EXPECT_EQ(logs.count("the tunnel's local delivery queue is full; dropping the oldest datagram"), 1u);
  // Each shed datagram is counted against what came from the client; none towards it.
  EXPECT_EQ(t.rx_dropped, 3u);
  EXPECT_EQ(t.tx_dropped, 0u);
}

// ---- payloads for the client -------------------------------------------------------------------

TEST(Tunnel, Http2PacksWholeCapsulesWithinTheLimit) {
  Tunnel t = active();
  t.relay_to_client(kTarget, std::vector<uint8_t>(92, 1));   // encoded: 100 bytes
  t.relay_to_client(kTarget, std::vector<uint8_t>(192, 2));  // encoded: 200 bytes
  EXPECT_EQ(t.client_queued_bytes, 300u);
  EXPECT_EQ(t.tx_datagrams, 2u);
  EXPECT_EQ(t.tx_bytes, 300u);
  std::vector<uint8_t> out;
  // The first capsule takes 103 bytes: type 0x00, the two-byte length 0x40 0x64 for 100, and the
  // 100-byte payload. The second needs 203, and 306 exceeds 250, so it waits whole instead of
  // being cut.
  EXPECT_EQ(t.take_client_output(250, out), 103u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x40);
  EXPECT_EQ(out[2], 100);
  auto decoded = BoundPayload::decode(Bytes::copy_from(std::span(out).subspan(3)), 2);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->addr, kTarget);
  // The queued byte count covers encoded payloads without the capsule headers, so it falls by 100
  // and not by 103.
  EXPECT_EQ(t.client_queued_bytes, 200u);
  EXPECT_FALSE(t.take_client_output(100, out));

  std::vector<Bytes> chunks;
  // The same queue can be emptied as chunks instead of being copied into one vector. The capsule
  // header and payload arrive as a single chunk.
  EXPECT_EQ(t.take_client_chunks(1000, chunks), 203u);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(t.client_queued_bytes, 0u);
}

TEST(Tunnel, Http3TakesOnlyAnswersThroughTheStream) {
  Tunnel t = awaiting(TunnelTransport::Http3);
  ASSERT_TRUE(t.handle_stream_data(bytes(assign(2)), T0, gate()));
  t.relay_to_client(kTarget, std::vector<uint8_t>(10));
  std::vector<uint8_t> out;
  // Just the ACK goes through the stream. The payload stays queued for pop_client_payload, since
  // over HTTP/3 it travels as a datagram of its own.
  EXPECT_EQ(t.take_client_output(100, out), 3u);
  EXPECT_FALSE(t.take_client_output(100, out));
  auto p = t.pop_client_payload();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 18u);  // the bound payload alone
  EXPECT_EQ(t.client_queued_bytes, 0u);
  EXPECT_EQ(BoundPayload::decode(*p, 2)->payload.size(), 10u);
  // Alone in its storage, with room for the longest quarter stream id in front.
  const std::vector<uint8_t> quarter_id(kClientHeadroom, 0x3f);
  // Moved, not copied: prepending in place needs a single holder of the storage, and a copy would
  // leave p as a second one.
  Bytes datagram = std::move(*p);
  {
    // A second holder makes try_prepend refuse, since writing in front would touch shared storage.
    // When the scope ends the holder is gone and the same call succeeds.
    const Bytes other = datagram;
    EXPECT_FALSE(datagram.try_prepend(quarter_id));
  }
  ASSERT_TRUE(datagram.try_prepend(quarter_id));
  EXPECT_EQ(datagram.size(), kClientHeadroom + 18u);
}

// What goes towards the client is written into storage the relaying thread takes back once the
// datagram has gone: the next one lands in the same block, still with room in front for the
// quarter stream id. A datagram too large for a block gets storage of its own.
TEST(Tunnel, RelayedPayloadsReuseTheStorageOfThoseThatWent) {
  for (TunnelTransport kind : {TunnelTransport::Http3, TunnelTransport::Http2}) {
    SCOPED_TRACE(kind == TunnelTransport::Http3 ? "HTTP/3" : "HTTP/2");
    Tunnel t = active(kind);
    // Large enough that the 9000-byte datagram below is not shed for lack of budget.
    t.client_byte_budget = 1 << 20;
    t.relay_to_client(kTarget, std::vector<uint8_t>(1200, 7));
    auto first = t.pop_client_payload();
    ASSERT_TRUE(first);
    const uint8_t* at = first->data();
    // Without this the payload would still hold its block, and the next datagram could not be
    // written to the same address.
    first.reset();  // sent: its storage goes back
    // The heap's own free memory goes to others meanwhile; the storage does not.
    const std::vector<uint8_t> meanwhile(1000);
    t.relay_to_client(kTarget, std::vector<uint8_t>(1200, 8));
    auto second = t.pop_client_payload();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data(), at);
    EXPECT_EQ(second->span().back(), 8);
    if (kind == TunnelTransport::Http3) {
      EXPECT_TRUE(second->try_prepend(std::vector<uint8_t>(kClientHeadroom, 0x3f)));
    }

    // A large one is whole, in storage of its own, and does not disturb the next.
    t.relay_to_client(kTarget, std::vector<uint8_t>(9000, 9));
    auto large = t.pop_client_payload();
    ASSERT_TRUE(large);
    EXPECT_GT(large->size(), 9000u);
    EXPECT_NE(large->data(), at);
    EXPECT_EQ(large->span().back(), 9);
  }
}

TEST(Tunnel, RelayLimits) {
  {  // HTTP/2: a capsule may declare at most 65536 bytes.
    Tunnel t = active();
    t.client_byte_budget = 1 << 20;
    auto& logs = LogCapture::start();
    // With its 8 header bytes the value is 65537, one too many. The budget was raised to 1 MiB so
    // that the capsule limit is what sheds it.
    t.relay_to_client(kTarget, std::vector<uint8_t>(65537 - 8));
    EXPECT_EQ(logs.count("a relayed datagram is longer than a capsule may declare; shedding it value=65537 max=65536"), 1u);
    EXPECT_TRUE(t.client_queue.empty());
    EXPECT_EQ(t.tx_datagrams, 1u);  // counted although shed
    // A value of 65536 is allowed, but its length needs a four-byte varint, so the capsule is 1 +
    // 4 + 65536 = 65541 bytes. A write limit of 65540 can never take it and it is shed at once
    // instead of blocking the queue; at 65541 it fits.
    t.max_client_write = 65540;
    t.relay_to_client(kTarget, std::vector<uint8_t>(65536 - 8));
    EXPECT_EQ(logs.count("a relayed datagram is larger than the client's transport can ever write; shedding it write=65541 max=65540"), 1u);
    t.max_client_write = 65541;
    t.relay_to_client(kTarget, std::vector<uint8_t>(65536 - 8));
    ASSERT_EQ(t.client_queue.size(), 1u);
    EXPECT_EQ(t.client_queue[0].wire.size(), 65541u);
    EXPECT_EQ(t.tx_dropped, 2u);  // the two that could never fit
  }
  {  // The budget counts encoded payload bytes: reaching it exactly is fine, passing it is not.
    Tunnel t = active();
    t.client_byte_budget = 300;
    auto& logs = LogCapture::start();
    t.relay_to_client(kTarget, std::vector<uint8_t>(192));  // 200
    t.relay_to_client(kTarget, std::vector<uint8_t>(93));   // 101: 301 > 300
    // A shed datagram does not close the queue: a smaller one after it still gets in if it fits.
    // Towards the client the newcomer is shed, whereas the transmit queue gives up its oldest
    // entry.
    t.relay_to_client(kTarget, std::vector<uint8_t>(92));   // 100: exactly 300
    EXPECT_EQ(logs.count("no room towards the client; shedding a datagram"), 1u);
    EXPECT_EQ(t.client_queue.size(), 2u);
    EXPECT_EQ(t.client_queued_bytes, 300u);
    EXPECT_EQ(t.tx_dropped, 1u);
    EXPECT_EQ(t.tx_datagrams - t.tx_dropped, t.client_queue.size());
  }
  {  // Nothing for the client before a context exists or after the tunnel ended.
    Tunnel t = awaiting();
    t.relay_to_client(kTarget, std::vector<uint8_t>(4));
    // Without a registered context there is no id to put in front of the payload, so encoding
    // yields nothing.
    EXPECT_FALSE(t.encode_for_client(kTarget, std::vector<uint8_t>(4)));
    Tunnel u = active();
    u.end();
    u.relay_to_client(kTarget, std::vector<uint8_t>(4));
    EXPECT_TRUE(t.client_queue.empty() && u.client_queue.empty());
    EXPECT_EQ(u.tx_datagrams, 0u);
  }
}

// ---- transmit batches --------------------------------------------------------------------------

TEST(Tunnel, TransmitBatchesFollowTheOffloadShape) {
  const SocketAddr other(IpAddr::v4(198, 51, 100, 2), 9);
  // Fills each datagram with its own size modulo 256, so a byte in the gathered buffer tells which
  // datagram it came from.
  auto fill = [](Tunnel& t, std::initializer_list<std::pair<SocketAddr, std::size_t>> items) {
    for (auto& [a, n] : items) t.queue_transmit(a, Bytes::copy_from(std::vector<uint8_t>(n, uint8_t(n))));
  };
  std::vector<uint8_t> scratch;
  {
    Tunnel t = active();
    // Segmentation offload cuts a buffer into equal pieces and lets just the last be shorter. So
    // 1200, 1200 and 800 form one batch of 3200, the 800 closes it, and the last 1200 has to wait
    // although its target is the same.
    fill(t, {{kTarget, 1200}, {kTarget, 1200}, {kTarget, 800}, {kTarget, 1200}});
    auto b = t.take_transmit_batch(10, scratch);
    ASSERT_TRUE(b);
    auto* seg = std::get_if<TransmitBatch::Segmented>(&b->kind);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->target, kTarget);
    EXPECT_EQ(seg->segment_size, 1200u);
    EXPECT_EQ(seg->len, 3200u);
    EXPECT_EQ(scratch.size(), 3200u);
    // The third datagram starts at 2 x 1200, so this byte shows that the payloads were gathered in
    // order and without gaps.
    EXPECT_EQ(scratch[2400], 800 % 256);
    EXPECT_EQ(t.transmit_queue.size(), 1u);
  }
  // Even a maximum of 0 takes one datagram, so a caller that loops until the queue is empty still
  // gets on.
  for (std::size_t max : {0u, 1u}) {
    Tunnel t = active();
    fill(t, {{kTarget, 1200}, {kTarget, 1200}});
    auto b = t.take_transmit_batch(max, scratch);
    ASSERT_TRUE(b && std::holds_alternative<TransmitBatch::Single>(b->kind));
    EXPECT_EQ(t.transmit_queue.size(), 1u);
  }
  {
    Tunnel t = active();
    // Just neighbours in the queue are joined. The two datagrams for kTarget are not brought
    // together past the one between them, which keeps the sending order.
    fill(t, {{kTarget, 100}, {other, 100}, {kTarget, 100}});
    for (int i = 0; i < 3; ++i) {
      auto b = t.take_transmit_batch(10, scratch);
      ASSERT_TRUE(b && std::holds_alternative<TransmitBatch::Single>(b->kind));
    }
    EXPECT_FALSE(t.take_transmit_batch(10, scratch));
  }
  {  // The same batch without gathering.
    Tunnel t = active();
    fill(t, {{kTarget, 1200}, {kTarget, 1200}, {kTarget, 800}, {kTarget, 1200}});
    std::vector<Bytes> parts;
    auto b = t.take_transmit_parts(10, parts);
    auto* seg = std::get_if<TransmitBatch::Segmented>(&b->kind);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->len, 3200u);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2].size(), 800u);
    auto single = t.take_transmit_parts(10, parts);
    EXPECT_TRUE(std::holds_alternative<TransmitBatch::Single>(single->kind));
    // The parts of the batch before are cleared, so a caller reusing the vector does not send them
    // again along with a single datagram.
    EXPECT_TRUE(parts.empty());
  }
  {  // A run longer than one UDP payload is split: 54 x 1200 = 64800 fits, 55 would not.
    Tunnel t = active();
    // Raised so that all 60 datagrams stay queued. The maximum of 64 datagrams is above 60 as
    // well, which leaves the byte limit to end the batch; 55 segments would be 66000 bytes.
    t.queue_limit = 1000;
    for (int i = 0; i < 60; ++i) fill(t, {{kTarget, 1200}});
    auto b = t.take_transmit_batch(64, scratch);
    auto* seg = std::get_if<TransmitBatch::Segmented>(&b->kind);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->len, 54u * 1200);
    EXPECT_LE(seg->len, kMaxGsoBatchBytes);
    EXPECT_EQ(t.transmit_queue.size(), 6u);
  }
  {  // Segments larger than one datagram on the path go alone; empty datagrams too.
    Tunnel t = active();
    // Neighbours with the same target and size, which would otherwise be joined. For the empty
    // ones there is no segment size by which a buffer could be cut.
    fill(t, {{kTarget, 1500}, {kTarget, 1500}, {kTarget, 0}, {kTarget, 0}});
    for (int i = 0; i < 4; ++i) {
      auto b = t.take_transmit_batch(64, scratch);
      ASSERT_TRUE(b && std::holds_alternative<TransmitBatch::Single>(b->kind)) << i;
    }
    Tunnel v6 = active();
    const SocketAddr t6(*IpAddr::parse("2001:db8::1"), 5);
    // The limit for IPv6 is 1452, a 1500-byte packet less 40 bytes of IP header and 8 of UDP. The
    // two of 1460 go singly, and the two of 1452 can share a batch.
    fill(v6, {{t6, 1460}, {t6, 1460}, {t6, 1452}, {t6, 1452}});
    auto first = v6.take_transmit_batch(64, scratch);
    EXPECT_TRUE(std::holds_alternative<TransmitBatch::Single>(first->kind));
    (void)v6.take_transmit_batch(64, scratch);
    auto seg = v6.take_transmit_batch(64, scratch);
    EXPECT_TRUE(std::holds_alternative<TransmitBatch::Segmented>(seg->kind));
  }
}

TEST(Tunnel, AnyChunkingOfTheStreamGivesTheSameResult) {
  const std::vector<uint8_t> unknown = capsule(0x21, std::vector<uint8_t>{1, 2, 3});
  // The 70-byte datagram has a value of 78 bytes, above the 63 that fit a one-byte length, so some
  // cuts below fall inside a length field. The unknown capsules and the close of an unregistered
  // context must be skipped whole, or the datagrams behind them would be misread.
  const std::vector<uint8_t> stream = cat({unknown, datagram(2, kTarget, 3, 'x'), close_cap(6), datagram(2, kTarget, 70, 'y'), unknown});
  auto check = [](Tunnel& t) {
    ASSERT_EQ(t.transmit_queue.size(), 2u);
    EXPECT_EQ(t.transmit_queue[0].payload, Bytes::copy_from("xxx"));
    EXPECT_EQ(t.transmit_queue[1].payload, Bytes::copy_from(std::string(70, 'y')));
    EXPECT_TRUE(t.stream_buffer.empty());
    EXPECT_EQ(t.state, TunnelState::Active);
  };
  {
    Tunnel t = active();
    // One byte per call is the extreme case: each capsule has to be put together in the buffer.
    for (uint8_t b : stream) ASSERT_TRUE(t.handle_stream_data(bytes({b}), T0, gate()));
    check(t);
  }
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Tunnel t = active();
    ASSERT_TRUE(t.handle_stream_data(bytes({stream.begin(), stream.begin() + cut}), T0, gate()));
    ASSERT_TRUE(t.handle_stream_data(bytes({stream.begin() + cut, stream.end()}), T0, gate()));
    check(t);
  }
}

// Once the transmit queue is full the tunnel stops decoding and hands the rest of the chunk back
// (a capsule it was completing in its buffer included): the caller hands it in again once the
// queue has room. Whatever the chunking, every datagram is decoded once and in order, and a
// capsule begun in an earlier chunk takes only its own bytes from the next.
TEST(Tunnel, DecodingStopsWhereTheQueueIsFull) {
  const std::vector<std::vector<uint8_t>> capsules = {datagram(2, kTarget, 3, 'a'), datagram(2, kTarget, 70, 'b'),
                                                      close_cap(6),                 datagram(2, kTarget, 5, 'c'),
                                                      datagram(2, kTarget, 1, 'd'), datagram(2, kTarget, 200, 'e')};
  std::vector<uint8_t> stream;
  std::vector<std::size_t> starts;  // where each capsule begins
  for (const auto& c : capsules) {
    starts.push_back(stream.size());
    stream.insert(stream.end(), c.begin(), c.end());
  }
  const std::vector<std::string> want = {"aaa", std::string(70, 'b'), "ccccc", "d", std::string(200, 'e')};
  // Both ends are included, so one of the two parts may be empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Tunnel t = active();
    // Five datagrams against room for two, so decoding has to stop on the way whatever the cut.
    t.queue_limit = 2;
    std::vector<std::string> sent;
    auto drain = [&] {
      while (!t.transmit_queue.empty()) {
        Bytes p = t.transmit_queue.take_front().payload;
        sent.emplace_back(p.begin(), p.end());
      }
    };
    std::size_t fed = 0;
    for (auto part : {bytes({stream.begin(), stream.begin() + cut}), bytes({stream.begin() + cut, stream.end()})}) {
      // Counts each part once, when it is first handed in. Bytes handed in again from the rest are
      // not added, so fed less the rest is the position in the stream.
      fed += part.size();
      auto rest = t.handle_stream_data(part, T0, gate());
      ASSERT_TRUE(rest);
      while (!rest->empty()) {
        // A rest is returned for no other reason than a full queue.
        EXPECT_EQ(t.transmit_queue.size(), 2u);
        // Decoded up to a capsule's start, the buffer holding the beginning of the next one.
        const std::size_t decoded = fed - rest->size() - t.stream_buffer.size();
        // Starts begin 0, 13, 94: the first capsule is 2 + 11 bytes and the second 3 + 78.
        // Stopping anywhere else would mean a capsule was half used.
        EXPECT_NE(std::find(starts.begin(), starts.end(), decoded), starts.end()) << decoded;
        const auto at = stream.begin() + static_cast<std::ptrdiff_t>(fed - rest->size());
        EXPECT_TRUE(std::equal(rest->begin(), rest->end(), at));
        // Room has to be made before the rest goes in again; with the queue still full, the tunnel
        // would hand it back and this loop would not end.
        drain();
        rest = t.handle_stream_data(*rest, T0, gate());
        ASSERT_TRUE(rest);
      }
    }
    // The last datagrams may leave the queue filled but no rest behind, so they are collected
    // here.
    drain();
    EXPECT_EQ(sent, want);
    EXPECT_TRUE(t.stream_buffer.empty());
  }
}

}  // namespace tunnel_test_file
