// PATH_CHALLENGE and PATH_RESPONSE on receive, and following a client that moved to a new
// address.
#include <gtest/gtest.h>

#include <map>

#include "multipath_fixture.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace migration_test_file {

namespace {

using namespace conn_test;

// This helper and the two below return encoded frames only; the packet number, path and source
// address are chosen where a test hands them over.
std::vector<uint8_t> challenge(uint64_t token) { return frame_bytes({frame::PathChallenge{token}}); }
std::vector<uint8_t> response(uint64_t token) { return frame_bytes({frame::PathResponse{token}}); }
std::vector<uint8_t> ping() { return frame_bytes({frame::Ping{}}); }

// Validation deadline of PathId::ZERO, the path that moves in the migration tests; the tests read
// it to see when validation gives up, and fire it to make validation fail.
const Timer kValidationFailed = Timer::path(PathId::ZERO, PathTimer::PathValidationFailed);

// The prompt packet is wanted only for a challenge from the current remote: an immediate ACK when
// the peer gave a min_ack_delay, a ping otherwise. A challenge from elsewhere still queues its
// response but sets neither flag.
TEST(PathValidation, ChallengeQueuesResponseAndAsksForAPromptPacket) {
  struct Case {
    std::string name;
    bool peer_min_ack_delay;
    bool from_current;
    bool immediate_ack, ping;
  };
  const std::vector<Case> cases = {
      {"current remote, ack frequency", true, true, true, false},
      {"current remote, no ack frequency", false, true, false, true},
      {"other remote", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Multipath f(false);
    // The peer's min_ack_delay parameter is what marks it as supporting ack frequency, so setting
    // or leaving it out is the whole difference between the first two cases.
    if (c.peer_min_ack_delay) ConnectionInternals::peer_params(*f.conn).min_ack_delay = wire::VarInt::from_u32(1000);
    ASSERT_TRUE(f.frames_on(PathId::ZERO, c.from_current ? f.np : f.np2, 3, challenge(0xabc)));
    const PathResponses& pending = f.data_pns().path_responses;
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.entries()[0].token, 0xabcu);
    EXPECT_EQ(f.data_pns().send_immediate_ack, c.immediate_ack);
    EXPECT_EQ(f.data_pns().send_ping, c.ping);
    EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).network_path, f.np);  // a probe never migrates
  }
}

