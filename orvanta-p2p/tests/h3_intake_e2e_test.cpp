// The intake of HTTP/3 requests by the in-process super peer, driven by the QUIC test peer over
// loopback: a bad request resets only its own stream while the peer's /signal goes on, a head that
// never completes holds up no later request, the heads being read stay within their bytes, and the
// peer's STOP_SENDING on the server's control stream closes the connection as HTTP/3 says.
#include <functional>

#include "common/testing/log_capture.hpp"
#include "h2_server_fixture.hpp"
#include "h3_peer_fixture.hpp"
#include "http3/codes.hpp"
#include "http3/head_budget.hpp"
#include "orvanta-p2p/server/connection/h3/record.hpp"
#include "signal_client.hpp"

namespace h3_intake_e2e_test_file {

namespace {

using namespace h2_fixture;
using h2_test_peer::Millis;
using quic_test_peer::SignalClient;
namespace h3 = quic_test_peer::h3;

// Only bounds a failure: every wait ends on its event.
constexpr Millis kWait(20000);

// A QUIC peer with the key of test peer `which`, its /signal open and its ObservedAddress taken.
std::unique_ptr<SignalClient> open_h3(SignalServer& server, std::size_t which) {
  auto p = h3_fixture::connect_h3(server.port(), which, {}, kWait);
  if (!p) return p;
  EXPECT_EQ(p->open_signal(kWait), 200);
  EXPECT_TRUE(p->next_capsule(kWait).has_value());
  return p;
}

// A HEADERS frame carrying `fields`.
h3::Buf headers(const std::vector<h3::Field>& fields) {
  auto section = h3::qpack_encode(fields);
  EXPECT_TRUE(section.has_value());
  h3::Buf out;
  h3::put_frame(out, 0x1, section.value_or(h3::Buf{}));
  return out;
}
h3::Buf get_request() { return headers({{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/"}}); }
h3::Buf first_bytes(const h3::Buf& b, std::size_t n) { return h3::Buf(b.begin(), b.begin() + std::ptrdiff_t(n)); }

// A HEADERS frame of about `size` bytes that stops short of its end: one literal field whose value
// has `size` bytes, of which all but the last 1000 are sent.
h3::Buf stalled_head(std::size_t size) {
  h3::Buf section = {0x00, 0x00, 0x23, 'a', 'b', 'c', 0x7f};
  for (std::size_t left = size - 127;; left >>= 7) {
    if (left < 0x80) {
      section.push_back(uint8_t(left));
      break;
    }
    section.push_back(uint8_t(0x80 | (left & 0x7f)));
  }
  h3::Buf out;
  h3::put_varint(out, 0x1);
  h3::put_varint(out, section.size() + size);
  out.insert(out.end(), section.begin(), section.end());
  out.resize(out.size() + size - 1000, 'x');
  return out;
}

// The bytes the heads being read hold on the HTTP/3 connections of the table.
std::size_t head_bytes(SignalServer& server) {
  std::size_t n = 0;
  server.table().for_each([&](const auto&, const PeerEntry& entry) {
    for (const auto& slot : entry.slots) {
      if (!slot) continue;
      connection::PeerConnection handle = slot->clone_handle();
      if (handle.kind() != connection::PeerConnection::Kind::H3) continue;
      n += handle.h3()->lock()->h3_conn.head_bytes();
    }
  });
  return n;
}

// The peer's Offer reaches the other peer: its signalling channel still works.
void offer_crosses(SignalClient& from, SignalClient& to, uint64_t session) {
  auto offer = h3_fixture::offer_from(*from.key(), *to.key(), session);
  from.send(offer);
  auto got = to.next_capsule(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->wire, offer);
}

class H3IntakeE2E : public ::testing::Test {
 protected:
  void SetUp() override { log_ = &common::testing::LogCapture::start("debug"); }
  common::testing::LogCapture* log_ = nullptr;
};

// Each bad request is answered on its own stream with the HTTP/3 error for it; the connection,
// with its /signal channel, goes on.
TEST_F(H3IntakeE2E, EachBadRequestResetsOnlyItsStream) {
  struct Case {
    const char* what;
    std::function<void(quic_test_peer::QuicClient&, int64_t)> send;
    uint64_t reset;  // the server's reset of the stream
  };
  const h3::Buf get = get_request();
  const Case cases[] = {
      {"malformed", [](auto& q, int64_t id) {
         q.send(id, headers({{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/"}, {"X-Up", "1"}}), false);
       }, http3::code::H3_MESSAGE_ERROR},
      {"over-size head", [](auto& q, int64_t id) {
         h3::Buf b;
         h3::put_varint(b, 0x1);
         h3::put_varint(b, 64 * 1024 + 1);
         q.send(id, b, false);
       }, http3::code::H3_EXCESSIVE_LOAD},
      {"reset before its head", [&](auto& q, int64_t id) {
         q.send(id, first_bytes(get, 3), false);
         q.run_for(Millis(20));
         q.reset_stream(id, http3::code::H3_REQUEST_CANCELLED);
       }, http3::code::H3_REQUEST_CANCELLED},
      // The server answers a stop with a reset carrying the stop's code.
      {"stopped before its head", [&](auto& q, int64_t id) {
         q.send(id, first_bytes(get, 3), false);
         q.run_for(Millis(20));
         q.stop_sending(id, http3::code::H3_REQUEST_CANCELLED);
       }, http3::code::H3_REQUEST_CANCELLED},
      {"empty", [](auto& q, int64_t id) { q.send(id, {}, true); }, http3::code::H3_REQUEST_INCOMPLETE},
  };
  SignalServer server({}, TransportMode::H3Only);
  auto a = open_h3(server, 0);
  auto b = open_h3(server, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(eventually([&] { return server.routed(*a->key()) && server.routed(*b->key()); }, kWait));
  uint64_t session = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& q = a->quic();
    const int64_t id = q.open_bidi();
    ASSERT_GE(id, 0);
    c.send(q, id);
    q.run_until([&] { return q.streams()[id].reset_code.has_value(); }, kWait);
    EXPECT_EQ(q.streams()[id].reset_code, std::optional<uint64_t>(c.reset));
    offer_crosses(*a, *b, session++);
    EXPECT_FALSE(q.finished());
  }
  h3::RequestSpec get404;
  EXPECT_EQ(a->request(get404, kWait), 404);
  EXPECT_FALSE(a->quic().finished());
  EXPECT_EQ(server.table().len(), 2u);
  EXPECT_EQ(log_->count("HTTP request refused"), std::size(cases));
}

// A request whose head never completes holds up no later request of the connection: /signal
// opens beside it.
TEST_F(H3IntakeE2E, AStalledHeadHoldsUpNoLaterRequest) {
  SignalServer server({}, TransportMode::H3Only);
  auto client = h3_fixture::connect_h3(server.port(), 0, {}, kWait);
  ASSERT_TRUE(client);
  auto& q = client->quic();
  const int64_t stalled = q.open_bidi();
  q.send(stalled, first_bytes(get_request(), 3), false);
  q.run_for(Millis(50));
  EXPECT_EQ(client->open_signal(kWait), 200);
  EXPECT_TRUE(client->next_capsule(kWait).has_value());
  EXPECT_FALSE(q.streams()[stalled].reset_code.has_value()) << "the stalled request waits on";
}

// Heads that never complete, many on one connection, hold at most the connection's bytes for
// heads: the one that would hold more is reset with H3_EXCESSIVE_LOAD, streams beyond the count
// with H3_REQUEST_REJECTED, and the connection's signalling goes on.
TEST_F(H3IntakeE2E, StalledHeadsHoldAtMostTheirBytes) {
  SignalServer server({}, TransportMode::H3Only);
  const std::size_t before = http3::HeadBudget::process().held();
  auto a = open_h3(server, 0);
  auto b = open_h3(server, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(eventually([&] { return server.routed(*a->key()) && server.routed(*b->key()); }, kWait));
  auto& q = a->quic();
  const h3::Buf head = stalled_head(60000);
  std::vector<int64_t> ids;
  for (int i = 0; i < 30; ++i) {
    const int64_t id = q.open_bidi();
    ASSERT_GE(id, 0);
    q.send(id, head, false);
    ids.push_back(id);
  }
  auto answered = [&] {
    std::size_t n = 0;
    for (int64_t id : ids) n += q.streams()[id].reset_code.has_value();
    return n;
  };
  // Every stream but the one the bytes allow is refused, each by the code that says why.
  q.run_until([&] { return answered() == ids.size() - 1; }, kWait);
  EXPECT_EQ(answered(), ids.size() - 1);
  std::size_t load = 0, rejected = 0;
  for (int64_t id : ids) {
    auto code = q.streams()[id].reset_code;
    load += code == http3::code::H3_EXCESSIVE_LOAD;
    rejected += code == http3::code::H3_REQUEST_REJECTED;
  }
  EXPECT_EQ(load + rejected, ids.size() - 1);
  EXPECT_GE(load, 1u);
  EXPECT_GE(head_bytes(server), 59000u);
  EXPECT_LE(head_bytes(server), http3::limits::kHeadBytesPerConnection);
  EXPECT_EQ(http3::HeadBudget::process().held() - before, head_bytes(server));
  offer_crosses(*a, *b, 1);
  EXPECT_FALSE(q.finished());
  // The bytes go with the connection.
  q.close(http3::code::H3_NO_ERROR, "");
  EXPECT_TRUE(eventually([&] { return http3::HeadBudget::process().held() == before; }, kWait));
}

// The server's control stream is critical: a STOP_SENDING on it closes the connection with
// H3_CLOSED_CRITICAL_STREAM.
TEST_F(H3IntakeE2E, StopSendingOnTheControlStreamClosesTheConnection) {
  SignalServer server({}, TransportMode::H3Only);
  auto client = h3_fixture::connect_h3(server.port(), 0, {}, kWait);
  ASSERT_TRUE(client);
  auto& q = client->quic();
  ASSERT_TRUE(q.run_until([&] { return client->h3().settings().has_value(); }, kWait));
  // The server's first unidirectional stream (id 3) is its control stream.
  q.stop_sending(3, http3::code::H3_NO_ERROR);
  q.run_until([&] { return q.finished(); }, kWait);
  ASSERT_TRUE(q.close_info().has_value());
  EXPECT_EQ(q.close_info()->kind, quic_test_peer::CloseInfo::Kind::Application);
  EXPECT_EQ(q.close_info()->code, http3::code::H3_CLOSED_CRITICAL_STREAM);
  EXPECT_EQ(q.close_info()->reason, "control stream was stopped with error code H3_NO_ERROR");
}

}  // namespace

}  // namespace h3_intake_e2e_test_file
