// The connection driver and the connection handle on a manual runtime: per-pass budgets, held-back
// batches, timers, the endpoint channel, send failures, release rules, datagrams, stream ids and
// path handles. The protocol connection comes established from the core's own test fixtures.
// GCC 12 reports false maybe-uninitialized warnings on moved error variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include "common/testing/log_capture.hpp"
#include "connection_driver.hpp"
#include "connection_state.hpp"
#include "fakes.hpp"
#include "multipath_fixture.hpp"
#include "transmit_test_util.hpp"
#include "velk/path.hpp"
#include "velk/streams.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace connection_driver_test_file {

namespace {

using namespace velk_test;
using conn_test::t0;
using velk::ConnectionState;
using velk_proto::connection::ConnectionInternals;
using velk::QuicConnection;
using velk::StateLock;
using velk_proto::ConnectionError;
using velk_proto::ConnectionHandle;
using velk_proto::Dir;
using velk_proto::EndpointEvent;
using velk_proto::PathId;
using velk_proto::StreamId;
using wire::VarInt;
using velk_proto::connection::Connection;
using velk_proto::connection::SpaceId;
namespace app_event = velk_proto::connection::app_event;

using EndpointMsg = std::pair<ConnectionHandle, EndpointEvent>;

// Room for a burst: a large congestion window, a short RTT and a full pacer.
void open_window(Connection& c) {
  auto& pd = ConnectionInternals::path_data(c, PathId::ZERO);
  // The window (16u << 20 = 16777216 bytes) and the RTT are replaced before the pacer is built,
  // because the pacer takes its values from both; in the other order it would keep pacing by what
  // the handshake left.
  pd.controller = velk_proto::connection::CubicConfig(16u << 20).build(t0, pd.current_mtu());
  pd.rtt.update(common::Duration::zero(), std::chrono::milliseconds(10));
  pd.pacer = velk_proto::connection::Pacer(pd.rtt.get(), pd.controller->window(), pd.current_mtu(), t0, std::nullopt);
}

// One connection spawned on a manual runtime; task 0 is its driver.
struct Harness {
  // The clock starts at t0 and stands still until a test moves it, and a task runs when the test
  // polls it, so what one pass did can be checked before the next begins.
  std::shared_ptr<ManualRuntime> rt = std::make_shared<ManualRuntime>(t0);
  // Shared with the ScriptedSender that the connection owns: the test changes outcomes and reads
  // the log here while the driver sends through the other end.
  std::shared_ptr<SendScript> sends = std::make_shared<SendScript>();
  common::async::Receiver<EndpointMsg> endpoint_rx;
  // Optional so that a test can reset it: the connection was given the receiving half, and
  // dropping this sender is how the tests close the endpoint channel.
  std::optional<common::async::Sender<velk::ConnectionDriverEvent>> driver_tx;
  std::optional<velk::PendingConnection> pending;
  // Set when the constructor saw the handshake complete. It stays empty with `established` false,
  // and then `pending` is what the test has to poll.
  std::optional<QuicConnection> conn;

