// The HTTP/2 server connection over an in-memory pipe: what the transport does not take waits
// with the connection and goes out once the transport has room (which wakes the owner), and one
// poll reads no more than its share of a flood before it lets other work run.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "h2/server.hpp"
#include "h2/testing/memory_pipe.hpp"

namespace h2_transport_test_file {

using namespace h2;

namespace {

struct Flag : common::async::Wakeable {
  std::atomic<int> n{0};
  void wake() override { ++n; }
};

std::vector<uint8_t> frame(uint8_t type, uint8_t flags, uint32_t stream, std::vector<uint8_t> payload) {
  std::vector<uint8_t> out = {uint8_t(payload.size() >> 16), uint8_t(payload.size() >> 8), uint8_t(payload.size()), type,
                              flags, uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
std::vector<uint8_t> preface() {
  std::string_view p = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<uint8_t> out(p.begin(), p.end());
  for (auto& f : {frame(0x4, 0, 0, {}), frame(0x4, 0x1, 0, {})}) out.insert(out.end(), f.begin(), f.end());
  return out;
}
std::vector<uint8_t> ping(uint8_t n) { return frame(0x6, 0, 0, std::vector<uint8_t>(8, n)); }

struct Fixture {
  std::shared_ptr<Flag> flag = std::make_shared<Flag>();
  common::async::Waker waker{flag};
  std::unique_ptr<H2ServerConnection> conn;
  std::optional<MemoryPipe> pipe;

  Fixture() {
    auto [transport, p] = MemoryPipe::create();
    pipe.emplace(std::move(p));
    auto c = H2ServerConnection::start(std::move(transport), common::IpAddr::v4(192, 0, 2, 7),
                                       std::make_shared<common::SourceBudget>(64 << 20, 4 << 20));
    EXPECT_TRUE(c.has_value());
    conn = std::move(*c);
    pipe->write(preface());
    auto hs = conn->poll_handshake(waker);
    EXPECT_TRUE(hs.has_value() && hs->has_value());
    (void)pipe->take_output();  // our SETTINGS and the ACK of theirs
  }
};

}  // namespace

// The pages an idle connection gives back are those of the block the session's frames were
// written in, and frames written after a release come out whole. On an nghttp2 release other
// than the verified one nothing is released.
TEST(H2Transport, TheBlockReleasedWhenIdleIsTheSessionsFrameBuffer) {
  Fixture f;
  if (nghttp2_version(0)->version_num != 0x013400) {
    EXPECT_FALSE(f.conn->releases_frame_buffer());
    GTEST_SKIP() << "the frame buffer release is off on nghttp2 " << nghttp2_version(0)->version_str;
  }
  EXPECT_TRUE(f.conn->releases_frame_buffer());
  for (uint8_t n = 1; n <= 3; ++n) {
    f.conn->release_idle();
    f.pipe->write(ping(n));
    EXPECT_FALSE(f.conn->poll_accept(f.waker).has_value());
    f.conn->flush();
    EXPECT_EQ(f.pipe->take_output(), frame(0x6, 0x1, 0, std::vector<uint8_t>(8, n))) << int(n);
    EXPECT_TRUE(f.conn->releases_frame_buffer());
  }
}

TEST(H2Transport, OutputTheTransportRefusesWaitsAndLeavesOnceItHasRoom) {
  Fixture f;
  f.pipe->set_write_room(0);
  f.pipe->write(ping(1));
  EXPECT_FALSE(f.conn->poll_accept(f.waker).has_value());
  f.conn->flush();
  EXPECT_EQ(f.conn->held_for_socket(), 17u);  // the PING's ACK
  EXPECT_TRUE(f.pipe->take_output().empty());

  const int before = f.flag->n;
  f.pipe->set_write_room(5);  // part of it
  EXPECT_GT(f.flag->n, before);
  f.conn->flush();
  EXPECT_EQ(f.conn->held_for_socket(), 12u);
  f.pipe->set_write_room(1 << 20);
  f.conn->flush();
  EXPECT_EQ(f.conn->held_for_socket(), 0u);
  auto out = f.pipe->take_output();
  EXPECT_EQ(out, frame(0x6, 0x1, 0, std::vector<uint8_t>(8, 1)));
}

TEST(H2Transport, OnePollReadsItsShareOfAFloodAndWakesItsOwnerForTheRest) {
  Fixture f;
  // Frames of an unknown type are ignored; twenty of the largest are more than one poll reads.
  std::vector<uint8_t> flood;
  for (int i = 0; i < 20; ++i) {
    auto x = frame(0xfa, 0, 0, std::vector<uint8_t>(16384, uint8_t(i)));
    flood.insert(flood.end(), x.begin(), x.end());
  }
  auto p = ping(7);
  flood.insert(flood.end(), p.begin(), p.end());
  f.pipe->write(flood);
  const int before = f.flag->n;
  EXPECT_FALSE(f.conn->poll_accept(f.waker).has_value());
  EXPECT_GT(f.flag->n, before);  // more waits: the owner runs again
  f.conn->flush();
  EXPECT_TRUE(f.pipe->take_output().empty());  // the PING at the end is not read yet
  EXPECT_FALSE(f.conn->poll_accept(f.waker).has_value());
  f.conn->flush();
  EXPECT_EQ(f.pipe->take_output(), frame(0x6, 0x1, 0, std::vector<uint8_t>(8, 7)));
}

TEST(H2Transport, TheEndOfTheClientsStreamEndsTheRequests) {
  Fixture f;
  f.pipe->end();
  auto ev = f.conn->poll_accept(f.waker);
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(std::holds_alternative<EndOfRequests>(*ev));
  f.conn.reset();
  EXPECT_TRUE(f.pipe->closed());
}

TEST(H2Transport, OneByteDataFramesAreHeldInFewBuffers) {
  Fixture f;
  // A request whose body arrives as one-byte DATA frames: each would otherwise cost a buffer and
  // a queue entry, tens of bytes held per byte of the peer's window.
  // POST / with :authority "sp", as HPACK: indexed :method POST, :scheme https, :path /, then
  // :authority as a literal with an indexed name.
  std::vector<uint8_t> wire = frame(0x1, 0x4, 1, {0x83, 0x87, 0x84, 0x01, 0x02, 's', 'p'});
  constexpr std::size_t kFrames = 4000;
  for (std::size_t i = 0; i < kFrames; ++i) {
    auto d = frame(0x0, 0, 1, {uint8_t(i)});
    wire.insert(wire.end(), d.begin(), d.end());
  }
  f.pipe->write(wire);
  for (int i = 0; i < 20; ++i) (void)f.conn->poll_accept(f.waker);
  std::size_t chunks = 0;
  std::vector<uint8_t> body;
  for (;;) {
    auto ev = f.conn->poll_data(1, f.waker);
    if (!ev) break;
    auto* b = std::get_if<common::Bytes>(&*ev);
    ASSERT_NE(b, nullptr);
    ++chunks;
    body.insert(body.end(), b->span().begin(), b->span().end());
  }
  ASSERT_EQ(body.size(), kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) ASSERT_EQ(body[i], uint8_t(i)) << "in order, at " << i;
  EXPECT_LE(chunks, kFrames / 1024 + 1);
}

// A peer that closes its connection with bytes unread in its socket resets it, and the server's
// next write fails while the peer's last frames may still wait to be read. They are read all the
// same and handed to their stream; the output is dropped meanwhile, and the connection ends with
// the write's error once the input has ended.
TEST(H2Transport, AFailedWriteLeavesTheInputToBeReadToItsEnd) {
  Fixture f;
  // POST / (as in the test above), then its body in two parts, the second after the failure.
  std::vector<uint8_t> wire = frame(0x1, 0x4, 1, {0x83, 0x87, 0x84, 0x01, 0x02, 's', 'p'});
  auto first = frame(0x0, 0, 1, std::vector<uint8_t>(16000, 'a'));
  wire.insert(wire.end(), first.begin(), first.end());
  f.pipe->write(wire);
  auto ev = f.conn->poll_accept(f.waker);
  ASSERT_TRUE(ev && std::holds_alternative<H2Request>(*ev));
  ASSERT_TRUE(f.conn->send_response(1, ResponseHead{200, {}}, false).has_value());
  std::size_t body = 0;
  auto take = [&] {
    while (auto d = f.conn->poll_data(1, f.waker)) {
      auto* b = std::get_if<common::Bytes>(&*d);
      if (!b) return;
      body += b->size();
      f.conn->release_capacity(1, b->size());
    }
  };
  take();
  EXPECT_EQ(body, 16000u);
  f.pipe->fail_writes(ECONNRESET);
  f.conn->flush();  // the response: refused
  auto second = frame(0x0, 0, 1, std::vector<uint8_t>(16000, 'b'));
  auto last = frame(0x0, 0x1, 1, std::vector<uint8_t>(8000, 'c'));
  second.insert(second.end(), last.begin(), last.end());
  f.pipe->write(second);
  f.pipe->end();
  // The requests end as the input does, without an error of their own; the stream gives what
  // arrived and then its end.
  ev = f.conn->poll_accept(f.waker);
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(std::holds_alternative<EndOfRequests>(*ev));
  take();
  EXPECT_EQ(body, 40000u);
  auto end = f.conn->poll_data(1, f.waker);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(*end));
  // Nothing can be sent any more, and a writer waits for the end rather than failing its stream.
  EXPECT_EQ(f.conn->capacity(1), 0u);
  EXPECT_FALSE(f.conn->poll_capacity(1, f.waker).has_value());
  auto closed = f.conn->poll_closed(f.waker);
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE(closed->has_value());
  EXPECT_EQ(closed->error().display(), "connection error: Connection reset by peer (os error 104)");
}

}  // namespace h2_transport_test_file
