// The binding over a real velk connection, with the independent test peer as the other end:
// partial writes resumed without repeating a byte, refused second buffers, peer stops, chunked
// reads, the mapped errors of a connection that ended, datagrams, and closes.
#include <gtest/gtest.h>

#include "h3-velk/binding.hpp"
#include "h3-velk/datagram.hpp"
#include "loopback_fixture.hpp"

namespace {

using namespace velk_test;
using h3_velk::H3QuicConnection;
using h3_velk::H3SendStream;
using http3::transport::WriteBuf;
using quic_test_peer::QuicClient;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A buffer with `header` as header bytes and `payload_len` payload bytes counting up.
WriteBuf buffer(std::string_view header, std::size_t payload_len) {
  WriteBuf b;
  b.put_header(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
  std::vector<uint8_t> p(payload_len);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i);
  b.payload = common::Bytes::copy_from(p);
  b.frame_type = 0x0;
  return b;
}
std::vector<uint8_t> flat(std::string_view header, std::size_t payload_len) {
  std::vector<uint8_t> v = bytes_of(header);
  for (std::size_t i = 0; i < payload_len; ++i) v.push_back(uint8_t(i));
  return v;
}

velk_echo::EchoOptions with_h3(velk_echo::EchoOptions o) {
  o.alpn = {"h3"};
  return o;
}

struct Session {
  LoopbackServer server;
  std::unique_ptr<QuicClient> client;
  std::optional<H3QuicConnection> h3;
  std::shared_ptr<Flag2> flag = std::make_shared<Flag2>();
  common::async::Waker waker{flag};

  explicit Session(quic_test_peer::ClientConfig (*tweak)(quic_test_peer::ClientConfig) = nullptr, velk_echo::EchoOptions opts = {})
      : server(true, with_h3(opts)) {
    auto cfg = server.client_config("h3");
    if (tweak) cfg = tweak(cfg);
    client = server.connect(cfg);
    auto conn = server.next_connection(client.get());
    EXPECT_TRUE(conn);
    if (conn) h3.emplace(std::move(*conn));
  }
  // A new unidirectional stream of ours.
  std::unique_ptr<H3SendStream> open() {
    auto s = poll_with(client.get(), [&](const common::async::Waker& w) { return h3->poll_open(w); });
    EXPECT_TRUE(s && *s);
    return std::unique_ptr<H3SendStream>(static_cast<H3SendStream*>((**s).release()));
  }
  template <typename F>
  auto poll(F&& f, std::chrono::milliseconds limit = 5000ms) {
    return poll_with(client.get(), std::forward<F>(f), limit);
  }
  // With two bytes of credit: once those two arrived, grants room for the rest and lets the
  // pending write finish; nothing is pending after it.
  void grant_and_finish_write(H3SendStream& send) {
    const auto id = int64_t(send.send_id());
    ASSERT_TRUE(client->run_until([&] { return client->streams()[id].received == 2; }, 5s));
    ngtcp2_conn_extend_max_stream_offset(client->conn(), id, 1 << 20);
    auto r = poll([&](const common::async::Waker& w) { return send.poll_ready(w); });
    ASSERT_TRUE(r && *r);
    EXPECT_FALSE(send.pending_write());
  }
};

quic_test_peer::ClientConfig two_bytes_of_credit(quic_test_peer::ClientConfig c) {
  c.max_stream_data = 2;
  return c;
}

TEST(Binding, NothingPendingIsReadyAtOnce) {
  Session s;
  auto send = s.open();
  auto r = send->poll_ready(s.waker);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(send->pending_write());
}

// Credit for 2 bytes, a buffer of 3 header bytes and 1000 payload bytes: the header is written
// first and alone, the payload untouched; the next write offers the one header byte left.
TEST(Binding, PartialWriteResumesWithoutRepeatingBytes) {
  Session s(two_bytes_of_credit);
  auto send = s.open();
  ASSERT_TRUE(send->send_data(buffer("abc", 1000)));
  EXPECT_FALSE(send->poll_ready(s.waker)) << "blocked after two bytes";
  const auto& p = send->pending_write();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pos, 2);
  EXPECT_EQ(p->end, 3);
  EXPECT_EQ(p->payload.size(), 1000u);
  ASSERT_EQ(p->next_chunk().size(), 1u);
  EXPECT_EQ(p->next_chunk()[0], 'c');

  // The peer grants room for the rest: everything arrives once, in order.
  const auto id = int64_t(send->send_id());
  ASSERT_NO_FATAL_FAILURE(s.grant_and_finish_write(*send));
  ASSERT_TRUE(send->poll_finish(s.waker));
  ASSERT_TRUE(s.client->run_until([&] { return s.client->streams()[id].fin; }, 5s));
  EXPECT_EQ(s.client->streams()[id].data, flat("abc", 1000));
}

