// Connection lifecycle moves, what each state keeps, close-reason reporting and the events the
// endpoint hears.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "velk-proto/connection/state.hpp"

namespace lifecycle_test_file {

using namespace velk_proto;
using namespace velk_proto::connection;

namespace {

using common::testing::LogCapture;

// The close a peer would send, naming no frame type. Passed to move_to_closed it is recorded as a
// remote close, with is_local false.
ConnectionClose peer_close(TransportErrorCode code, std::string_view reason) {
  return ConnectionClose{code, MaybeFrameType::none(), common::Bytes::copy_from(reason)};
}

// Starting points for the tables below, not the states themselves: ClosedLocal and ClosedReported
// are both the Closed state, with is_local or reason_reported set. The enumerators' values go into
// the trace numbers of the table tests.
enum class From { Handshake, Established, Closed, ClosedLocal, ClosedReported, Draining, Drained };

// A state reached the ordinary way, with the queue it filled emptied.
LifecycleState make(From f) {
  LifecycleState s{HandshakeRecord{}};
  // Takes the events of the moves made here and dies with the function, so a test's own queue sees
  // only what its own moves add.
  EndpointEventQueue q;
  switch (f) {
    case From::Handshake: break;
    case From::Established: s.move_to_established(); break;
    case From::Closed: s.move_to_closed(peer_close(TransportErrorCode::NO_ERROR, "bye")); break;
    case From::ClosedLocal: s.move_to_closed_local(Close(ApplicationClose{wire::VarInt::from_u32(7), {}})); break;
    case From::ClosedReported:
      // Taking the reason is what sets reason_reported; the state stays Closed, but a later move
      // finds no reason left to hand on.
      s.move_to_closed(peer_close(TransportErrorCode::NO_ERROR, "bye"));
      (void)s.take_close_reason();
      break;
    // Draining holds Reset and Drained holds TimedOut, so that a test can tell an error kept from
    // here from one passed to a later move.
    case From::Draining: s.move_to_draining(ConnectionError::reset(), q); break;
    case From::Drained: s.move_to_drained(ConnectionError::timed_out(), q); break;
  }
  return s;
}

// Empties the queue in order and gives the events' texts, so both the number of events and their
// order can be compared. A second call on the same queue gives an empty list.
std::vector<std::string> drain(EndpointEventQueue& q) {
  std::vector<std::string> out;
  while (auto e = q.pop()) out.push_back(e->debug());
  return out;
}

using Events = std::vector<std::string>;

}  // namespace

TEST(LifecycleState, DisplayAndTags) {
  LifecycleState s{HandshakeRecord{}};
  EXPECT_EQ(s.display(), "Handshake");
  // Tags are checked as raw numbers at both ends of the lifecycle: 0 for Handshake here and 4 for
  // Drained below.
  EXPECT_EQ(uint8_t(s.tag()), 0);
  s.move_to_established();
  // The fmt formatter has to give the same text as display().
  EXPECT_EQ(fmt::format("{}", s), "Established");
  EXPECT_EQ(make(From::Closed).display(), "Closed");
  EXPECT_EQ(make(From::Draining).display(), "Draining");
  EXPECT_EQ(make(From::Drained).display(), "Drained");
  EXPECT_EQ(uint8_t(make(From::Drained).tag()), 4);
}

// move_to_draining: what is kept, from every state it is allowed from.
TEST(LifecycleState, DrainingKeepsTheRightError) {
  // One row: the starting point, whether Reset is passed to the move, and then the is_local flag
  // and error kind expected in the Draining record, where nullopt means no error is kept.
  struct Case {
    From from;
    bool give_error;
    bool is_local;
    std::optional<ConnectionError::Kind> error;
  };
  // An error passed in wins from every start. Without one, only a peer's close not yet reported is
  // carried over: Closed gives ConnectionClosed, while ClosedReported gives nothing, as its reason
  // was already handed out. A local close keeps is_local but no error of its own.
  const Case cases[] = {
      {From::Handshake, false, false, std::nullopt},
      {From::Handshake, true, false, ConnectionError::Kind::Reset},
      {From::Established, true, false, ConnectionError::Kind::Reset},
      {From::Closed, false, false, ConnectionError::Kind::ConnectionClosed},
      {From::Closed, true, false, ConnectionError::Kind::Reset},
      {From::ClosedLocal, false, true, std::nullopt},
      {From::ClosedLocal, true, true, ConnectionError::Kind::Reset},
      {From::ClosedReported, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing row: the start's value times ten, plus one if an error was passed. Closed
    // with an error is 2 * 10 + 1 = 21.
    SCOPED_TRACE(int(c.from) * 10 + c.give_error);
    LifecycleState s = make(c.from);
    EndpointEventQueue q;
    s.move_to_draining(c.give_error ? std::optional(ConnectionError::reset()) : std::nullopt, q);
    ASSERT_TRUE(s.is_draining());
    EXPECT_EQ(s.draining()->is_local, c.is_local);
    // Only the kind is compared, and a missing error maps to nullopt, so rows that expect none
    // need no separate branch.
    EXPECT_EQ(s.draining()->error ? std::optional(s.draining()->error->kind()) : std::nullopt, c.error);
    EXPECT_EQ(drain(q), (Events{"Draining"}));
  }
}

// move_to_drained: what is kept and which events are queued.
TEST(LifecycleState, DrainedKeepsTheRightErrorAndQueuesOnePair) {
  // As in the draining table, with the expected events added, because these depend on whether
  // Draining was announced before.
  struct Case {
    From from;
    bool give_error;
    bool is_local;
    std::optional<ConnectionError::Kind> error;
    Events events;
  };
  const Events pair{"Draining", "Drained"};
  // A local close drained directly does keep its error, ApplicationClosed, where the move to
  // Draining kept none. From Draining only the second event is queued, since make() already spent
  // the first, and the Reset held there survives unless TimedOut is passed to replace it.
  const Case cases[] = {
      {From::Handshake, false, false, std::nullopt, pair},
      {From::Established, true, false, ConnectionError::Kind::TimedOut, pair},
      {From::Closed, false, false, ConnectionError::Kind::ConnectionClosed, pair},
      {From::ClosedLocal, false, true, ConnectionError::Kind::ApplicationClosed, pair},
      {From::ClosedReported, false, false, std::nullopt, pair},
      {From::Closed, true, false, ConnectionError::Kind::TimedOut, pair},
      {From::Draining, false, false, ConnectionError::Kind::Reset, {"Drained"}},
      {From::Draining, true, false, ConnectionError::Kind::TimedOut, {"Drained"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.from) * 10 + c.give_error);
    LifecycleState s = make(c.from);
    EndpointEventQueue q;
    // The error passed is TimedOut, not the Reset that make() leaves in Draining, so the last two
    // rows show which of them was kept.
    s.move_to_drained(c.give_error ? std::optional(ConnectionError::timed_out()) : std::nullopt, q);
    ASSERT_TRUE(s.is_drained());
    EXPECT_EQ(s.drained()->is_local, c.is_local);
    EXPECT_EQ(s.drained()->error ? std::optional(s.drained()->error->kind()) : std::nullopt, c.error);
    EXPECT_EQ(drain(q), c.events);
  }
}

// Once drained, the endpoint has been told: nothing changes and nothing more is queued, with or
// without an error (a second pair would miscount live connections at the endpoint).
TEST(LifecycleState, DrainedAgainQueuesNothing) {
  for (bool with_error : {false, true}) {
    LifecycleState s{HandshakeRecord{}};
    EndpointEventQueue q;
    // Straight from Handshake this one move queues both events, Draining first.
    s.move_to_drained(ConnectionError::reset(), q);
    s.move_to_drained(with_error ? std::optional(ConnectionError::timed_out()) : std::nullopt, q);
    EXPECT_EQ(drain(q), (Events{"Draining", "Drained"}));
    ASSERT_TRUE(s.is_drained());
    // The first error stays even when the second move brings TimedOut.
    EXPECT_EQ(s.drained()->error->kind(), ConnectionError::Kind::Reset);
  }
}

TEST(LifecycleState, ExactlyOnePairOnEveryRoad) {
  using Road = std::function<void(LifecycleState&, EndpointEventQueue&)>;
  // Each road ends in Drained, by way of Closed, Draining, both or neither, and one of them drains
  // twice. Whichever move gets there first must announce Draining, and none may announce it again.
  const Road roads[] = {
      [](auto& s, auto& q) { s.move_to_closed_local(Close(ApplicationClose{wire::VarInt::from_u32(0), {}})); s.move_to_drained(std::nullopt, q); },
      [](auto& s, auto& q) { s.move_to_closed(TransportError::protocol_violation("x")); s.move_to_drained(std::nullopt, q); },
      [](auto& s, auto& q) { s.move_to_draining(std::nullopt, q); s.move_to_drained(std::nullopt, q); },
      [](auto& s, auto& q) { s.move_to_drained(ConnectionError::reset(), q); s.move_to_drained(ConnectionError::reset(), q); },
      [](auto& s, auto& q) { s.move_to_closed(TransportError::protocol_violation("x")); s.move_to_draining(std::nullopt, q); s.move_to_drained(std::nullopt, q); },
  };
  for (const auto& road : roads) {
    LifecycleState s{HandshakeRecord{}};
    // The roads start from Established, so none of them depends on a handshake record.
    s.move_to_established();
    EndpointEventQueue q;
    road(s, q);
    EXPECT_EQ(drain(q), (Events{"Draining", "Drained"}));
  }
}

// A peer's PROTOCOL_VIOLATION close that ends in Drained straight from Closed surfaces as our
// transport error with the peer's text; through Draining it stays the peer's close.
TEST(LifecycleState, ProtocolViolationCloseSurfacesAsTransportError) {
  LifecycleState s{HandshakeRecord{}};
  EndpointEventQueue q;
  // The byte 0xff can't occur in valid UTF-8. The reason text must come out with U+FFFD in its
  // place, which is the bytes ef bf bd expected below.
  s.move_to_closed(peer_close(TransportErrorCode::PROTOCOL_VIOLATION, "bad \xff frame"));
  s.move_to_drained(std::nullopt, q);
  auto e = s.take_close_reason();
  ASSERT_TRUE(e && e->transport_error());
  EXPECT_EQ(e->transport_error()->code, TransportErrorCode::PROTOCOL_VIOLATION);
  // The peer's close named no frame type, and the converted error has none either.
  EXPECT_TRUE(e->transport_error()->frame.is_none());
  EXPECT_EQ(e->transport_error()->reason, "bad \xef\xbf\xbd frame");

  LifecycleState other{HandshakeRecord{}};
  // Another code on the same direct road stays ConnectionClosed: the conversion is not made for
  // every peer close.
  other.move_to_closed(peer_close(TransportErrorCode::FLOW_CONTROL_ERROR, "x"));
  other.move_to_drained(std::nullopt, q);
  EXPECT_EQ(other.take_close_reason()->kind(), ConnectionError::Kind::ConnectionClosed);

  LifecycleState via{HandshakeRecord{}};
  via.move_to_closed(peer_close(TransportErrorCode::PROTOCOL_VIOLATION, "x"));
  // Draining stores the peer's close as a ConnectionClosed error, and the later move carries that
  // over instead of converting the close.
  via.move_to_draining(std::nullopt, q);
  via.move_to_drained(std::nullopt, q);
  EXPECT_EQ(via.take_close_reason()->kind(), ConnectionError::Kind::ConnectionClosed);
}

TEST(LifecycleState, TakeCloseReasonOnce) {
  // Only there because the moves need a queue; its events are not checked in this test.
  EndpointEventQueue q;
  // Closed: once, then reported; a later drain keeps no error.
  LifecycleState s = make(From::Closed);
  EXPECT_EQ(s.take_close_reason()->kind(), ConnectionError::Kind::ConnectionClosed);
  EXPECT_FALSE(s.take_close_reason());
  // The reason was taken while Closed, so draining must not bring it back for a second report.
  s.move_to_drained(std::nullopt, q);
  EXPECT_FALSE(s.take_close_reason());

  // Draining and Drained: the error once.
  for (From f : {From::Draining, From::Drained}) {
    LifecycleState d = make(f);
    EXPECT_TRUE(d.take_close_reason());
    EXPECT_FALSE(d.take_close_reason());
  }

  // A local close: nothing, in every later state.
  LifecycleState local = make(From::ClosedLocal);
  // The application closed the connection itself, so there is no reason to tell it, however far
  // the state moves on.
  EXPECT_FALSE(local.take_close_reason());
  local.move_to_draining(std::nullopt, q);
  EXPECT_FALSE(local.take_close_reason());
  local.move_to_drained(std::nullopt, q);
  EXPECT_FALSE(local.take_close_reason());

  // Alive: nothing.
  EXPECT_FALSE(make(From::Handshake).take_close_reason());
  EXPECT_FALSE(make(From::Established).take_close_reason());
}

// Closing an already closed connection is allowed. The new reason has not been reported yet, so
// the flag must be cleared, or the take below would return nothing.
TEST(LifecycleState, ClosedAgainReplacesReasonAndClearsReported) {
  LifecycleState s = make(From::ClosedReported);
  ASSERT_TRUE(s.closed()->reason_reported);
  s.move_to_closed(TransportError::internal_error("again"));
  EXPECT_FALSE(s.closed()->reason_reported);
  EXPECT_FALSE(s.closed()->is_local);
  // With a start position of 0, rfind can match only at the front, so this is a prefix check: 0 on
  // a match, npos otherwise.
  EXPECT_EQ(s.closed()->remote_reason.debug().rfind("TransportError(", 0), 0u);
  EXPECT_EQ(s.take_close_reason()->kind(), ConnectionError::Kind::TransportError);
}

// These two moves are accepted even from Draining and Drained, where the moves to Closed abort.
TEST(LifecycleState, HandshakeAndEstablishedFromAnywhere) {
  for (From f : {From::Closed, From::Draining, From::Drained}) {
    LifecycleState s = make(f);
    s.move_to_established();
    EXPECT_TRUE(s.is_established());
    HandshakeRecord r;
    // Marks the record, to show that the state holds the one passed in and not a fresh default.
    r.rem_cid_set = true;
    s.move_to_handshake(std::move(r));
    ASSERT_TRUE(s.handshake());
    EXPECT_TRUE(s.handshake()->rem_cid_set);
  }
}

// An established connection keeps no state record; the moves out of Established make theirs.
TEST(LifecycleState, EstablishedThenClosedKeepsTheReason) {
  EndpointEventQueue q;
  LifecycleState s = make(From::Established);
  // Each accessor gives null unless its own state is the current one, so all four are null while
  // Established.
  EXPECT_FALSE(s.handshake());
  EXPECT_FALSE(s.closed());
  EXPECT_FALSE(s.draining());
  EXPECT_FALSE(s.drained());
  s.move_to_closed(peer_close(TransportErrorCode::NO_ERROR, "bye"));
  ASSERT_TRUE(s.closed());
  EXPECT_FALSE(s.closed()->is_local);
  s.move_to_draining(std::nullopt, q);
  ASSERT_TRUE(s.draining());
  EXPECT_FALSE(s.closed());
  s.move_to_drained(std::nullopt, q);
  ASSERT_TRUE(s.drained());
  // The peer's close has passed through Closed, Draining and Drained without being taken, and is
  // still handed out exactly once.
  EXPECT_EQ(s.take_close_reason()->kind(), ConnectionError::Kind::ConnectionClosed);
  EXPECT_FALSE(s.take_close_reason());
}

TEST(LifecycleState, TraceLines) {
  // Capture has to begin before the first move, or its line would be missing from the counts.
  auto& log = LogCapture::start();
  LifecycleState s{HandshakeRecord{}};
  EndpointEventQueue q;
  s.move_to_established();
  s.move_to_closed_local(Close(ApplicationClose{wire::VarInt::from_u32(1), {}}));
  s.move_to_drained(std::nullopt, q);
  // One line per move, three in all: established, closed and drained. Building the state logs
  // nothing, and draining straight from Closed adds no line for Draining.
  EXPECT_EQ(log.count("velk_proto::connection::state"), 3u);
  EXPECT_EQ(log.count("connection state: established"), 1u);
  EXPECT_EQ(log.count("connection state: closed"), 1u);
  EXPECT_EQ(log.count("is_local=true"), 1u);
  EXPECT_EQ(log.count("remote_reason=Application("), 1u);
  EXPECT_EQ(log.count("connection state: drained"), 1u);
}

using LifecycleStateDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others. Repeating Drained is
// harmless, but going back from it to Draining or Closed aborts, as does Draining to Closed.
TEST(LifecycleStateDeathTest, ImpossibleMovesAbortWithTheirTexts) {
  // This style starts the test binary anew for each death check instead of only forking, so
  // threads already running in the parent do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(make(From::Draining).move_to_closed(TransportError::internal_error("x")),
               "invalid state transition Draining -> closed");
  // The expected text is a regular expression, so the parentheses are escaped to match literally.
  EXPECT_DEATH(make(From::Drained).move_to_closed_local(Close(TransportError::internal_error("x"))),
               "invalid state transition Drained -> closed \\(local\\)");
  // The block gives the move a queue of its own inside the dying process.
  EXPECT_DEATH(
      {
        EndpointEventQueue q;
        make(From::Drained).move_to_draining(std::nullopt, q);
      },
      "invalid state transition Drained -> draining");
}

}  // namespace lifecycle_test_file