  // `established`: the handshake has completed, and the first pass tells the waiting side; else
  // the connection stays pending.
  explicit Harness(std::unique_ptr<Connection> c, std::size_t max_segments = 1,
                   std::deque<SendScript::Outcome> outcomes = {}, bool established = true) {
    // The script is filled in before the spawn because the constructor itself runs the first
    // driver pass, which already consumes outcomes from it.
    sends->max_segments = max_segments;
    sends->outcomes = std::move(outcomes);
    // Queued before the first pass, so that this pass finds the event and the poll of `pending`
    // right after it is ready.
    if (established) ConnectionInternals::events(*c).push_back(app_event::Connected{});
    auto [etx, erx] = common::async::unbounded_channel<EndpointMsg>();
    auto [dtx, drx] = common::async::unbounded_channel<velk::ConnectionDriverEvent>();
    endpoint_rx = std::move(erx);
    driver_tx = std::move(dtx);
    pending.emplace(QuicConnection::spawn(ConnectionHandle{7}, std::move(c), std::move(etx), std::move(drx),
                                          std::make_unique<ScriptedSender>(sends), rt));
    // Runs exactly one pass. Its sends are in the log, and its wake flag is set or clear, by the
    // time a test gets the harness.
    rt->poll(0);
    if (!established) return;
    auto [flag, waker] = flag_waker();
    auto r = pending->poll(waker);
    EXPECT_TRUE(r && *r);
    if (r && *r) conn.emplace(std::move(**r));
    pending.reset();
  }
  // The driver's task holds a handle to the connection's record too, so letting go of the user
  // handles is not enough; dropping the tasks releases the last one.
  ~Harness() {
    conn.reset();
    pending.reset();
    rt->drop_tasks();
  }
  // Needs `conn` to be set, so it must not be called on a harness built with `established` false
  // or after the test has reset `conn`.
  ConnectionState& state() { return conn->state(); }
  // Position in the send log; passing it to segments_since later counts just the sends made in
  // between. Mark 0 includes the constructor's pass.
  std::size_t log_mark() const { return sends->log.size(); }
  // Segments handed to the socket (and taken) since `mark`.
  std::size_t segments_since(std::size_t mark) const {
    std::size_t n = 0;
    for (std::size_t i = mark; i < sends->log.size(); ++i)
      if (sends->log[i].accepted) n += sends->log[i].segments;
    // An entry the socket held back or failed is in the log but adds nothing here; its retry is a
    // further entry, counted when it is accepted.
    return n;
  }
  // Takes the queued events out, so a second call returns what arrived since the first. Tests also
  // call it and ignore the result, to clear what came before the step they check.
  std::vector<EndpointEvent> endpoint_events() {
    std::vector<EndpointEvent> out;
    while (auto m = endpoint_rx.try_recv()) {
      // A result that carries no message ends the loop before it is dereferenced.
      if (!*m) break;
      out.push_back((*m)->second);
    }
    return out;
  }
};

// Path 1 idles out and is abandoned; the clock moves to its drain deadline, at which the next
// driver pass discards it.
void abandon_path1_until_drained(Harness& h) {
  ConnectionState& s = h.state();
  {
    // The lock covers this block alone and is released before the driver runs below.
    StateLock lk(s);
    // Setting the idle timer to t0 and handling timeouts at t0 makes path 1 time out at once,
    // without moving the clock through a real idle period.
    ConnectionInternals::timers(*s.conn).set(
        velk_proto::connection::Timer::path(PathId(1), velk_proto::connection::PathTimer::PathIdle), t0);
    s.conn->on_timeout(t0);
    auto drained = ConnectionInternals::timers(*s.conn).get(
        velk_proto::connection::Timer::path(PathId(1), velk_proto::connection::PathTimer::PathDrained));
    // A failed ASSERT returns from this helper, not from the calling test, which would then go on
    // and fail at its own checks.
    ASSERT_TRUE(drained);
    h.rt->clock = *drained;
  }
  // The clock was assigned directly and the protocol timers were changed behind the driver's back,
  // so the task is woken by hand to look at them again.
  h.rt->tasks[0]->wake();
  h.rt->run();
}

// Starts with the handshake done. conn_test::Established is a different fixture, which is why the
// stream id test spells out its namespace.
struct Established : transmit_test::Fixture {
  Established() { establish(); }
};

// ---- budgets --------------------------------------------------------------------------------

TEST(ConnectionDriver, SendsAtMostItsBudgetOfDatagramsPerPassAndWakesItselfForTheRest) {
  constexpr std::size_t kBudget = velk::kMaxDatagramsPerPass;
  static_assert(kBudget % velk::kMaxSegmentsPerSend == 0, "full batches use the budget up exactly");
  struct Case {
    const char* name;
    bool offload;
    // What the socket offers and what one send may carry are separate limits: the second case
    // offers 64 segments, yet no send may exceed kMaxSegmentsPerSend.
    std::size_t socket_segments;
    std::size_t max_batch;
  };
  for (const Case& c : {Case{"single datagrams", false, 1, 1}, Case{"segmented batches", true, 64, velk::kMaxSegmentsPerSend}}) {
    SCOPED_TRACE(c.name);
    Established f;
    f.tc->enable_segmentation_offload = c.offload;
    open_window(*f.conn);
    f.queue_crypto(SpaceId::Data, (kBudget + 5) * 1100);  // about five full datagrams beyond the budget
    // The first pass happens in this constructor, so the log from position 0 on is that single
    // pass and has to add up to the budget exactly.
    Harness h(std::move(f.conn), c.socket_segments);
    EXPECT_EQ(h.segments_since(0), kBudget);
    EXPECT_TRUE(h.rt->woken(0)) << "a pass that used its budget runs again at once";
    for (const auto& r : h.sends->log) EXPECT_LE(r.segments, c.max_batch);
    if (c.offload) {
      EXPECT_EQ(h.sends->log.front().segments, c.max_batch) << "a send takes as many as it may";
    }

    // The second pass is measured on its own. Fewer datagrams than the budget means it stopped for
    // want of data, and that is the case in which the driver must not wake itself.
    const std::size_t mark = h.log_mark();
    ASSERT_TRUE(h.rt->poll(0));
    const std::size_t rest = h.segments_since(mark);
    EXPECT_GT(rest, 0u);
    EXPECT_LT(rest, kBudget);
    EXPECT_FALSE(h.rt->woken(0)) << "nothing left: the waker is stored instead";
  }
}

TEST(ConnectionDriver, HandlesABoundedNumberOfEndpointEventsPerPassAndWakesItselfForTheRest) {
  Established f;
  Harness h(std::move(f.conn));
  // Runs until nothing is woken, so that the passes counted below deal with the flood and not with
  // leftovers of the handshake.
  h.rt->run();
  ASSERT_FALSE(h.rt->woken(0));
  // Takes three passes. With m = kMaxDriverEventsPerPass, the queue goes from 2m + 5 to m + 5,
  // then to 5, then to 0.
  const std::size_t flood = 2 * velk::kMaxDriverEventsPerPass + 5;
  for (std::size_t i = 0; i < flood; ++i)
    h.driver_tx->send(velk::ConnectionDriverEvent{velk_proto::ConnectionEvent(
        velk_proto::ConnectionEvent::NewIdentifiers{{}, t0, 8, std::nullopt})});
  ASSERT_TRUE(h.rt->poll(0));
  EXPECT_EQ(h.state().driver_events.len(), flood - velk::kMaxDriverEventsPerPass);
  EXPECT_TRUE(h.rt->woken(0)) << "a pass that used its budget runs again at once";
  // Each poll needs the wake the pass before it gave itself; nothing else wakes the task here.
  ASSERT_TRUE(h.rt->poll(0));
  ASSERT_TRUE(h.rt->poll(0));
  EXPECT_EQ(h.state().driver_events.len(), 0u);
  EXPECT_FALSE(h.rt->woken(0)) << "nothing left: the waker is stored instead";
}

TEST(ConnectionDriver, BatchTheSocketHeldBackIsSentFirstAndNotCountedAgain) {
  Established f;
  open_window(*f.conn);
  // Twice the budget, so the pass after the held-back batch still has enough new data to use its
  // whole budget.
  f.queue_crypto(SpaceId::Data, 2 * velk::kMaxDatagramsPerPass * 1100);
  Harness h(std::move(f.conn), 1, {SendScript::Outcome::Pending});
  // A single entry although much more is queued: once the socket holds a batch back, the pass
  // stops sending.
  ASSERT_EQ(h.sends->log.size(), 1u);
  EXPECT_FALSE(h.sends->log[0].accepted);
  // The driver waits for the socket here. Waking itself as it does for a used-up budget would make
  // it spin while the socket is blocked.
  EXPECT_FALSE(h.rt->woken(0));

  h.sends->release_pending();
  ASSERT_TRUE(h.rt->poll(0));
  ASSERT_GE(h.sends->log.size(), 2u);
  EXPECT_EQ(h.sends->log[1].bytes, h.sends->log[0].bytes) << "the same batch, not a rebuilt one";
  // Counted when it was built: this pass still sends its whole budget of new datagrams after it.
  EXPECT_EQ(h.segments_since(1), velk::kMaxDatagramsPerPass + 1);
}

// Batches are built in a buffer the thread's connections share: a batch the socket held back
// waits in its connection's own buffer, untouched by other connections' transmits, and only while
// it waits.
TEST(ConnectionDriver, HeldBackBatchOutlivesOtherTransmitsAndIdleConnectionsHoldNoBuffer) {
  Established f;
  open_window(*f.conn);
  f.queue_crypto(SpaceId::Data, 3 * 1100);
  Harness h(std::move(f.conn), 1, {SendScript::Outcome::Pending});
  ASSERT_EQ(h.sends->log.size(), 1u);
  // The held copy has the size of the batch the socket was offered, so nothing was cut off when it
  // moved out of the shared buffer.
  EXPECT_EQ(h.state().held_batch_size(), h.sends->log[0].bytes.size());

  // A second connection on the same thread transmits while the first one's batch waits. It builds
  // in the same shared buffer, so a batch left there would be overwritten and the byte comparison
  // below would fail.
  Established other;
  open_window(*other.conn);
  other.queue_crypto(SpaceId::Data, 3 * 1100);
  Harness h2(std::move(other.conn));
  EXPECT_GE(h2.segments_since(0), 3u);
  // This socket took everything, so the connection never needed a buffer of its own.
  EXPECT_EQ(h2.state().held_batch_capacity(), 0u);

  h.sends->release_pending();
  ASSERT_TRUE(h.rt->poll(0));
  ASSERT_GE(h.sends->log.size(), 2u);
  EXPECT_EQ(h.sends->log[1].bytes, h.sends->log[0].bytes);
  EXPECT_EQ(h.state().held_batch_capacity(), 0u) << "the held batch went out: its buffer goes too";
}

// A burst grows the driver's event ring; it is kept while traffic goes on and given back once
// the connection has been quiet for kIdleRelease.
TEST(ConnectionDriver, QuietConnectionGivesBackTheRingsItsTrafficGrew) {
  Established f;
  Harness h(std::move(f.conn));
  h.rt->run();
  // All 40 events are queued before the driver runs, so the ring has to hold them together;
  // handing them over one by one would not grow it that far.
  auto burst = [&] {
    for (std::size_t i = 0; i < 40; ++i)
      h.driver_tx->send(velk::ConnectionDriverEvent{velk_proto::ConnectionEvent(
          velk_proto::ConnectionEvent::NewIdentifiers{{}, t0, 1, std::nullopt})});
    h.rt->run();
    // Nothing the test sends is acknowledged: no probe timeouts, which would be traffic too.
    StateLock lk(h.state());
    // The timer is stopped after the run, since sending during the run may arm it again.
    ConnectionInternals::timers(*h.state().conn).stop(
        velk_proto::connection::Timer::path(PathId::ZERO, velk_proto::connection::PathTimer::LossDetection));
  };
  burst();
  const std::size_t grown = h.state().driver_events.capacity();
  ASSERT_GE(grown, 40u);
  ASSERT_TRUE(h.state().idle_release_at);
  // With R = kIdleRelease, the first burst is at 0 and the second at R/2. At R + 1 ms the first
  // burst's release time has passed, but the second moved it to 3R/2, so the ring stays; at 2R + 1
  // ms it goes.
  h.rt->advance(velk::kIdleRelease / 2);
  h.rt->run();
  burst();
  h.rt->advance(velk::kIdleRelease / 2 + std::chrono::milliseconds(1));
  h.rt->run();
  EXPECT_EQ(h.state().driver_events.capacity(), grown) << "traffic within the last second keeps the ring";
  h.rt->advance(velk::kIdleRelease);
  h.rt->run();
  EXPECT_EQ(h.state().driver_events.capacity(), 0u);
  EXPECT_FALSE(h.state().idle_release_at) << "released once, until the next traffic";
  // Giving back memory must not look like an idle timeout: the connection itself is still open.
  EXPECT_TRUE(h.conn->close_reason() == std::nullopt);
}

TEST(ConnectionDriver, DeadlineAlreadyPassedIsHandledInTheSamePass) {
  Established f;
  Harness h(std::move(f.conn));
  h.rt->run();  // everything the handshake left is sent
  // The clock still reads t0, so this deadline is one millisecond behind it when the driver runs.
  const auto past = t0 - std::chrono::milliseconds(1);
  {
    StateLock lk(h.state());
    ConnectionInternals::timers(*h.state().conn)
        .set(velk_proto::connection::Timer::conn(velk_proto::connection::ConnTimer::Idle), past);
  }
  // Changing the timer table directly wakes nobody. A single poll follows, so the timeout must be
  // handled in that pass and not by way of a runtime timer.
  h.rt->tasks[0]->wake();
  ASSERT_TRUE(h.rt->poll(0));
  EXPECT_EQ(h.conn->close_reason(), ConnectionError::timed_out());
  for (auto* t : h.rt->timers) EXPECT_NE(t->deadline(), past) << "no timer armed for a deadline that has passed";
}

TEST(ConnectionDriver, TimerFollowsTheNextDeadline) {
  Established f;
  Harness h(std::move(f.conn));
  h.rt->run();
  // One runtime timer serves the whole connection and is moved to whichever deadline comes first.
  ASSERT_EQ(h.rt->timers.size(), 1u);
  std::optional<Instant> next;
  {
    StateLock lk(h.state());
    next = h.state().conn->next_timeout();
  }
  ASSERT_TRUE(next);
  // The quiet connection's memory release is one of its deadlines.
  if (auto release = h.state().idle_release_at; release && *release < *next) next = release;
  EXPECT_EQ(h.rt->timers[0]->deadline(), *next);
  // The count is taken before a pass that changes no deadline, so a needless re-arm would show as
  // a higher number.
  const int resets = h.rt->timers[0]->resets;
  h.rt->tasks[0]->wake();
  h.rt->run();
  EXPECT_EQ(h.rt->timers[0]->resets, resets) << "an unchanged deadline does not re-arm the timer";
  // Moves the clock by the remaining time, so it lands exactly on the deadline; a timer armed
  // later than that would leave the task asleep.
  h.rt->advance(*next - h.rt->clock);
  EXPECT_TRUE(h.rt->woken(0)) << "the timer wakes the driver at its deadline";
}

// ---- the endpoint channel and send failures -------------------------------------------------

TEST(ConnectionDriver, EndpointChannelClosedEndsTheConnection) {
  Established f;
  Harness h(std::move(f.conn));
  // The harness holds the sender, so this closes the channel, which the driver takes as the loss
  // of its endpoint.
  h.driver_tx.reset();
  h.rt->run();
  EXPECT_TRUE(h.rt->done(0));
  auto reason = h.conn->close_reason();
  ASSERT_TRUE(reason);
  ASSERT_TRUE(reason->transport_error());
  EXPECT_EQ(reason->transport_error()->code, velk_proto::TransportErrorCode::INTERNAL_ERROR);
  EXPECT_EQ(reason->transport_error()->reason, "endpoint driver future was dropped");
}

TEST(ConnectionDriver, EndpointChannelClosedAfterTheEndKeepsTheReason) {
  Established f;
  Harness h(std::move(f.conn));
  // Closing first matters: the connection already has its reason when the channel goes, and the
  // loss of the endpoint must not overwrite it with an internal error.
  h.conn->close(wire::VarInt::from_u32(3), {});
  h.driver_tx.reset();
  h.rt->run();
  EXPECT_EQ(h.conn->close_reason(), ConnectionError::locally_closed());
}

TEST(ConnectionDriver, SendFailureEndsTheConnectionAndTheEndpointForgetsIt) {
  auto& logs = common::testing::LogCapture::start("velk::connection=error");
  Established f;
  open_window(*f.conn);
  Harness h(std::move(f.conn));
  h.rt->run();
  // Clears the events so far, so that the counts below cover the failure alone.
  h.endpoint_events();
  velk::WaitSlot closed_slot;
  auto [flag, waker] = flag_waker();
  // Not ready, so the waker is now registered in the slot; the later check of its wake count
  // depends on this poll.
  EXPECT_FALSE(h.conn->poll_closed(closed_slot, waker));

  // The socket can no longer be driven.
  h.sends->outcomes = {SendScript::Outcome::Error};
  {
    StateLock lk(h.state());
    // A pending ping gives the driver something to send. Without it the pass might make no send,
    // and the scripted error would not be reached.
    velk_proto::connection::space(ConnectionInternals::spaces(*h.state().conn), SpaceId::Data)
        .lookup(PathId::ZERO)
        .send_ping = true;
  }
  h.rt->tasks[0]->wake();
  h.rt->run();
  EXPECT_TRUE(h.rt->done(0)) << "the driver finished with the error";
  EXPECT_EQ(logs.count("I/O error: socket gone"), 1u);
  // Nobody waits for it: the waiter is woken and sees a local error.
  EXPECT_GT(flag->wakes.load(), 0);
  auto reason = h.conn->poll_closed(closed_slot, waker);
  ASSERT_TRUE(reason && reason->transport_error());
  EXPECT_EQ(reason->transport_error()->code, velk_proto::TransportErrorCode::INTERNAL_ERROR);
  EXPECT_EQ(reason->transport_error()->reason, "I/O error: socket gone");
  // The endpoint stops counting it as live at once and forgets it with its last handle.
  auto events = h.endpoint_events();
  // One event at this point, not two: Drained has to wait, because the test still holds a handle
  // to the connection.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is_draining());
  // The driver has finished, so this was the last handle, and its release reports Drained.
  h.conn.reset();
  events = h.endpoint_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is_drained());
}