TEST(Binding, PeerStopWhileWritePendingTerminatesAndKeepsTheBuffer) {
  Session s(two_bytes_of_credit);
  // A stream the peer opened, so that it can stop our half before any of our bytes arrive.
  const int64_t id = s.client->open_bidi();
  s.client->send(id, bytes_of("x"), false);
  auto bidi = s.poll([&](const common::async::Waker& w) { return s.h3->poll_accept_bidi(w); });
  ASSERT_TRUE(bidi && *bidi);
  auto& send = *(*bidi)->send;
  ASSERT_TRUE(send.send_data(buffer("abc", 1000)));
  EXPECT_FALSE(send.poll_ready(s.waker));
  s.client->stop_sending(id, 0x10c);
  auto r = s.poll([&](const common::async::Waker& w) { return send.poll_ready(w); });
  ASSERT_TRUE(r && !*r);
  auto* t = std::get_if<http3::StreamError::Terminated>(&r->error().kind);
  ASSERT_TRUE(t) << r->error().debug();
  EXPECT_EQ(t->code, 0x10cu);
  const auto& pending = static_cast<H3SendStream&>(send).pending_write();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->pos, 2);
  EXPECT_EQ(pending->payload.size(), 1000u);
  // Every later poll says the same and writes nothing.
  auto again = send.poll_ready(s.waker);
  ASSERT_TRUE(again && !*again);
  EXPECT_EQ(pending->pos, 2);
}

// A stream with nothing to write (our control stream after its SETTINGS) still hears that the
// peer stopped it: asking gives the code once the stop came, and the stop wakes the task that
// waits for the peer's streams of that direction, as the HTTP/3 layer always does. The stream
// itself keeps no waker.
TEST(Binding, PeerStopOfAStreamThatWritesNothingIsHeard) {
  Session s;
  const int64_t id = s.client->open_bidi();
  s.client->send(id, bytes_of("x"), false);
  auto bidi = s.poll([&](const common::async::Waker& w) { return s.h3->poll_accept_bidi(w); });
  ASSERT_TRUE(bidi && *bidi);
  auto& send = *(*bidi)->send;
  EXPECT_FALSE(send.poll_stopped(s.waker));
  EXPECT_FALSE(s.h3->poll_accept_bidi(s.waker)) << "waiting for the peer's next stream";
  const int before = s.flag->wakes.load();
  s.client->stop_sending(id, 0x104);
  ASSERT_TRUE(s.client->run_until([&] { return s.flag->wakes.load() > before; }, 5s)) << "the stop wakes the waiting task";
  auto code = send.poll_stopped(s.waker);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0x104u);
}

// The room of a write is made by the first one and kept between writes; release_idle gives it
// back only while nothing is pending, and the next write makes it again. The bytes go out once,
// in order, either way.
TEST(Binding, WriteRoomIsKeptBetweenWritesAndGivenBackOnlyWhenIdle) {
  Session s(two_bytes_of_credit);
  auto send = s.open();
  EXPECT_FALSE(send->holds_write_room()) << "a stream that never wrote keeps nothing";
  send->release_idle();
  ASSERT_TRUE(send->send_data(buffer("abc", 100)));
  EXPECT_FALSE(send->poll_ready(s.waker)) << "blocked after two bytes";
  send->release_idle();
  ASSERT_TRUE(send->holds_write_room()) << "a pending write keeps its room";
  ASSERT_TRUE(send->pending_write());
  EXPECT_EQ(send->pending_write()->pos, 2);

  const auto id = int64_t(send->send_id());
  ASSERT_NO_FATAL_FAILURE(s.grant_and_finish_write(*send));
  EXPECT_TRUE(send->holds_write_room()) << "kept for the next write";
  send->release_idle();
  EXPECT_FALSE(send->holds_write_room());
  EXPECT_FALSE(send->pending_write());
  auto ready = send->poll_ready(s.waker);
  ASSERT_TRUE(ready && *ready) << "nothing pending is ready at once";

  ASSERT_TRUE(send->send_data(buffer("de", 10)));
  auto r2 = s.poll([&](const common::async::Waker& w) { return send->poll_ready(w); });
  ASSERT_TRUE(r2 && *r2);
  ASSERT_TRUE(send->poll_finish(s.waker));
  ASSERT_TRUE(s.client->run_until([&] { return s.client->streams()[id].fin; }, 5s));
  auto want = flat("abc", 100);
  auto second = flat("de", 10);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(s.client->streams()[id].data, want);
}