// Datagrams from addresses the server has not validated, and everything the server then sends
// over a few seconds of timers: no such address gets more than three times what came from it.
// Only a challenge that came padded to 1200 bytes is answered in full.
TEST(PathValidation, UnvalidatedAddressesGetAtMostThreeTimesWhatTheySent) {
  struct Send {
    PathId path;
    NetworkPath from;
    std::vector<uint8_t> frames;
  };
  // The five sources differ only in their IP address, so each one has its own byte budget and one
  // source's traffic cannot pay for another's.
  const NetworkPath a = path_from("203.0.113.21:1000", "198.51.100.1");
  const NetworkPath b = path_from("203.0.113.22:1000", "198.51.100.1");
  const NetworkPath c = path_from("203.0.113.23:1000", "198.51.100.1");
  const NetworkPath d = path_from("203.0.113.24:1000", "198.51.100.1");
  const NetworkPath e = path_from("203.0.113.25:1000", "198.51.100.1");
  struct Case {
    std::string name;
    bool multipath;
    std::vector<Send> sends;
    // The remote whose largest datagram must be exactly MIN_INITIAL_SIZE; nullopt leaves the size
    // unchecked, and the three-times limit holds either way.
    std::optional<common::SocketAddr> answered_in_full;
  };
  const std::vector<Case> cases = {
      {"probes from five forged sources",
       false,
       {{PathId::ZERO, a, challenge(1)},
        {PathId::ZERO, b, challenge(2)},
        {PathId::ZERO, c, challenge(3)},
        {PathId::ZERO, d, challenge(4)},
        {PathId::ZERO, e, challenge(5)}},
       std::nullopt},
      {"repeated probes from one source", false, {{PathId::ZERO, a, challenge(1)}, {PathId::ZERO, a, challenge(2)}},
       std::nullopt},
      {"migration by a small packet", false, {{PathId::ZERO, a, ping()}}, std::nullopt},
      {"migration by a packet with a challenge", false, {{PathId::ZERO, a, cat({challenge(9), ping()})}},
       std::nullopt},
      {"migration, then probes from elsewhere", false,
       {{PathId::ZERO, a, ping()}, {PathId::ZERO, b, challenge(3)}, {PathId::ZERO, b, cat({challenge(4), padding(300)})}},
       std::nullopt},
      {"a new path of a multipath peer", true, {{PathId(1), a, cat({challenge(7), ping()})}}, std::nullopt},
      {"a padded probe", false, {{PathId::ZERO, a, cat({challenge(1), padding(1200 - 56)})}}, a.remote},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Multipath f(cs.multipath);
    // Spare CIDs have to be there before the packets arrive: a move to a new address switches to
    // the next remote CID, as NatRebindingKeepsCongestionState checks. The case that migrates and
    // then probes, and the one on path 1, need them just as much.
    f.give_remote_cids(PathId::ZERO, 4);
    if (cs.multipath) f.give_remote_cids(PathId(1));
    std::map<std::string, uint64_t> received, sent;  // by remote address
    std::map<std::string, std::size_t> largest;
    Instant now = t0;
    std::vector<uint8_t> buf;
    // One transmit can hold several datagrams of segment_size bytes. The byte total takes the
    // whole size, the maximum takes one segment: 2400 bytes in segments of 1200 add 2400 to sent
    // but count as 1200 in largest. The bound of 64 ends the loop even if the server never runs
    // dry.
    auto drain = [&] {
      for (int i = 0; i < 64; ++i) {
        auto t = f.conn->next_transmit(now, 10, buf);
        if (!t) return;
        const std::string to = t->destination.to_string();
        sent[to] += t->size;
        largest[to] = std::max(largest[to], t->segment_size.value_or(t->size));
      }
    };
    // Numbers rise across the sends of a case, whatever their path, so that no packet counts as
    // reordered; an older packet would not migrate the connection.
    uint64_t pn = 20;
    for (const Send& s : cs.sends) {
      std::vector<uint8_t> bytes = f.sealed(s.path, pn++, s.frames);
      // The size is added before the bytes are moved into the event, since a moved-from vector no
      // longer tells it.
      received[s.from.remote.to_string()] += bytes.size();
      f.conn->on_endpoint_event(datagram(now, s.from, std::move(bytes), s.path));
      // Draining after each datagram makes the server answer on the credit it has so far, not on
      // the sum of all the sends.
      drain();
    }
    // Runs the timers up to ten seconds after t0, so retransmitted challenges and probes count
    // against the limit too. The cap of 200 rounds ends the loop if a deadline keeps coming back.
    for (int round = 0; round < 200; ++round) {
      auto next = ConnectionInternals::timers(*f.conn).next_deadline();
      if (!next || *next > t0 + std::chrono::seconds(10)) break;
      // A deadline may already lie in the past; the virtual clock must not run backwards.
      now = std::max(now, *next);
      f.conn->on_timeout(now);
      drain();
    }
    for (const auto& [to, bytes] : sent) {
      if (to == f.np.remote.to_string()) continue;  // the validated address of the handshake
      // An address that sent nothing gets a zero entry here, so a single byte sent to it fails the
      // check.
      EXPECT_LE(bytes, 3 * received[to]) << to;
    }
    // Without this a server that stayed silent would pass the limit above; each source must get at
    // least something back.
    for (const Send& s : cs.sends) EXPECT_GT(sent[s.from.remote.to_string()], 0u) << s.from.remote.to_string();
    if (cs.answered_in_full) {
      EXPECT_EQ(largest[cs.answered_in_full->to_string()], MIN_INITIAL_SIZE);
    }
  }
}

// Responses are kept one per remote: the challenge in packet 9 replaces token 7 from packet 7
// instead of adding a second entry.
TEST(PathValidation, LaterChallengeFromSameRemoteWins) {
  Multipath f(false);
  ASSERT_TRUE(f.frames_on(PathId::ZERO, f.np, 7, challenge(7)));
  ASSERT_TRUE(f.frames_on(PathId::ZERO, f.np, 9, challenge(9)));
  const PathResponses& pending = f.data_pns().path_responses;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.entries()[0].token, 9u);
}