TEST(ConnectionDriver, RecordReleasedBeforeDrainingReportsDrainingThenDrained) {
  Established f;
  Harness h(std::move(f.conn));
  h.endpoint_events();
  h.driver_tx.reset();  // the driver ends without the connection having drained
  h.rt->run();
  // Both holders let go, first the user's handle and then the driver's task; the events are read
  // after that, when the record has been released.
  h.conn.reset();
  h.rt->drop_tasks();
  auto events = h.endpoint_events();
  // The order is checked as well as the count: the endpoint hears of draining before drained even
  // when both come from the release.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].is_draining());
  EXPECT_TRUE(events[1].is_drained());
}

// The endpoint closes every connection when the server shuts down. One still in its handshake
// sends its CONNECTION_CLOSE and is gone in the same pass, so that a shutdown never waits out the
// closing periods of attempts from addresses that may be forged; an established one keeps its
// closing period.
TEST(ConnectionDriver, EndpointCloseEndsAHandshakeAtOnce) {
  for (bool handshaking : {true, false}) {
    SCOPED_TRACE(handshaking ? "handshake" : "established");
    transmit_test::Fixture f;
    if (handshaking) {
      f.first();
    } else {
      f.establish();
      open_window(*f.conn);
    }
    // For the handshake case `established` is false: `pending` stays, `conn` is empty, and the
    // code below must not touch state().
    Harness h(std::move(f.conn), 1, {}, !handshaking);
    h.rt->run();
    h.endpoint_events();
    const std::size_t mark = h.log_mark();
    h.driver_tx->send(velk::ConnectionDriverEvent{velk::ConnectionDriverEvent::Close{wire::VarInt::from_u32(0), {}}});
    h.rt->run();  // the clock stands still
    EXPECT_GT(h.segments_since(mark), 0u) << "the CONNECTION_CLOSE went out";
    const auto events = h.endpoint_events();
    // The clock has not moved, so the established connection's driver cannot have finished its
    // closing period, while the handshaking one needs none.
    EXPECT_EQ(h.rt->done(0), handshaking);
    if (handshaking) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_TRUE(events[0].is_draining());
      EXPECT_TRUE(events[1].is_drained());
      auto [flag, waker] = flag_waker();
      // Whoever waits for the handshake gets the close as an error instead of waiting on.
      auto r = h.pending->poll(waker);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->error(), ConnectionError::locally_closed());
    } else {
      // Neither draining nor drained is reported yet; those belong to a later point than the
      // sending of the close.
      EXPECT_TRUE(events.empty());
    }
  }
}

