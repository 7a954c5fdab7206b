// The HTTP/2 peer connection record: handles, close once, the close and claim waits,
// the alt-svc value, the signal queue summary and when an idle connection gives memory back.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvanta-p2p/server/connection/h2/driver.hpp"
#include "orvanta-p2p/server/connection/h2/record.hpp"
#include "orvanta-p2p/server/connection/h2/setup.hpp"

namespace h2_peer_connection_test_file {

namespace {

namespace asio = boost::asio;
using namespace orvanta_p2p::server;
using connection::PeerConnectionError;
using connection::PeerHandle;
using connection::h2::H2PeerConnection;
using connection::h2::spawn_h2_connection;
using orvanta_p2p::proto::server::connection::PeerEvent;

std::shared_ptr<H2PeerConnection> record(ServerSettings settings = {}) {
  orvanta_p2p_proto::PubKey pk;
  pk.bytes.fill(7);
  return H2PeerConnection::create(pk, connection::h2::H2Link{std::nullopt, common::SocketAddr(common::IpAddr::v4(127, 0, 0, 1), 9), nullptr},
                                  connection::PeerRegistration{endpoint::PeerHandleId::next(), {}, {}, {}, std::move(settings), nullptr});
}

std::size_t closed_events(const std::shared_ptr<H2PeerConnection>& r) {
  auto l = r->lock();
  std::size_t n = 0;
  for (const auto& e : l->protocol.events) n += std::holds_alternative<PeerEvent::Closed>(e.kind);
  return n;
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run_for(std::chrono::seconds(5));
  return f.get();
}

TEST(H2PeerConnection, TheLastOfThreeHandlesClosesTheConnectionOnce) {
  auto r = record();
  auto h1 = PeerHandle::adopt(r);
  auto h2 = h1.clone_handle();
  auto h3 = h1.clone_handle();
  h2.reset();
  h1.reset();
  EXPECT_FALSE(r->is_closed());
  h3.reset();
  EXPECT_TRUE(r->is_closed());
  EXPECT_TRUE(r->lock()->close_reason->is<PeerConnectionError::ConnectionClosed>());
  EXPECT_EQ(closed_events(r), 1u);
  r->close(PeerConnectionError(PeerConnectionError::Superseded{}));
  EXPECT_EQ(closed_events(r), 1u);
}

TEST(H2PeerConnection, TheFirstCloseReasonWinsAndLateWaitersGetItAtOnce) {
  asio::io_context io;
  auto r = record();
  r->close(PeerConnectionError(PeerConnectionError::Superseded{}));
  r->close(PeerConnectionError(PeerConnectionError::SignalClaimTimeout{}));
  EXPECT_TRUE(r->lock()->close_reason->is<PeerConnectionError::Superseded>());
  auto waited = [](std::shared_ptr<H2PeerConnection> r) -> asio::awaitable<bool> {
    co_return (co_await r->wait_closed()).is<PeerConnectionError::Superseded>();
  };
  EXPECT_TRUE(run(io, waited(r)));
}

TEST(H2PeerConnection, AWaiterSeesTheStateClosedWhenTheReasonArrives) {
  asio::io_context io;
  auto r = record();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r->close(PeerConnectionError(PeerConnectionError::SignalClaimTimeout{}));
  });
  auto waited = [](std::shared_ptr<H2PeerConnection> r) -> asio::awaitable<bool> {
    auto reason = co_await r->wait_closed();
    co_return reason.is<PeerConnectionError::SignalClaimTimeout>() && r->is_closed();
  };
  EXPECT_TRUE(run(io, waited(r)));
  closer.join();
}

TEST(H2PeerConnection, TheClaimWaitCannotMissAClaimRacingTheCheck) {
  for (int i = 0; i < 50; ++i) {
    asio::io_context io;
    auto r = record();
    std::thread claimer([&] {
      auto l = r->lock();
      l->protocol.signal_claimed = true;
      l->claim_notify.notify_waiters_and_release();
    });
    auto waited = [](std::shared_ptr<H2PeerConnection> r) -> asio::awaitable<bool> {
      co_await r->wait_signal_claimed();
      co_return true;
    };
    EXPECT_TRUE(run(io, waited(r)));
    claimer.join();
  }
}

TEST(H2PeerConnection, AltSvcNamesTheConfiguredPortOrTheListenPort) {
  ServerSettings s;
  s.listen = common::SocketAddr(common::IpAddr::unspecified_v6(), 8443);
  EXPECT_EQ(connection::h2::alt_svc_value(s), "h3=\":8443\"; ma=2592000");
  s.alt_svc_port = 443;
  EXPECT_EQ(connection::h2::alt_svc_value(s), "h3=\":443\"; ma=2592000");
}