TEST(PathValidation, FirstValidationOpensPathAndPublishesObservedAddress) {
  Multipath f;
  f.open_path1();
  const PathId p1(1);
  PathData& d = ConnectionInternals::path_data(*f.conn, p1);
  ASSERT_FALSE(d.validated);
  const auto observed = common::SocketAddr::parse("198.51.100.77:9000").value();
  // The address is recorded while the path is still unvalidated, so it has to wait: it is reported
  // after Opened once the response arrives.
  d.observed_address = std::pair{uint64_t(1), observed};
  // Stands in for a challenge the server sent at t0 on np2. The response must match both the token
  // and this network path to validate.
  d.challenges.push_back(SentChallenge{0x1234, t0, f.np2});
  // Both timers are armed by hand so that the test can see validation clear them; the response at
  // 40 ms comes before either is due.
  ConnectionInternals::timers(*f.conn).set(Timer::path(p1, PathTimer::PathValidationFailed), t0 + 5s);
  ConnectionInternals::timers(*f.conn).set(Timer::path(p1, PathTimer::PathChallengeLost), t0 + 1s);
  // Discards the events of the setup, so that the list read after the response holds only what the
  // validation caused.
  f.path_events();

  ASSERT_TRUE(f.frames_on(p1, f.np2, 1, response(0x1234), t0 + 40ms));
  EXPECT_TRUE(ConnectionInternals::path_data(*f.conn, p1).validated);
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(Timer::path(p1, PathTimer::PathValidationFailed)));
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(Timer::path(p1, PathTimer::PathChallengeLost)));
  auto pe = f.path_events();
  ASSERT_EQ(pe.size(), 2u);
  EXPECT_EQ(std::get<path_event::Opened>(pe[0]).id, p1);
  EXPECT_EQ(std::get<path_event::ObservedAddr>(pe[1]).addr, observed);

  // A later validation of the same path reports nothing.
  ConnectionInternals::path_data(*f.conn, p1).challenges.push_back(SentChallenge{0x5678, t0, f.np2});
  // The token matches a pending challenge again, but the path is already validated, so neither
  // Opened nor the observed address is repeated.
  ASSERT_TRUE(f.frames_on(p1, f.np2, 2, response(0x5678), t0 + 80ms));
  EXPECT_TRUE(f.path_events().empty());
}

// The response matches its challenge in token and network path, so the abandoned mark alone is
// what makes it ignored. The timer that stays armed shows that validation did not run.
TEST(PathValidation, ResponseOnAbandonedPathChangesNothing) {
  Multipath f;
  f.open_path1();
  const PathId p1(1);
  ConnectionInternals::abandoned_paths(*f.conn).insert(p1);
  ConnectionInternals::path_data(*f.conn, p1).challenges.push_back(SentChallenge{0x42, t0, f.np2});
  ConnectionInternals::timers(*f.conn).set(Timer::path(p1, PathTimer::PathValidationFailed), t0 + 5s);
  f.path_events();
  auto& logs = LogCapture::start("trace");
  ASSERT_TRUE(f.frames_on(p1, f.np2, 1, response(0x42)));
  EXPECT_EQ(logs.count("ignoring PATH_RESPONSE received after path is abandoned"), 1u);
  EXPECT_TRUE(ConnectionInternals::timers(*f.conn).is_set(Timer::path(p1, PathTimer::PathValidationFailed)));
  EXPECT_TRUE(f.path_events().empty());
}

// Two different rejections: token 0x1 matches no challenge and is invalid, while 0x99 matches one
// that was sent on np but is answered from np2. The second is logged as valid, yet must not
// validate the path either.
TEST(PathValidation, StaleAndMisdirectedResponsesAreLogged) {
  Multipath f;
  f.open_path1();
  const PathId p1(1);
  ConnectionInternals::path_data(*f.conn, p1)
      .challenges.push_back(SentChallenge{0x99, t0, f.np});  // sent on another network path
  auto& logs = LogCapture::start("debug");
  ASSERT_TRUE(f.frames_on(p1, f.np2, 1, response(0x1)));
  EXPECT_EQ(logs.count("ignoring invalid PATH_RESPONSE"), 1u);
  ASSERT_TRUE(f.frames_on(p1, f.np2, 2, response(0x99)));
  EXPECT_EQ(logs.count("ignoring valid PATH_RESPONSE"), 1u);
  EXPECT_FALSE(ConnectionInternals::path_data(*f.conn, p1).validated);
}

TEST(PathValidation, NatProbeResponseIsNotOfferedToThePath) {
  Multipath f;
  ConnectionInternals::nat_traversal(*f.conn).emplace(2, 2);
  const auto probed = common::SocketAddr::parse("203.0.113.50:7000").value();
  ASSERT_TRUE(ConnectionInternals::nat_traversal(*f.conn)->on_reach_out(1, probed.ip, probed.port, false));
  ConnectionInternals::nat_traversal(*f.conn)->next_probe(probed, 0x77);
  // The path gets a challenge with the same token as the NAT probe. If the response were also
  // offered to the path, it could match here; the entry that remains shows that NAT traversal took
  // it alone.
  ConnectionInternals::path_data(*f.conn, PathId::ZERO).challenges.push_back(SentChallenge{0x77, t0, f.np});
  ASSERT_TRUE(f.frames_on(PathId::ZERO, NetworkPath{probed, f.np.local_ip}, 4, response(0x77)));
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).challenges.size(), 1u);
}