// ---- handles ----------------------------------------------------------------------------------

TEST(QuicConnectionHandle, OnlyTheLastUserHandleClosesTheConnection) {
  Established f;
  Harness h(std::move(f.conn));
  // Kept as a plain pointer because both user handles are about to go and h.state() needs `conn`.
  ConnectionState* s = &h.conn->state();  // the driver's handle keeps the record
  std::optional<QuicConnection> second = *h.conn;
  h.conn.reset();
  {
    // With one of two handles gone there must be no error and no close; the count of user handles
    // decides, not the release of a particular one.
    StateLock lk(*s);
    EXPECT_FALSE(s->error);
    EXPECT_TRUE(s->conn->is_established());
  }
  second.reset();
  {
    StateLock lk(*s);
    EXPECT_EQ(s->error, ConnectionError::locally_closed());
    // The protocol connection is closed too, not just the error recorded for the handles;
    // otherwise the driver would have no close to send to the peer.
    EXPECT_TRUE(ConnectionInternals::state(*s->conn).is_closed());
  }
  EXPECT_TRUE(h.rt->woken(0)) << "the close is for the driver to send";
}

TEST(QuicConnectionHandle, CloseAfterTheConnectionWasLostReplacesTheError) {
  Established f;
  Harness h(std::move(f.conn));
  h.driver_tx.reset();
  h.rt->run();
  // Makes sure there is an earlier, different error, so that the comparison below shows a
  // replacement. The reverse order, a close followed by the loss of the channel, keeps the close.
  ASSERT_TRUE(h.conn->close_reason() && h.conn->close_reason()->transport_error());
  h.conn->close(wire::VarInt::from_u32(3), {});
  EXPECT_EQ(h.conn->close_reason(), ConnectionError::locally_closed());
}

