// The endpoint and its driver on a manual runtime with a scripted socket: answers to packets of no
// connection, batching, event budgets, accept and close ordering, idle waits and the driver's end.
// Connection attempts are real client Initials, captured from the independent test peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "client_initial.hpp"
#include "echo_server.hpp"
#include "common/testing/log_capture.hpp"
#include "endpoint_inner.hpp"
#include "fakes.hpp"
#include "probes.hpp"
#include "endpoint_inspector.hpp"
#include "velk/endpoint.hpp"

namespace endpoint_test_file {

namespace {

using namespace velk_test;
using common::IpAddr;
using common::SocketAddr;
using velk::EndpointInspector;
using velk::QuicEndpoint;
using velk_proto::ConnectionHandle;
using velk_proto::EndpointEvent;
using wire::VarInt;

// The manual clock begins at 5,000 seconds (5,000,000,000,000 ns) and moves only when a test calls
// advance.
const Instant kStart = Instant::from_nanos(5'000'000'000'000);
const SocketAddr kServer(IpAddr::v4(127, 0, 0, 1), 4433);
const SocketAddr kClient(IpAddr::v4(127, 0, 0, 1), 50000);

// The static is built on the first call and shared from then on, so each harness in this program
// uses the same self-signed configuration.
std::shared_ptr<const velk_proto::ServerConfig> server_config() {
  static auto config = velk_echo::server_config_self_signed({});
  return config;
}

// A real client's first datagram; a capture that failed fails the test.
std::vector<uint8_t> client_initial() {
  std::vector<uint8_t> d = capture_client_initial();
  EXPECT_FALSE(d.empty());
  return d;
}

// A stride of 0 is replaced by ScriptedSocket with the full length, so the message counts as a
// single datagram. Pass a stride to have the bytes treated as several coalesced ones.
RecvScript::Message message(std::vector<uint8_t> bytes, SocketAddr from = kClient, std::size_t stride = 0) {
  RecvScript::Message m;
  m.bytes = std::move(bytes);
  m.meta.addr = from;
  m.meta.stride = stride;
  return m;
}

bool is_version_negotiation(const std::vector<uint8_t>& d) { return !negotiated_versions(d).empty(); }
// The top four bits 1100 mark a long header of type Initial in QUIC version 1. The low four bits
// are masked out because header protection scrambles them: 0xc3 and 0xcf both give 0xc0. Version
// negotiation also uses the long header form and may carry the same top bits, so it is ruled out
// separately.
bool is_initial(const std::vector<uint8_t>& d) { return !d.empty() && (d[0] & 0xf0) == 0xc0 && !is_version_negotiation(d); }

// The endpoint's driver is the first task spawned, so tests address it as task 0. The shared
// pointers to both scripts stay here after the socket has moved into the endpoint, which lets a
// test queue input and read output at any time.
struct EndpointHarness {
  std::shared_ptr<ManualRuntime> rt = std::make_shared<ManualRuntime>(kStart);
  std::shared_ptr<RecvScript> recv = std::make_shared<RecvScript>();
  std::shared_ptr<SendScript> sends = std::make_shared<SendScript>();
  std::optional<QuicEndpoint> ep;
  std::shared_ptr<velk::EndpointInner> inner;

  explicit EndpointHarness(std::size_t gro = 1) {
    auto cfg = std::make_shared<velk_proto::EndpointConfig>(velk_proto::EndpointConfig::default_config());
    auto r = QuicEndpoint::create(cfg, server_config(), std::make_unique<ScriptedSocket>(recv, sends, kServer, gro), rt);
    EXPECT_TRUE(r);
    ep.emplace(std::move(*r));
    inner = EndpointInspector::inner(*ep);
    // The first run takes the driver to a receive call that finds nothing and leaves its waker in
    // the script. Without that waker, a later push would have nobody to wake.
    rt->run();
  }
  // The handles go first, then the task bodies, while the runtime is still alive. ManualTimer
  // unregisters itself from the runtime when it is destroyed, so a timer owned by a task body must
  // not outlast the runtime's timer list.
  ~EndpointHarness() {
    ep.reset();
    inner.reset();
    rt->drop_tasks();
  }
  void deliver(RecvScript::Message m) {
    recv->push(std::move(m));
    rt->run();
  }
  // Returns the bytes of every logged send since the start, in order, including those answered
  // pending or with an error.
  std::vector<std::vector<uint8_t>> sent() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : sends->log) out.push_back(r.bytes);
    return out;
  }
};