// Here the RTT estimate and congestion window outlive the move, whereas the next test's move
// starts them over. Validation, CID and spin bit are renewed all the same.
TEST(PathValidation, NatRebindingKeepsCongestionState) {
  Multipath f(false);
  f.give_remote_cids(PathId::ZERO, 3);
  PathData& before = ConnectionInternals::path_data(*f.conn, PathId::ZERO);
  // A real sample gives the estimator a smoothed value, which a path that started afresh would not
  // have.
  before.rtt.update(0ms, 50ms);
  // The window and the CID sequence are copied before the packet arrives, because the migration
  // replaces the path's record; the test therefore also looks the record up again as `after`.
  const uint64_t window = before.controller->window();
  // Set to true so that the reset to false on migration can be seen.
  ConnectionInternals::spin(*f.conn) = true;
  const uint64_t seq = ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active_seq();
  const NetworkPath rebound = path_from("192.0.2.1:6000", "198.51.100.1");
  auto& logs = LogCapture::start("trace");
  f.receive(PathId::ZERO, rebound, 1, ping(), t0 + 10ms);
  EXPECT_EQ(logs.count("migration initiated"), 1u);
  const PathData& after = ConnectionInternals::path_data(*f.conn, PathId::ZERO);
  EXPECT_EQ(after.network_path, rebound);
  EXPECT_EQ(after.rtt.smoothed, std::optional<Duration>(50ms));
  EXPECT_EQ(after.controller->window(), window);
  EXPECT_FALSE(after.validated);
  EXPECT_TRUE(after.send_new_challenge);
  EXPECT_TRUE(ConnectionInternals::timers(*f.conn).is_set(kValidationFailed));
  EXPECT_EQ(ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active_seq(), seq + 1);
  EXPECT_FALSE(ConnectionInternals::spin(*f.conn));
  // The old record was validated: it is the way back should the new address not answer.
  const PathState& ps = ConnectionInternals::paths(*f.conn).at(PathId::ZERO);
  ASSERT_TRUE(ps.prev.has_value());
  EXPECT_EQ(ps.prev->first.network_path, f.np);
  EXPECT_TRUE(ps.prev->first.validated);
}

TEST(PathValidation, NewAddressStartsFreshWithValidationDeadline) {
  Multipath f(false);
  // The fresh path takes its RTT from this setting. Half of it, 166.5 ms, is the variation in the
  // sum further down, and three times the resulting 1024 ms gives the 3072 ms deadline.
  f.tc->initial_rtt = 333ms;
  f.give_remote_cids(PathId::ZERO, 3);
  const NetworkPath moved = path_from("203.0.113.9:4433", "198.51.100.1");
  f.receive(PathId::ZERO, moved, 1, ping(), t0);
  const PathData& after = ConnectionInternals::path_data(*f.conn, PathId::ZERO);
  EXPECT_EQ(after.network_path, moved);
  EXPECT_EQ(after.rtt.latest, 333ms);
  // No smoothed value means that no sample was carried over from the old address.
  EXPECT_FALSE(after.rtt.smoothed.has_value());
  // Three times the larger PTO: (333 + 4 × 166.5 ms) + 25 ms ACK delay = 1024 ms.
  EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(kValidationFailed), t0 + 3072ms);
}

// Each case sends one packet from np2 after packet 10 from np. It migrates only when it is the
// newest, migration is allowed, and all its frames are accepted. Probing frames alone do not move
// the connection, except with multipath on and NAT traversal off.
TEST(PathValidation, WhoMayMigrate) {
  enum class Mp { Off, On, OnWithNat };
  struct Case {
    std::string name;
    Mp mode;
    bool migration_allowed;
    std::vector<uint8_t> payload;
    uint64_t pn;
    bool migrates;
  };
  const std::vector<Case> cases = {
      {"probe-only, multipath off", Mp::Off, true, challenge(1), 11, false},
      {"probe-only, multipath on", Mp::On, true, challenge(1), 11, true},
      {"probe-only, multipath with NAT traversal", Mp::OnWithNat, true, challenge(1), 11, false},
      {"non-probing", Mp::Off, true, ping(), 11, true},
      {"reordered older packet", Mp::Off, true, ping(), 5, false},
      {"migration disabled", Mp::Off, false, ping(), 11, false},
      {"failing frame", Mp::Off, true, cat({ping(), frame_bytes({frame::HandshakeDone{}})}), 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Multipath f(c.mode != Mp::Off);
    if (c.mode == Mp::OnWithNat) ConnectionInternals::nat_traversal(*f.conn).emplace(2, 2);
    // The connection already exists at this point, so the setting must be one it consults when the
    // packet arrives.
    f.sc->migration = c.migration_allowed;
    f.give_remote_cids(PathId::ZERO, 3);
    // Makes 10 the highest number received, against which 11 is new and 5 is reordered.
    ASSERT_TRUE(f.frames_on(PathId::ZERO, f.np, 10, ping()));
    (void)f.frames_on(PathId::ZERO, f.np2, c.pn, c.payload);
    // The outcome of the packet itself is ignored above, because the failing-frame case is meant
    // to be rejected: a client may not send HANDSHAKE_DONE. The ping ahead of that frame must not
    // have moved the path by then.
    EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).network_path == f.np2, c.migrates);
  }
}

