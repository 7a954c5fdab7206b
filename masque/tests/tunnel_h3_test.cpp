// The HTTP/3 tunnel I/O against a scripted request stream and datagram sink: answers on the
// stream, payloads as datagrams in both directions.
#include "masque/proxy/tunnel/h3.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "common/async/poll_timer.hpp"
#include "tunnel_fakes.hpp"

namespace tunnel_h3_test_file {

using common::IoError;
using namespace masque::proxy;
using namespace masque::proxy::tunnel;
using namespace masque::proxy::tunnel::h3;
using namespace std::chrono_literals;
using namespace tunnel_fakes;

namespace {

struct FakeRequestStream : RequestStream {
  std::deque<ReadEvent> incoming;
  bool writable = true;
  std::vector<uint8_t> sent;
  std::optional<IoError> send_error;
  // The connection's HTTP datagrams as the driver's reader has them: how many it read so far
  // (for every tunnel), and how many the connection holds unread.
  uint64_t datagrams_read = 0;
  uint64_t datagrams_held = 0;
  std::optional<uint64_t> unread_datagrams() const override {
    if (datagrams_held == 0) return std::nullopt;
    return datagrams_read + datagrams_held;
  }
  bool datagrams_read_to(uint64_t mark) const override { return datagrams_read >= mark; }
  // The reader takes `n` datagrams, `ours` of them for this tunnel; `later` arrive behind them.
  void reader_takes(Tunnel& tunnel, uint64_t n, uint64_t ours, uint64_t later) {
    for (uint64_t i = 0; i < ours; ++i) tunnel.handle_datagram(bound_payload(kTarget, "x"));
    datagrams_read += n;
    datagrams_held = datagrams_held - n + later;
  }
  std::optional<ReadEvent> poll_data(const common::async::Waker&) override {
    if (incoming.empty()) return std::nullopt;
    ReadEvent e = std::move(incoming.front());
    incoming.pop_front();
    return e;
  }
  std::optional<std::expected<void, IoError>> poll_send(const Bytes& chunk, const common::async::Waker&) override {
    if (!writable) return std::nullopt;
    if (send_error) return std::expected<void, IoError>(std::unexpected(*send_error));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    return std::expected<void, IoError>();
  }
};

struct FakeSink : DatagramSink {
  std::vector<Bytes> sent;
  std::deque<std::optional<DatagramSendError>> script;  // per call; empty: success
  std::expected<void, DatagramSendError> send_datagram(Bytes payload) override {
    if (!script.empty()) {
      auto s = std::move(script.front());
      script.pop_front();
      if (s) return std::unexpected(std::move(*s));
    }
    sent.push_back(std::move(payload));
    return {};
  }
};

struct Fixture : MountedTunnel<H3Tunnel> {
  FakeRequestStream stream;
  FakeSink sink;