TEST(Binding, SecondBufferWhileOneIsPendingIsAnInternalError) {
  Session s;
  auto send = s.open();
  ASSERT_TRUE(send->send_data(buffer("xy", 10)));
  auto second = send->send_data(buffer("zz", 5));
  ASSERT_FALSE(second);
  auto* c = std::get_if<http3::StreamError::Connection>(&second.error().kind);
  ASSERT_TRUE(c);
  auto* internal = std::get_if<http3::ConnectionError::Internal>(&c->error.kind);
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->text, "internal error in the http stack");
  // The first buffer is still what goes out.
  auto r = s.poll([&](const common::async::Waker& w) { return send->poll_ready(w); });
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(send->poll_finish(s.waker));
  const auto id = int64_t(send->send_id());
  ASSERT_TRUE(s.client->run_until([&] { return s.client->streams()[id].fin; }, 5s));
  EXPECT_EQ(s.client->streams()[id].data, flat("xy", 10));
  // A finished stream cannot be finished again.
  auto again = send->poll_finish(s.waker);
  ASSERT_FALSE(again);
  auto* other = std::get_if<http3::StreamError::Other>(&again.error().kind);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->error->display(), "closed stream");
}

TEST(Binding, FinishedStreamGivesItsChunksThenNone) {
  Session s;
  const int64_t id = s.client->open_bidi();
  s.client->send(id, bytes_of("hel"), false);
  s.client->run_for(20ms);
  s.client->send(id, bytes_of("lo"), true);
  auto bidi = s.poll([&](const common::async::Waker& w) { return s.h3->poll_accept_bidi(w); });
  ASSERT_TRUE(bidi && *bidi);
  auto& stream = **bidi;
  EXPECT_EQ(stream.recv->recv_id(), uint64_t(id));
  EXPECT_EQ(stream.send->send_id(), uint64_t(id));
  std::string got;
  for (;;) {
    auto r = s.poll([&](const common::async::Waker& w) { return stream.recv->poll_data(w); });
    ASSERT_TRUE(r && *r);
    if (!**r) break;
    got += (**r)->as_string_view();
  }
  EXPECT_EQ(got, "hello");
  auto again = stream.recv->poll_data(s.waker);
  ASSERT_TRUE(again && *again);
  EXPECT_FALSE(**again) << "the end stays the end";
}

TEST(Binding, PeerResetOfARequestStreamIsTerminatedWithItsCode) {
  Session s;
  const int64_t id = s.client->open_bidi();
  s.client->send(id, bytes_of("x"), false);
  auto bidi = s.poll([&](const common::async::Waker& w) { return s.h3->poll_accept_bidi(w); });
  ASSERT_TRUE(bidi && *bidi);
  s.client->reset_stream(id, 0x10d);
  std::optional<http3::StreamError> error;
  while (!error) {
    auto r = s.poll([&](const common::async::Waker& w) { return (*bidi)->recv->poll_data(w); });
    ASSERT_TRUE(r);
    if (!*r) error = std::move(r->error());
    else ASSERT_TRUE(**r) << "no end before the reset";
  }
  auto* t = std::get_if<http3::StreamError::Terminated>(&error->kind);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->code, 0x10du);
}

// The kinds a peer can bring about, each seen on every wait of the connection.
void expect_everywhere(Session& s, const std::function<void(const http3::ConnectionError&)>& check) {
  auto bi = s.poll([&](const common::async::Waker& w) { return s.h3->poll_accept_bidi(w); });
  ASSERT_TRUE(bi && !*bi);
  check(bi->error());
  for (int i = 0; i < 2; ++i) {
    auto uni = s.h3->poll_accept_uni(s.waker);
    ASSERT_TRUE(uni && !*uni) << "at once, on every poll";
    check(uni->error());
    auto bi_again = s.h3->poll_accept_bidi(s.waker);
    ASSERT_TRUE(bi_again && !*bi_again);
    check(bi_again->error());
    auto d = s.h3->poll_datagram(s.waker);
    ASSERT_TRUE(d && !*d);
    check(d->error());
    auto opened = s.h3->poll_open(s.waker);
    ASSERT_TRUE(opened && !*opened);
    auto* c = std::get_if<http3::StreamError::Connection>(&opened->error().kind);
    ASSERT_TRUE(c);
    check(c->error);
  }
}

TEST(Binding, PeerApplicationCloseKeepsTheCodeOnly) {
  Session s;
  s.client->close(0x10c, "a reason the binding drops");
  expect_everywhere(s, [](const http3::ConnectionError& e) {
    auto* a = std::get_if<http3::ConnectionError::ApplicationClose>(&e.kind);
    ASSERT_TRUE(a) << e.debug();
    EXPECT_EQ(a->code, 0x10cu);
  });
}