TEST(PathValidation, LastValidatedRecordStaysTheFallback) {
  Multipath f(false);
  f.give_remote_cids(PathId::ZERO, 4);
  const NetworkPath a = path_from("203.0.113.9:4433", "198.51.100.1");
  const NetworkPath b = path_from("203.0.113.10:4433", "198.51.100.1");
  // Copied before the first move, which switches CIDs. The fallback has to keep the CID that was
  // in use on its own address.
  const ConnectionId cid_on_np = ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active();
  ASSERT_TRUE(f.frames_on(PathId::ZERO, a, 1, ping()));
  // Moving on from the unvalidated `a` drops it; the validated original stays the fallback.
  ASSERT_TRUE(f.frames_on(PathId::ZERO, b, 2, ping()));
  const PathState& ps = ConnectionInternals::paths(*f.conn).at(PathId::ZERO);
  ASSERT_TRUE(ps.prev.has_value());
  EXPECT_EQ(ps.prev->first.network_path, f.np);
  // The old address is challenged again as well, although it was validated before.
  EXPECT_TRUE(ps.prev->first.send_new_challenge);
  EXPECT_EQ(ps.prev->second, cid_on_np);
  EXPECT_EQ(ps.data.network_path, b);
}

// A peer seen at an address that never answers (a spoofed source, a NAT binding gone again):
// the failed validation returns the connection to the address it was last validated on.
TEST(PathValidation, FailedValidationRollsBackToValidatedPath) {
  Multipath f(false);
  f.give_remote_cids(PathId::ZERO, 3);
  const NetworkPath fake = path_from("203.0.113.5:5000", "198.51.100.1");
  ASSERT_TRUE(f.frames_on(PathId::ZERO, fake, 1, ping()));
  ASSERT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).network_path, fake);
  // The deadline is read back instead of computed, so this test does not depend on the RTT
  // settings.
  const Instant deadline = *ConnectionInternals::timers(*f.conn).get(kValidationFailed);
  f.fire(kValidationFailed, deadline);
  const PathState& ps = ConnectionInternals::paths(*f.conn).at(PathId::ZERO);
  EXPECT_EQ(ps.data.network_path, f.np);
  EXPECT_TRUE(ps.data.validated);
  // The fallback is used up by the rollback: the path is back on its validated address and there
  // is nothing older to return to.
  EXPECT_FALSE(ps.prev.has_value());
}

TEST(PathValidation, PendingObservedAddressFollowsMigration) {
  Multipath f(false);
  // Observed addresses need both sides: the peer must offer to send them and the local
  // configuration must accept them.
  ConnectionInternals::peer_params(*f.conn).address_discovery_role.send = true;
  f.tc->address_discovery_role.receive = true;
  f.give_remote_cids(PathId::ZERO, 3);
  const auto seen = common::SocketAddr::parse("198.51.100.200:1234").value();
  auto& logs = LogCapture::start("info");
  // The report travels in the same packet as the ping that causes the move, so it must end up with
  // the new path's record and not be lost with the old one.
  ASSERT_TRUE(f.frames_on(PathId::ZERO, f.np2, 1,
                          cat({ping(), frame_bytes({frame::ObservedAddr{wire::VarInt::from_u32(1), seen.ip, seen.port}})})));
  EXPECT_EQ(logs.count("adding observed addr event from migration"), 1u);
  // The event is there at once, without waiting for the new address to be validated, unlike the
  // first validation of path 1 above.
  auto pe = f.path_events();
  ASSERT_EQ(pe.size(), 1u);
  EXPECT_EQ(std::get<path_event::ObservedAddr>(pe[0]).addr, seen);
}

}  // namespace

}  // namespace migration_test_file