TEST(H2PeerConnection, SignalSummaryOfAnEmptyQueue) {
  auto r = record();
  auto now = common::Instant::now();
  {
    auto l = r->lock();
    l->signal_queue.push_back(common::Bytes::copy_from("x"), now, *l->masque->budgets.signals, l->source,
                              l->protocol.pk);
    l->signal_queue.clear();
  }
  auto s = r->signal_summary(now);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_FALSE(s.oldest_age.has_value());
  EXPECT_FALSE(r->signal_present());
}

// A pass handed to the driver's task runs after the driver's own until it is done, also once the
// driver has finished; the task then lets go of both. Once the driver has finished, nothing more
// is taken: the caller keeps its pass to run it in a task of its own.
TEST(H2PeerConnection, APassRunsInTheDriversTaskUntilItIsDone) {
  asio::io_context io;
  auto r = record();
  spawn_h2_connection(r, io.get_executor());
  auto runs = std::make_shared<int>(0);
  auto seen = std::make_shared<std::optional<PeerConnectionError>>();
  auto rx = std::make_shared<H2PeerConnection::CloseWait>(r->close_wait());
  H2PeerConnection* rec = r.get();
  connection::FollowerPass pass = [rec, runs, seen, rx](const common::async::Waker& w) {
    ++*runs;
    *seen = rec->poll_closed(*rx, w);
    return seen->has_value();
  };
  ASSERT_TRUE(r->run_with_driver(pass));
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_GE(*runs, 1);
  EXPECT_FALSE(seen->has_value());
  r->close(PeerConnectionError(PeerConnectionError::Superseded{}));
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(seen->has_value());
  EXPECT_TRUE((*seen)->is<PeerConnectionError::Superseded>());
  // The task is gone with its driver and the pass: only this test holds the record and the counters.
  EXPECT_EQ(r.use_count(), 1);
  EXPECT_EQ(runs.use_count(), 1);
  connection::FollowerPass late = [runs](const common::async::Waker&) { return true; };
  EXPECT_FALSE(r->run_with_driver(late));
  EXPECT_TRUE(late);
}

// A pass may own what it runs by value, move-only parts included (the HTTP/3 service is held so,
// in no shared record of its own): the driver's task owns it and destroys it when the pass is done.
TEST(H2PeerConnection, AMoveOnlyPassIsOwnedByTheDriversTaskAndGoesWithIt) {
  asio::io_context io;
  auto r = record();
  spawn_h2_connection(r, io.get_executor());
  auto token = std::make_shared<int>(0);
  H2PeerConnection* rec = r.get();
  connection::FollowerPass pass = [owned = std::make_unique<std::shared_ptr<int>>(token),
                                   rx = r->close_wait(), rec](const common::async::Waker& w) mutable {
    ++**owned;
    return rec->poll_closed(rx, w).has_value();
  };
  ASSERT_TRUE(r->run_with_driver(pass));
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_GE(*token, 1);
  EXPECT_EQ(token.use_count(), 2) << "held by the pass in the driver's task";
  r->close(PeerConnectionError(PeerConnectionError::Superseded{}));
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(token.use_count(), 1) << "the pass went with its task";
  EXPECT_EQ(r.use_count(), 1);
}

TEST(H2PeerConnection, TargetsAndStreamIdsPrintTheirDebugForms) {
  EXPECT_EQ(fmt::format("{}", connection::HttpStreamId{1}), "HttpStreamId(1)");
  EXPECT_EQ(fmt::format("{}", connection::h2::WriteTarget{{1}}), "Signal(HttpStreamId(1))");
}

}  // namespace

namespace {

// What a connection keeps for its traffic goes back only after a whole idle second: not on the
// idle passes between the busy ones of a steady stream, and the time to look again moves only
// once it has passed (so busy passes never re-arm the timer).
TEST(H2IdleRelease, OnlyAWholeIdleSecondAfterTheLastBusyPassReleases) {
  using connection::IdleRelease;
  using std::chrono::milliseconds;
  const auto t0 = common::Instant::from_nanos(1'000'000'000);
  struct Step {
    int at_ms;
    bool busy;
    bool release;
    std::optional<int> due_ms;  // after the step
  };
  const Step steps[] = {
      {0, false, false, std::nullopt},  // nothing was ever busy: nothing owed
      {10, true, false, 1010},
      {20, false, false, 1010},
      {900, true, false, 1010},  // busy again: the time to look stays
      {950, false, false, 1010},
      {1010, false, false, 1900},  // looked at its time: moves to a second after the last busy pass
      {1899, false, false, 1900},
      {1900, false, true, std::nullopt},
      {1950, false, false, std::nullopt},  // released once only
      {3000, true, false, 4000},
  };
  IdleRelease idle;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    EXPECT_EQ(idle.step(s.busy, t0 + milliseconds(s.at_ms)), s.release);
    if (s.due_ms) {
      ASSERT_TRUE(idle.due.has_value());
      EXPECT_EQ(*idle.due, t0 + milliseconds(*s.due_ms));
    } else {
      EXPECT_FALSE(idle.due.has_value());
    }
  }
}

}  // namespace

}  // namespace h2_peer_connection_test_file