TEST(QuicConnectionHandle, DatagramsReceivedBeforeTheEndComeFirst) {
  Established f;
  Harness h(std::move(f.conn));
  {
    StateLock lk(h.state());
    auto d = common::Bytes::copy_from(std::string_view("early"));
    // The entry and the running total get the same cost, payload (5 bytes here) plus a fixed
    // amount per entry, so that the total still matches the queue when the entry is taken out.
    const std::size_t cost = d.size() + velk_proto::connection::DatagramState::kIncomingEntryCost;
    ConnectionInternals::datagrams_mut(*h.state().conn).recv_buffered += cost;
    ConnectionInternals::datagrams(*h.state().conn)->incoming.push_back({d, cost});
  }
  // Closed while the datagram is still queued: the first read must return it, and the error comes
  // from the second read, once the queue is empty.
  h.conn->close(wire::VarInt(), {});
  velk::WaitSlot slot;
  auto [flag, waker] = flag_waker();
  auto first = h.conn->poll_read_datagram(slot, waker);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->as_string_view(), "early");
  auto second = h.conn->poll_read_datagram(slot, waker);
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ(second->error(), ConnectionError::locally_closed());
}

TEST(QuicConnectionHandle, DatagramSizeAndSendErrors) {
  struct Case {
    const char* name;
    std::optional<uint64_t> peer_max;
    // Empty means that the case does not check the number; whether a size is reported at all is
    // checked for each case.
    std::optional<std::size_t> size;
    std::size_t payload;
    std::optional<velk::DatagramSendError::Kind> error;
  };
  using K = velk::DatagramSendError::Kind;
  // The limit covers the frame header too. A limit of 200 leaves 191 bytes, so 192 is one too
  // many; a limit of 5 is smaller than those 9 bytes and must give 0 instead of wrapping around,
  // so that even one byte is too large.
  for (const Case& c : {Case{"peer takes none", std::nullopt, std::nullopt, 10, K::UnsupportedByPeer},
                        Case{"peer limit below the frame header", 5, 0, 1, K::TooLarge},
                        Case{"fits", 1200, std::nullopt, 100, std::nullopt},
                        Case{"too large", 200, 191, 192, K::TooLarge}}) {
    SCOPED_TRACE(c.name);
    Established f;
    if (c.peer_max)
      ConnectionInternals::peer_params(*f.conn).max_datagram_frame_size = wire::VarInt::from_u64_unchecked(*c.peer_max);
    Harness h(std::move(f.conn));
    auto size = h.conn->max_datagram_size();
    // No peer limit means no size at all, which a caller can tell apart from a size of 0.
    EXPECT_EQ(size.has_value(), c.peer_max.has_value());
    if (c.size) {
      EXPECT_EQ(size, c.size);
    }
    auto r = h.conn->send_datagram(common::Bytes::copy_from(std::vector<uint8_t>(c.payload, 1)));
    EXPECT_EQ(r.has_value(), !c.error);
    if (c.error && !r) {
      EXPECT_EQ(r.error().kind, *c.error);
    }
  }
  Established f;
  // The peer takes datagrams of this size, so the error below can come from the close alone.
  ConnectionInternals::peer_params(*f.conn).max_datagram_frame_size = wire::VarInt::from_u32(1200);
  Harness h(std::move(f.conn));
  h.conn->close(wire::VarInt(), {});
  auto r = h.conn->send_datagram(common::Bytes::copy_from(std::string_view("late")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::ConnectionLost);
  EXPECT_EQ(r.error().display(), "connection lost");
}

TEST(QuicConnectionHandle, StreamIdsOfAcceptedAndOpenedStreams) {
  conn_test::Established f;
  // 0x08 is a STREAM frame without offset, length or FIN, so "hi" is the data at the start of the
  // stream. Ids 0, 4 and 8 are the client's first three bidirectional streams.
  for (uint8_t id : {0, 4, 8})
    ASSERT_TRUE(f.frames({0x08, id, 'h', 'i'}, id + 1u)) << int(id);
  // Credit for exactly three unidirectional streams: the three opens below use it up and the
  // fourth has to wait.
  ConnectionInternals::streams(*f.conn).max[std::size_t(Dir::Uni)] = 3;
  Harness h(std::move(f.conn));
  h.rt->run();
  ASSERT_FALSE(h.rt->woken(0));
  velk::WaitSlot slot;
  auto [flag, waker] = flag_waker();
  for (uint64_t want : {0, 4, 8}) {
    auto s = h.conn->poll_accept_stream(slot, Dir::Bi, waker);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->id, StreamId(want));
  }
  EXPECT_FALSE(h.conn->poll_accept_stream(slot, Dir::Bi, waker)) << "nothing more: waits";
  EXPECT_FALSE(h.rt->woken(0)) << "accepting leaves the driver nothing to do";
  // The low two bits of a stream id give its kind, 3 for unidirectional streams opened by the
  // server, and the index counts above them: 4 * 0 + 3 = 3, then 7 and 11.
  for (uint64_t want : {3, 7, 11}) {
    velk::WaitSlot open_slot;
    auto s = h.conn->poll_open_stream(open_slot, Dir::Uni, waker);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->id, StreamId(want));
  }
  EXPECT_FALSE(h.rt->woken(0)) << "an opened stream sends nothing before it is written";
  velk::WaitSlot blocked_slot;
  EXPECT_FALSE(h.conn->poll_open_stream(blocked_slot, Dir::Uni, waker)) << "out of credit: waits";
  EXPECT_TRUE(h.rt->woken(0)) << "the driver sends STREAMS_BLOCKED";
  // The end of the connection ends the wait with its error.
  h.conn->close(wire::VarInt(), {});
  // The accept and open polls that found nothing left their waker behind, and the close has to
  // wake it or those waiters would hang.
  EXPECT_GT(flag->wakes.load(), 0);
  auto s = h.conn->poll_accept_stream(slot, Dir::Bi, waker);
  ASSERT_TRUE(s && !*s);
}