  Fixture()
      : MountedTunnel(TunnelTransport::Http3, [](Tunnel& t, masque::proxy::BoundProxySocket bound) {
          return mount(t, std::move(bound), nullptr, T0);
        }) {}
  void feed(const std::vector<uint8_t>& bytes) { stream.incoming.emplace_back(Bytes::copy_from(bytes)); }
  PollOutcome run(Instant now = T0) { return poll(h, tunnel, stream, sink, PollRound{waker, batch, now, capsules, kClientSource}); }
  std::optional<IoError> flush() { return flush_to_client(h, tunnel, stream, sink, waker); }
  void activate() {
    feed(kAssign2);
    ASSERT_TRUE(run().running);
    ASSERT_EQ(stream.sent, kAck2);
    stream.sent.clear();
  }
};

}  // namespace

TEST(H3Tunnel, MountSetsTheDatagramLimits) {
  Fixture f;
  EXPECT_EQ(f.tunnel.queue_limit, 128u);
  EXPECT_EQ(f.tunnel.client_byte_budget, 48864u);
  EXPECT_EQ(f.tunnel.max_client_write, kUnlimited);
  EXPECT_EQ(f.tunnel.assignment_deadline, T0 + 5s);
  EXPECT_EQ(f.h.own_endpoint, SocketAddr(IpAddr::v4(127, 0, 0, 1), 40000));
}

TEST(H3Tunnel, PayloadsTravelAsDatagramsBothWays) {
  Fixture f;
  f.activate();
  auto bp = BoundPayload::encode(2, kTarget, std::vector<uint8_t>{'h', 'i'});
  f.tunnel.handle_datagram(*bp);
  f.socket->rounds = 1;
  ASSERT_TRUE(f.run().running);
  ASSERT_EQ(f.sender->sends.size(), 1u);
  EXPECT_EQ(f.sender->sends[0], std::pair(kTarget, std::size_t(2)));
  ASSERT_EQ(f.sink.sent.size(), 32u);
  auto back = BoundPayload::decode(f.sink.sent[3], 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addr, kTarget);
  EXPECT_EQ(back->payload, Bytes::copy_from(std::vector<uint8_t>(10, 3)));
  EXPECT_TRUE(f.stream.sent.empty());  // nothing but answers goes to the stream
  EXPECT_TRUE(f.tunnel.client_queue.empty());
  EXPECT_EQ(f.tunnel.client_queued_bytes, 0u);
}

TEST(H3Tunnel, AnAnswerTheStreamCannotTakeWaitsWhileDatagramsGo) {
  Fixture f;
  f.stream.writable = false;
  f.feed(kAssign2);
  f.socket->rounds = 0;
  ASSERT_TRUE(f.run().running);
  EXPECT_TRUE(f.stream.sent.empty());
  ASSERT_TRUE(f.h.pending_chunk);
  f.tunnel.relay_to_client(kTarget, std::vector<uint8_t>{1, 2, 3});
  EXPECT_FALSE(f.flush());
  EXPECT_EQ(f.sink.sent.size(), 1u);
  EXPECT_TRUE(f.stream.sent.empty());
  f.stream.writable = true;
  EXPECT_FALSE(f.flush());
  EXPECT_EQ(f.stream.sent, kAck2);
  EXPECT_FALSE(f.h.pending_chunk);
}

TEST(H3Tunnel, TooLargeIsShedAndAGoneSinkFails) {
  Fixture f;
  f.activate();
  for (uint8_t i = 0; i < 3; ++i) f.tunnel.relay_to_client(kTarget, std::vector<uint8_t>{i});
  f.sink.script = {DatagramSendError{DatagramTooLarge{}}};
  {
    auto& logs = LogCapture::start("trace");
    EXPECT_FALSE(f.flush());
    EXPECT_EQ(logs.matching("shedding a relayed datagram the sink will not carry").size(), 1u);
  }
  EXPECT_EQ(f.sink.sent.size(), 2u);
  f.tunnel.relay_to_client(kTarget, std::vector<uint8_t>{9});
  f.sink.script = {DatagramSendError{IoError::other("datagrams are not enabled")}};
  auto& logs = LogCapture::start("debug");
  auto e = f.flush();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->display(), "datagrams are not enabled");
  EXPECT_EQ(logs.matching("the tunnel's datagram sink is gone error=datagrams are not enabled").size(), 1u);
  // Within a poll the failure finishes the tunnel.
  f.tunnel.relay_to_client(kTarget, std::vector<uint8_t>{9});
  f.sink.script = {DatagramSendError{IoError::other("connection gone")}};
  auto out = f.run();
  EXPECT_FALSE(out.running);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->display(), "connection gone");
}