// ---- packets of no connection -----------------------------------------------------------------

TEST(Endpoint, UnknownVersionIsAnsweredWithVersionNegotiation) {
  EndpointHarness h;
  h.deliver(message(unknown_version_probe()));
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto versions = negotiated_versions(sent[0]);
  ASSERT_FALSE(versions.empty());
  // Only containment is checked, so further versions in the answer do not fail the test.
  for (uint32_t v : velk_proto::kDefaultSupportedVersions) EXPECT_TRUE(versions.contains(v)) << std::hex << v;
}

TEST(Endpoint, CoalescedMessageIsCutAtTheStride) {
  struct Case {
    std::size_t copies;
    std::size_t cut_last;  // bytes removed from the end
    std::size_t answers;
  };
  for (const Case& c : {Case{3, 0, 3}, Case{3, 600, 2}}) {
    // Three probes make 3,600 bytes, more than one ordinary datagram, so the endpoint is built
    // with 64 receive segments to get buffers that hold them. Cut by 600, the message is 3,000
    // bytes: 1,200, 1,200 and 600, which gives two answers.
    EndpointHarness h(64);
    std::vector<uint8_t> all;
    for (std::size_t i = 0; i < c.copies; ++i) {
      auto p = unknown_version_probe();
      all.insert(all.end(), p.begin(), p.end());
    }
    all.resize(all.size() - c.cut_last);  // a short last datagram (600 bytes) is too small to answer
    h.deliver(message(all, kClient, 1200));
    EXPECT_EQ(h.sent().size(), c.answers);
  }
}

TEST(Endpoint, ReceivesInBatchesOf32IntoBuffersForCoalescedMessages) {
  EndpointHarness h(64);
  // These 40 are queued without a wake. The push below adds the last one and wakes the driver, so
  // it finds all 41 waiting together.
  for (int i = 0; i < 40; ++i) h.recv->messages.push_back(message(unknown_version_probe()));
  h.recv->push(message(unknown_version_probe()));
  h.rt->run();
  ASSERT_FALSE(h.recv->batch_sizes.empty());
  // The recorded sizes are the buffers offered per call, not the messages received. Calls that
  // returned nothing count too, among them the one made in the harness constructor.
  for (std::size_t n : h.recv->batch_sizes) EXPECT_EQ(n, 32u);
  EXPECT_EQ(h.recv->buffer_size, 64u * 1472u);
  EXPECT_EQ(h.sent().size(), 41u);
}

TEST(Endpoint, SourceAddressLosesFlowLabelAndKeepsScopeOnlyWhereItMeansSomething) {
  struct Case {
    const char* ip;
    uint32_t scope_in, scope_out;
  };
  // The link-local range fe80::/10 ends at febf, so febf::1 keeps its scope while fec0::1, just
  // past it, loses it. The multicast address ff02::1 keeps its scope, and the global 2001:db8::1
  // does not.
  for (const Case& c : {Case{"2001:db8::1", 3, 0}, Case{"fe80::1", 3, 3}, Case{"ff02::1", 4, 4}, Case{"febf::1", 5, 5},
                        Case{"fec0::1", 6, 0}}) {
    SCOPED_TRACE(c.ip);
    SocketAddr a(*IpAddr::parse(c.ip), 443, 0x12345, c.scope_in);
    SocketAddr out = velk::normalize_source(a);
    EXPECT_EQ(out.flowinfo, 0u);
    EXPECT_EQ(out.scope_id, c.scope_out);
  }
  SocketAddr v4(IpAddr::v4(192, 0, 2, 1), 443);
  EXPECT_EQ(velk::normalize_source(v4), v4);
}

// ---- the driver's budgets and end ---------------------------------------------------------------