// ---- path handles -----------------------------------------------------------------------------

TEST(PathHandles, RegistryCountsHandlesAndKeepsFinalStatisticsOfADiscardedPath) {
  conn_test::Multipath f;
  f.open_path1();
  Harness h(std::move(f.conn));
  ConnectionState& s = h.state();
  EXPECT_FALSE(h.conn->path(PathId(5))) << "never had that path";

  auto events = h.conn->path_events();
  std::optional<velk::Path> a = h.conn->path(PathId(1));
  std::optional<velk::Path> b = h.conn->path(PathId(1));
  ASSERT_TRUE(a && b);
  {
    StateLock lk(s);
    ASSERT_TRUE(s.path_registered(PathId(1)));
    // Two handles for one path share a registry entry, so the count is 2 and not two entries of 1.
    EXPECT_EQ(s.path_handles->registry.at(PathId(1))->load(), 2u);
  }
  EXPECT_EQ(a->remote_address(), f.np2.remote);
  // Taken while the path is alive, as a lower bound for the final statistics: packets may still be
  // counted before the path is discarded.
  const velk::PathStats live = a->stats();

  // The path idles out, is abandoned and, at its drain deadline, discarded.
  abandon_path1_until_drained(h);
  {
    StateLock lk(s);
    // The protocol connection no longer knows the path, so the statistics the handles read from
    // here on come from the retained copy.
    ASSERT_FALSE(s.conn->has_path(PathId(1)));
    ASSERT_TRUE(s.path_handles);
    EXPECT_TRUE(s.path_handles->retained_stats.contains(PathId(1)));
  }
  // What describes a live path is empty after the discard, while stats() still answers.
  EXPECT_FALSE(a->remote_address());
  EXPECT_FALSE(a->local_ip());
  EXPECT_FALSE(a->status());
  EXPECT_GE(a->stats().udp_rx.datagrams, live.udp_rx.datagrams);
  EXPECT_FALSE(h.conn->path(PathId(1))) << "no new handle for a discarded path";

  bool saw_discard = false;
  auto [flag, waker] = flag_waker();
  while (auto item = events.poll_next(waker)) {
    // An item need not carry an event; those without one are skipped. The loop ends when the
    // stream has nothing more queued.
    if (auto* e = item->item(); e && std::holds_alternative<velk::PathDiscarded>(*e)) {
      saw_discard = true;
      EXPECT_EQ(velk::path_event_id(*e), PathId(1));
    }
  }
  EXPECT_TRUE(saw_discard);

  // Dropping one of two handles lowers the count and must leave the entry and the retained
  // statistics for `b`.
  a.reset();
  {
    StateLock lk(s);
    ASSERT_TRUE(s.path_registered(PathId(1)));
    EXPECT_EQ(s.path_handles->registry.at(PathId(1))->load(), 1u);
    EXPECT_TRUE(s.path_handles->retained_stats.contains(PathId(1))) << "the last handle still reads them";
  }
  b.reset();
  // Declared after the harness, so it is released before the harness's destructor runs. The
  // handles were both dropped while no lock was held.
  StateLock lk(s);
  EXPECT_FALSE(s.path_registered(PathId(1)));
  // With no handle left the connection keeps no room for them at all.
  EXPECT_FALSE(s.path_handles);
}

TEST(PathHandles, PathDiscardedWithoutHandleLeavesNothing) {
  conn_test::Multipath f;
  f.open_path1();
  Harness h(std::move(f.conn));
  ConnectionState& s = h.state();
  // Same discard as in the test above, but with no handle taken before it, so there is no reader
  // to retain statistics for.
  abandon_path1_until_drained(h);
  StateLock lk(s);
  EXPECT_FALSE(s.conn->has_path(PathId(1)));
  EXPECT_FALSE(s.path_handles) << "nobody held a handle: no room for them";
}

}  // namespace

}  // namespace connection_driver_test_file
