// The stream handles against the independent test peer: credit-limited writes, STOP_SENDING and
// RESET_STREAM in both directions, releases, chunked reads, and handles that outlive their
// connection.
#include "loopback_fixture.hpp"
#include "velk/streams.hpp"

namespace streams_test_file {

namespace {

using namespace velk_test;
using quic_test_peer::QuicClient;
using velk::QuicRecvStream;
using velk::QuicSendStream;
using velk::StreamReadError;
using velk::StreamWriteError;
using velk_proto::Dir;
using wire::VarInt;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One client stream on a bare server, with both ends in the test's hands. `server` is declared
// first and so destroyed last: the client and the connection handle are gone before its destructor
// closes the endpoint and waits for it to drain.
struct Session {
  LoopbackServer server{true};
  std::unique_ptr<QuicClient> client;
  std::optional<velk::QuicConnection> conn;
  int64_t id = -1;

  // `client_stream_window` is the credit the client grants the server on each stream. The default,
  // 16 MiB, is far above what the tests that leave it alone write, so only those passing a small
  // window run out.
  explicit Session(uint64_t client_stream_window = 16u << 20) {
    auto cfg = server.client_config();
    cfg.max_stream_data = client_stream_window;
    client = server.connect(cfg);
    // The server may hand the connection over a little after the client saw the handshake
    // confirmed, so this keeps the client running while it waits.
    conn = server.next_connection(client.get());
  }
  // The client opens a bidirectional stream with `data`; the server takes both halves.
  std::pair<QuicSendStream, QuicRecvStream> accept_bi(std::vector<uint8_t> data, bool fin) {
    id = client->open_bidi();
    // The server learns of a stream only from its first frame, so even tests that only write from
    // the server have the client send a few bytes.
    client->send(id, data, fin);
    velk::WaitSlot slot;
    auto s = poll_with(client.get(), [&](const common::async::Waker& w) { return conn->poll_accept_stream(slot, Dir::Bi, w); });
    EXPECT_TRUE(s && *s);
    return velk::bi_stream(std::move(**s));
  }
  // Empty when nothing came within the default limit of `poll_with`; otherwise the read's error,
  // or an outcome holding either a `Chunk` or `StreamEnd`.
  std::optional<std::expected<velk::ReadOutcome, StreamReadError>> read(QuicRecvStream& rs, std::size_t max = 65536) {
    return poll_with(client.get(), [&](const common::async::Waker& w) { return rs.poll_read_chunk(max, true, w); });
  }
};

TEST(StreamHandles, WriteTakesWhatTheCreditAllowsAndWaitsForMore) {
  Session s(1000);
  auto [send, recv] = s.accept_bi(bytes_of("go"), false);
  std::vector<uint8_t> big(5000, 7);
  auto flag = std::make_shared<Flag2>();
  common::async::Waker waker(flag);
  auto first = send.poll_write(big, waker);
  ASSERT_TRUE(first && *first);
  EXPECT_GT(**first, 0u);
  EXPECT_LE(**first, 1000u);
  std::size_t taken = **first;
  // No credit left: the writer parks until the peer allows more.
  auto parked = send.poll_write(std::span(big).subspan(taken), waker);
  // The client runs in this thread and only when driven, so it cannot grant credit between the two
  // writes.
  EXPECT_FALSE(parked);
  ASSERT_TRUE(s.client->run_until([&] { return flag->wakes.load() > 0; }, 5s)) << "woken by new credit";
  // Each pass offers only the bytes from `taken` on, as a write may accept fewer than it is given;
  // `poll_with` runs the client so that further credit can arrive.
  while (taken < big.size()) {
    auto more = poll_with(s.client.get(), [&](const common::async::Waker& w) { return send.poll_write(std::span(big).subspan(taken), w); });
    ASSERT_TRUE(more && *more);
    taken += **more;
  }
  ASSERT_TRUE(send.finish());
  ASSERT_TRUE(s.client->run_until([&] { return s.client->streams()[s.id].fin; }, 5s));
  EXPECT_EQ(s.client->streams()[s.id].received, big.size());
  // A second finish finds the stream closed.
  EXPECT_FALSE(send.finish());
}

TEST(StreamHandles, PeerStopSendingWakesTheWriterAndTheReleaseResetsWithItsCode) {
  Session s(100);
  // Held in an optional so that `reset()` can release both halves in mid-test, while the client is
  // still there to see the effect.
  std::optional<std::pair<QuicSendStream, QuicRecvStream>> halves = s.accept_bi(bytes_of("go"), false);
  std::vector<uint8_t> big(1000, 1);
  auto flag = std::make_shared<Flag2>();
  common::async::Waker waker(flag);
  (void)halves->first.poll_write(big, waker);
  // The 1000 bytes offered before exceed the window of 100, so that write used up the credit and
  // this one can only register the waker.
  EXPECT_FALSE(halves->first.poll_write(big, waker)) << "parked without credit";
  s.client->stop_sending(s.id, 7);
  ASSERT_TRUE(s.client->run_until([&] { return flag->wakes.load() > 0; }, 5s));
  auto r = halves->first.poll_write(big, waker);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind, StreamWriteError::Kind::Stopped);
  EXPECT_EQ(velk::display(r->error()), "sending stopped by peer: error 7");
  EXPECT_TRUE(halves->first.finish()) << "finishing a stopped stream succeeds";
  // The code 7 the client gave in STOP_SENDING comes back in the reset, although `finish`
  // succeeded just before.
  halves.reset();
  ASSERT_TRUE(s.client->run_until([&] { return s.client->streams()[s.id].reset_code.has_value(); }, 5s));
  EXPECT_EQ(s.client->streams()[s.id].reset_code, 7u);
}

TEST(StreamHandles, PeerResetComesAfterTheDataAndThenTheEnd) {
  Session s;
  std::vector<uint8_t> hundred(100, 9);
  auto [send, recv] = s.accept_bi(hundred, false);
  // Gives the data time to leave before the reset is issued.
  s.client->run_for(20ms);
  s.client->reset_stream(s.id, 3);
  s.client->run_for(20ms);
  std::size_t data = 0;
  std::optional<StreamReadError> error;
  for (int i = 0; i < 10 && !error; ++i) {
    auto r = s.read(recv);
    ASSERT_TRUE(r);
    if (!*r) error = r->error();
    else if (auto* c = std::get_if<velk::Chunk>(&**r)) data += c->bytes.size();
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, StreamReadError::Kind::Reset);
  EXPECT_EQ(velk::display(*error), "stream reset by peer: error 3");
  // Any amount up to 100 passes, since a reset allows data not yet read to be dropped.
  EXPECT_LE(data, 100u);
  // The reset is reported as an error once; the read after it gives a plain end.
  auto after = s.read(recv);
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE(std::holds_alternative<velk::StreamEnd>(**after));
}

TEST(StreamHandles, ReleaseOfAnUnreadReceiveHalfStopsTheStreamWithCodeZero) {
  for (bool read_to_end : {false, true}) {
    SCOPED_TRACE(read_to_end ? "read to the end" : "unread");
    Session s;
    // The client sets the end of the stream only in the second round: without it the loop below
    // would never meet `StreamEnd`.
    std::optional<std::pair<QuicSendStream, QuicRecvStream>> halves = s.accept_bi(bytes_of("abc"), read_to_end);
    if (read_to_end) {
      for (;;) {
        auto r = s.read(halves->second);
        ASSERT_TRUE(r && *r);
        if (std::holds_alternative<velk::StreamEnd>(**r)) break;
      }
    }
    halves.reset();
    ASSERT_TRUE(s.client->run_until([&] { return s.client->streams()[s.id].closed; }, 5s));
    // The send half went away unfinished: it finished the stream.
    EXPECT_TRUE(s.client->streams()[s.id].fin);
    // The peer answers STOP_SENDING by resetting its half with the same code.
    EXPECT_EQ(s.client->streams()[s.id].close_code.has_value(), !read_to_end);
    if (!read_to_end) {
      EXPECT_EQ(s.client->streams()[s.id].close_code, 0u);
    }
  }
}

TEST(StreamHandles, ReadsAreCutAtTheMaximumLength) {
  Session s;
  std::vector<uint8_t> data(25);
  // Each byte equals its own offset, so a chunk's first byte shows whether its offset is right.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  auto [send, recv] = s.accept_bi(data, true);
  // Lets all 25 bytes arrive first, so that the maximum of 10 alone decides the cuts: 10 at 0, 10
  // at 10, and the remaining 5 at 20.
  s.client->run_for(20ms);
  std::vector<std::pair<uint64_t, std::size_t>> chunks;
  for (;;) {
    auto r = s.read(recv, 10);
    ASSERT_TRUE(r && *r);
    if (std::holds_alternative<velk::StreamEnd>(**r)) break;
    auto& c = std::get<velk::Chunk>(**r);
    EXPECT_EQ(c.bytes[0], uint8_t(c.offset));
    chunks.emplace_back(c.offset, c.bytes.size());
  }
  EXPECT_EQ(chunks, (std::vector<std::pair<uint64_t, std::size_t>>{{0, 10}, {10, 10}, {20, 5}}));
}

TEST(StreamHandles, AfterTheConnectionEndedWritesFailAndReadsDrainFirst) {
  Session s;
  auto [send, recv] = s.accept_bi(bytes_of("left over"), false);
  s.client->run_for(20ms);
  s.client->close(0, "");
  velk::WaitSlot slot;
  // No client is passed, as it has already closed; the server's io threads bring the close through
  // while this one sleeps between polls.
  ASSERT_TRUE(poll_with(nullptr, [&](const common::async::Waker& w) { return s.conn->poll_closed(slot, w); }));
  auto flag = std::make_shared<Flag2>();
  common::async::Waker waker(flag);
  // Polled directly, without `poll_with`: once the connection has ended the handles must answer at
  // once instead of parking.
  auto w = send.poll_write(bytes_of("x"), waker);
  ASSERT_TRUE(w && !*w);
  EXPECT_EQ(w->error().kind, StreamWriteError::Kind::ConnectionLost);
  EXPECT_EQ(velk::display(w->error()), "connection lost");
  auto first = recv.poll_read_chunk(100, true, waker);
  ASSERT_TRUE(first && *first);
  auto& c = std::get<velk::Chunk>(**first);
  EXPECT_EQ(c.bytes.as_string_view(), "left over");
  // With the buffered bytes gone the loss shows. It is an error and not `StreamEnd`, because the
  // client never finished its half.
  auto second = recv.poll_read_chunk(100, true, waker);
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ(second->error().kind, StreamReadError::Kind::ConnectionLost);
}

}  // namespace

}  // namespace streams_test_file