TEST(EndpointDriver, HandlesAtMost160ConnectionEventsPerPass) {
  EndpointHarness h;
  {
    std::lock_guard lock(h.inner->mu);
    // The handles sent below belong to no real connection. A count of 1,000 leaves room for 200
    // draining events to be subtracted, and the scope releases the lock before the driver is
    // polled on this same thread.
    h.inner->live_connections = 1000;
  }
  for (int i = 0; i < 200; ++i) h.inner->events_tx.send({ConnectionHandle{std::size_t(900 + i)}, EndpointEvent::draining()});
  ASSERT_TRUE(h.rt->poll(0));
  // The first pass takes 160 of the 200 events and leaves 40; the second takes those, and the
  // count goes from 1,000 to 800.
  EXPECT_EQ(h.inner->events_rx.len(), 40u);
  EXPECT_TRUE(h.rt->woken(0)) << "the rest waits for the next pass, which comes at once";
  ASSERT_TRUE(h.rt->poll(0));
  EXPECT_EQ(h.inner->events_rx.len(), 0u);
  // Declared after the harness, so the lock is released before the harness tears the endpoint
  // down.
  std::lock_guard lock(h.inner->mu);
  EXPECT_EQ(h.inner->live_connections, 800u);
}

TEST(EndpointDriver, StopsWhenNoConnectionIsLeftAndNoHandleOrClosed) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "closed" : "last handle");
    EndpointHarness h;
    EXPECT_FALSE(h.rt->done(0));
    // The harness still holds the inner record after the endpoint is reset, and the driver ends
    // all the same: sharing the record does not count as a handle.
    if (by_close) h.ep->close(wire::VarInt(), {});
    else h.ep.reset();
    h.rt->run();
    EXPECT_TRUE(h.rt->done(0));
  }
}

TEST(EndpointDriver, ConnectionResetIsIgnoredAndOtherReceiveErrorsEndTheDriver) {
  auto& logs = common::testing::LogCapture::start("velk::endpoint=error");
  EndpointHarness h;
  // The scripted socket returns the error once and before any queued message. One deliver
  // therefore covers both steps: the reset is reported first, then the probe is received and
  // answered.
  h.recv->error = velk::IoError::from_errno(ECONNRESET);
  h.deliver(message(unknown_version_probe()));
  EXPECT_FALSE(h.rt->done(0));
  EXPECT_EQ(h.sent().size(), 1u) << "the datagram after the reset was received";

  // A live connection and waiters on accept and on idleness when the driver ends.
  {
    std::lock_guard lock(h.inner->mu);
    // Sets the count by hand so that the wait for idleness below really has something to wait for.
    h.inner->live_connections = 1;
  }
  velk::WaitSlot accept_slot, idle_slot;
  auto [accept_flag, accept_waker] = flag_waker();
  auto [idle_flag, idle_waker] = flag_waker();
  EXPECT_FALSE(h.ep->poll_accept(accept_slot, accept_waker));
  EXPECT_FALSE(h.ep->poll_wait_idle(idle_slot, idle_waker));
  h.recv->error = velk::IoError::from_errno(EBADF);
  h.deliver(message(unknown_version_probe()));
  EXPECT_TRUE(h.rt->done(0));
  EXPECT_EQ(logs.count("I/O error: Bad file descriptor (os error 9)"), 1u);
  // Nobody is left waiting for a driver that is gone.
  EXPECT_GT(accept_flag->wakes.load(), 0);
  EXPECT_GT(idle_flag->wakes.load(), 0);
  // An engaged result holding none means that no attempt will come any more, while an empty result
  // would mean keep waiting. The idle wait is ready as well, although no draining event ever
  // arrived for the connection counted above.
  auto a = h.ep->poll_accept(accept_slot, accept_waker);
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a);
  EXPECT_TRUE(h.ep->poll_wait_idle(idle_slot, idle_waker));
}

// ---- attempts ---------------------------------------------------------------------------------