TEST(H3Tunnel, StreamEndingsAndFailures) {
  {
    Fixture f;
    f.activate();
    f.stream.incoming.emplace_back(StreamEnd{});
    auto& logs = LogCapture::start("debug");
    auto out = f.run();
    EXPECT_FALSE(out.running);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(f.tunnel.run_state, TunnelRunState::Stopped);
    auto lines = logs.matching("the client ended the tunnel's stream");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("masque::proxy::tunnel::h3"), std::string::npos);
  }
  {
    Fixture f;
    f.feed({0x11, 0x04});
    f.stream.incoming.emplace_back(StreamEnd{});
    auto& logs = LogCapture::start("debug");
    EXPECT_FALSE(f.run().running);
    EXPECT_EQ(f.tunnel.run_state, TunnelRunState::Ending);
    EXPECT_EQ(logs.matching("the stream ended mid-capsule error=MASQUE stream closed with an incomplete capsule").size(), 1u);
  }
  {
    Fixture f;
    f.stream.incoming.emplace_back(IoError::other("H3_REQUEST_CANCELLED"));
    auto out = f.run();
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(f.h.finished);
    EXPECT_FALSE(f.run().error);
  }
  {
    Fixture f;
    EXPECT_TRUE(f.run(T0 + 4s).running);
    EXPECT_FALSE(f.run(T0 + 5s).running);
    EXPECT_EQ(f.tunnel.run_state, TunnelRunState::Ending);
  }
}

// The stream's end or error waits until the driver has read the datagrams the connection
// received before it, 32 a pass and shared with other tunnels, and the tunnel takes them
// meanwhile (also once a write to the client failed); those that arrive after the end hold
// nothing up. Then it ends as ever, with the client's error if there was one.
TEST(H3Tunnel, TheStreamsEndWaitsForTheDatagramsReceivedBeforeIt) {
  struct Case {
    const char* name;
    ReadEvent end;
    bool write_fails;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"the stream's end", StreamEnd{}, false, std::nullopt},
      {"the stream's reset", IoError::other("H3_REQUEST_CANCELLED"), false, "H3_REQUEST_CANCELLED"},
      {"the connection's close", IoError::other("connection closed"), true, "connection gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.activate();
    f.sender->max_segments = 1;  // one send per datagram
    f.stream.datagrams_read = 1000;
    f.stream.datagrams_held = 40;
    f.stream.incoming.push_back(c.end);
    if (c.write_fails) {
      // What the target sends back cannot reach the client any more.
      f.socket->rounds = 1;
      f.sink.script = {DatagramSendError{IoError::other("connection gone")}};
    }
    EXPECT_TRUE(f.run().running);
    EXPECT_TRUE(f.tunnel.is_running());
    EXPECT_TRUE(f.stream.incoming.empty());

    // A pass: 32 read, 20 of them this tunnel's; 100 more arrive behind the end.
    f.stream.reader_takes(f.tunnel, 32, 20, 100);
    EXPECT_TRUE(f.run().running);
    EXPECT_EQ(f.sender->sends.size(), 20u);

    // The next pass reads the last 8 held at the end: the end comes through, the 100 after it
    // hold nothing up.
    f.stream.reader_takes(f.tunnel, 8, 8, 100);
    auto out = f.run();
    EXPECT_FALSE(out.running);
    EXPECT_EQ(f.sender->sends.size(), 28u);
    EXPECT_EQ(f.tunnel.run_state, TunnelRunState::Stopped);
    EXPECT_EQ(out.error ? std::optional<std::string>(out.error->display()) : std::nullopt, c.error);
  }
}

// Over HTTP/3 the stream's QUIC flow control holds the client back, as over HTTP/2.
TEST(H3Tunnel, AFullTransmitQueueHoldsTheStreamBack) {
  Fixture f;
  expect_a_full_transmit_queue_holds_the_stream_back(f, [](Fixture&, std::size_t) {});
}

// The same over HTTP/3 (the layer below gives the stream's credit back as it hands data over).
TEST(H3Tunnel, ACapsulePastItsSourcesShareWaitsUnread) {
  Fixture f;
  expect_a_capsule_past_its_sources_share_waits_unread(f, nullptr);
}

}  // namespace tunnel_h3_test_file