TEST(Binding, IdleTimeoutIsTimeout) {
  velk_echo::EchoOptions opts;
  opts.idle_timeout_ms = 300;
  Session s([](quic_test_peer::ClientConfig c) {
    c.idle_timeout_ms = 300;
    return c;
  }, opts);
  // The peer goes silent.
  auto bi = poll_with(nullptr, [&](const common::async::Waker& w) { return s.h3->poll_accept_bidi(w); });
  ASSERT_TRUE(bi && !*bi);
  expect_everywhere(s, [](const http3::ConnectionError& e) {
    EXPECT_TRUE(std::holds_alternative<http3::ConnectionError::Timeout>(e.kind)) << e.debug();
  });
}

TEST(Binding, PeerTransportErrorIsUndefinedHoldingIt) {
  Session s;
  s.client->close_with_transport_error(0x3, "too much");
  expect_everywhere(s, [](const http3::ConnectionError& e) {
    auto* u = std::get_if<http3::ConnectionError::Undefined>(&e.kind);
    ASSERT_TRUE(u) << e.debug();
    EXPECT_EQ(u->error->display(), "aborted by peer: received more data than permitted in advertised data limits: too much");
  });
}

TEST(Binding, CloseHandsCodeAndReasonToTheConnection) {
  Session s;
  const std::string reason = "Connection was closed by the server";
  ASSERT_EQ(reason.size(), 35u);
  s.h3->close(0x100, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  ASSERT_TRUE(s.client->run_until([&] { return s.client->finished(); }, 5s));
  ASSERT_TRUE(s.client->close_info());
  EXPECT_EQ(s.client->close_info()->kind, quic_test_peer::CloseInfo::Kind::Application);
  EXPECT_EQ(s.client->close_info()->code, 0x100u);
  EXPECT_EQ(s.client->close_info()->reason, reason);
}

TEST(BindingDeathTest, CodesOfOurOwnAbove62BitsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Session s;
        s.h3->close(uint64_t{1} << 62, {});
      },
      "error code VarInt: VarIntBoundsExceeded");
  EXPECT_DEATH(
      {
        Session s;
        const int64_t id = s.client->open_bidi();
        s.client->send(id, bytes_of("x"), false);
        auto bidi = s.poll([&](const common::async::Waker& w) { return s.h3->poll_accept_bidi(w); });
        (*bidi)->recv->stop_sending(uint64_t{1} << 62);
      },
      "invalid error_code: VarIntBoundsExceeded");
}

TEST(BindingDatagrams, ReceivedAndSentWithExactBytes) {
  Session s;
  auto sender = s.h3->datagram_sender();
  s.client->send_datagram(bytes_of("\x04ping"));
  auto d = s.poll([&](const common::async::Waker& w) { return s.h3->poll_datagram(w); });
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->as_string_view(), "\x04ping");

  http3::transport::EncodedDatagram out;
  out.header[0] = 0x01;
  out.header_len = 1;
  out.payload = common::Bytes::copy_from(std::string_view("pong"));
  ASSERT_TRUE(sender->send(std::move(out)));
  ASSERT_TRUE(s.client->run_until([&] { return !s.client->datagrams().empty(); }, 5s));
  EXPECT_EQ(s.client->datagrams()[0], bytes_of("\x01pong"));

  // Larger than the peer takes: too large, and nothing closes.
  http3::transport::EncodedDatagram big;
  big.header_len = 1;
  big.payload = common::Bytes::copy_from(std::vector<uint8_t>(70000, 1));
  auto r = sender->send(std::move(big));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<http3::DatagramSendError::TooLarge>(r.error().kind));
  http3::transport::EncodedDatagram again;
  again.header_len = 1;
  again.payload = common::Bytes::copy_from(std::string_view("still"));
  EXPECT_TRUE(sender->send(std::move(again)));

  // A payload with room in front of it takes the quarter stream id there: the same bytes arrive.
  auto roomy = common::BytesMut::with_capacity(8 + 4);
  roomy.resize(8);
  roomy.advance(8);
  roomy.extend(bytes_of("room"));
  http3::transport::EncodedDatagram in_place;
  in_place.header = {0x40, 0x02};  // a two-byte quarter stream id
  in_place.header_len = 2;
  in_place.payload = std::move(roomy).freeze();
  ASSERT_TRUE(sender->send(std::move(in_place)));
  ASSERT_TRUE(s.client->run_until([&] { return s.client->datagrams().size() >= 3; }, 5s));
  EXPECT_EQ(s.client->datagrams().back(), bytes_of("\x40\x02room"));
}

TEST(BindingDatagrams, PeerWithoutDatagramsIsNotAvailable) {
  Session s([](quic_test_peer::ClientConfig c) {
    c.datagrams = false;
    return c;
  });
  auto sender = s.h3->datagram_sender();
  http3::transport::EncodedDatagram d;
  d.header_len = 1;
  d.payload = common::Bytes::copy_from(std::string_view("x"));
  auto r = sender->send(std::move(d));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<http3::DatagramSendError::NotAvailable>(r.error().kind));
}

}  // namespace