TEST(Endpoint, AcceptYieldsQueuedAttemptsAfterCloseThenNoneAndRefusesLaterOnes) {
  EndpointHarness h;
  // The three attempts come from different source ports, which is how the list of ports below
  // tells them apart and checks their order.
  const auto first = client_initial(), second = client_initial(), third = client_initial();
  h.deliver(message(first, SocketAddr(IpAddr::v4(127, 0, 0, 1), 50001)));
  h.deliver(message(second, SocketAddr(IpAddr::v4(127, 0, 0, 1), 50002)));
  // An attempt stays queued without an answer until the application decides on it.
  EXPECT_TRUE(h.sent().empty());
  h.ep->close(wire::VarInt(), {});
  h.deliver(message(third, SocketAddr(IpAddr::v4(127, 0, 0, 1), 50003)));
  // The attempt after close is refused at once.
  ASSERT_EQ(h.sent().size(), 1u);
  EXPECT_TRUE(is_initial(h.sent()[0]));

  velk::WaitSlot slot;
  auto [flag, waker] = flag_waker();
  std::vector<uint16_t> ports;
  // Each refused attempt is settled, and the loop leaves when accept yields none. Both queued
  // attempts have to be settled before the driver can end.
  for (;;) {
    auto r = h.ep->poll_accept(slot, waker);
    ASSERT_TRUE(r) << "never waits once closed";
    if (!*r) break;
    ports.push_back((*r)->remote_address().port);
    (*r)->refuse();
  }
  EXPECT_EQ(ports, (std::vector<uint16_t>{50001, 50002}));
  // With every attempt settled and no connection, the closed endpoint's driver stops.
  h.rt->run();
  EXPECT_TRUE(h.rt->done(0));
}

TEST(Endpoint, WaitingAcceptEndsWithNoneOnClose) {
  EndpointHarness h;
  velk::WaitSlot slot;
  auto [flag, waker] = flag_waker();
  EXPECT_FALSE(h.ep->poll_accept(slot, waker));
  h.ep->close(wire::VarInt(), {});
  // Close itself wakes the waiting accept; the runtime has not run in between.
  EXPECT_GT(flag->wakes.load(), 0);
  auto r = h.ep->poll_accept(slot, waker);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(Endpoint, DroppedAttemptIsRefused) {
  EndpointHarness h;
  h.deliver(message(client_initial()));
  velk::WaitSlot slot;
  auto [flag, waker] = flag_waker();
  auto r = h.ep->poll_accept(slot, waker);
  ASSERT_TRUE(r && *r);
  r.reset();  // undecided
  // The refusal goes out while the attempt is being destroyed, since no task is polled between the
  // reset and this check.
  ASSERT_EQ(h.sent().size(), 1u);
  EXPECT_TRUE(is_initial(h.sent()[0]));
  EXPECT_EQ(h.sends->log[0].bytes.size() > 0, true);
}

TEST(Endpoint, ConnectionAcceptedAfterCloseIsClosedAtOnceAndIdleWaitFollowsItsDraining) {
  EndpointHarness h;
  velk::WaitSlot idle_slot;
  auto [idle_flag, idle_waker] = flag_waker();
  EXPECT_TRUE(h.ep->poll_wait_idle(idle_slot, idle_waker)) << "no connection: idle at once";

  h.deliver(message(client_initial()));
  velk::WaitSlot slot;
  auto [flag, waker] = flag_waker();
  auto r = h.ep->poll_accept(slot, waker);
  ASSERT_TRUE(r && *r);
  h.ep->close(wire::VarInt(), {});
  // Accepting still succeeds after close. The new connection counts as live at once, and it learns
  // of the close only when its own task runs.
  auto pending = (*r)->accept();
  ASSERT_TRUE(pending) << pending.error().display();
  EXPECT_EQ(h.ep->live_connections(), 1u);
  EXPECT_FALSE(h.ep->poll_wait_idle(idle_slot, idle_waker));
  h.rt->run();
  // Its driver found the close waiting: the handshake ends with the local close.
  auto outcome = pending->poll(waker);
  ASSERT_TRUE(outcome);
  // The outer result being engaged means the handshake is over; the inner one holds the error
  // instead of a connection.
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), velk_proto::ConnectionError::locally_closed());
  // It drains once its close period is over; from then on nothing is live.
  for (int i = 0; i < 50 && h.ep->live_connections() > 0; ++i) {
    h.rt->advance(std::chrono::milliseconds(200));
    h.rt->run();
  }
  EXPECT_EQ(h.ep->live_connections(), 0u);
  EXPECT_GT(idle_flag->wakes.load(), 0);
  EXPECT_TRUE(h.ep->poll_wait_idle(idle_slot, idle_waker));
  // The driver stops once the connection is gone too (the endpoint is closed).
  EXPECT_TRUE(h.rt->done(0));
}

}  // namespace

}  // namespace endpoint_test_file
