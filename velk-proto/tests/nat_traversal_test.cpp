/*
 * Checks the bookkeeping behind NAT traversal probing, without a connection or a socket. Addresses
 * from REACH_OUT become candidates of the current round and wait as pending; sending a probe files
 * the address under its challenge, and a matching response marks it as succeeded. Requeueing puts
 * unanswered candidates back to pending and uses up one retry, while the delay until the next
 * requeue grows with the retry count. A higher round throws all of this away. The tests play the
 * connection's part themselves, by hand, in a driven loop and finally with random calls.
 */
#include "velk-proto/nat_traversal.hpp"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace nat_traversal_test_file {

using namespace std::chrono_literals;
using common::Duration;
using common::IpAddr;
using common::SocketAddr;
using velk_proto::ProbeActive;
using velk_proto::ProbeState;
using velk_proto::ProbeSucceeded;
using velk_proto::ZqNatTraversal;
using velk_proto::ZqNatTraversalError;
using velk_proto::connection::NetworkPath;

namespace {

// Both helpers dereference the parse result unchecked, so the literals passed in must be well
// formed.
IpAddr ip(const char* s) { return *IpAddr::parse(s); }
SocketAddr sa(const char* s) { return *SocketAddr::parse(s); }

using common::testing::LogCapture;

// What the frame decoder hands over.
struct ReachOut {
  // This type is local to the test, so on_reach_out has to work through the member names round, ip
  // and port; they cannot be renamed here alone.
  wire::VarInt round;
  IpAddr ip;
  uint16_t port;
};

const ZqNatTraversalError kTooMany(ZqNatTraversalError::Kind::TooManyAddresses);

}  // namespace

// A candidate is stored in the form the local socket can send to. An IPv4 socket unwraps mapped
// addresses and refuses real IPv6; an IPv6 socket takes IPv4 in mapped form.
TEST(ZqNatTraversal, CanonicalCandidateTable) {
  struct Case {
    const char* addr;
    bool ipv6_socket;
    // Empty means the address cannot be reached from this kind of socket and is refused.
    std::optional<const char*> want;
  };
  const Case cases[] = {
      {"[::ffff:192.0.2.7]:5000", false, "192.0.2.7:5000"},
      {"[2001:db8::1]:5000", false, std::nullopt},
      {"[2001:db8::1]:5000", true, "[2001:db8::1]:5000"},
      {"[::ffff:192.0.2.7]:5000", true, "[::ffff:192.0.2.7]:5000"},
      {"192.0.2.7:5000", true, "[::ffff:192.0.2.7]:5000"},
      {"192.0.2.7:5000", false, "192.0.2.7:5000"},
  };
  for (const Case& c : cases) {
    auto got = ZqNatTraversal::canonical_candidate(sa(c.addr), c.ipv6_socket);
    if (!c.want) {
      EXPECT_FALSE(got) << c.addr;
    } else {
      ASSERT_TRUE(got) << c.addr;
      EXPECT_EQ(*got, sa(*c.want)) << c.addr;
    }
  }
  // Flow label and scope id never become part of a candidate.
  SocketAddr scoped(ip("2001:db8::1"), 9, 77, 3);
  // Without this, one remote could appear as several candidates that differ only in flow label 77
  // or scope 3.
  EXPECT_EQ(ZqNatTraversal::canonical_candidate(scoped, true), sa("[2001:db8::1]:9"));
}

TEST(ZqNatTraversal, RoundRules) {
  LogCapture& logs = LogCapture::start();
  ZqNatTraversal nat(4, 3);
  // Round 0 on a fresh state joins round 0.
  ASSERT_TRUE(nat.on_reach_out(0, ip("192.0.2.1"), 1000, false));
  EXPECT_EQ(nat.current_round(), 0u);
  EXPECT_EQ(nat.round_addresses().size(), 1u);
  // A new candidate starts with 8 retries, on top of its first probe.
  EXPECT_EQ(nat.round_addresses().at(sa("192.0.2.1:1000")), ProbeState(ProbeActive{8}));
  EXPECT_TRUE(nat.pending_probes().contains(sa("192.0.2.1:1000")));
  // A higher round empties everything.
  nat.next_probe(sa("192.0.2.1:1000"), 77);
  // Rounds may skip numbers, here from 0 to 3. The probe filed under 77 is dropped with the old
  // round, although nobody answered it.
  ASSERT_TRUE(nat.on_reach_out(ReachOut{wire::VarInt::from_u32(3), ip("192.0.2.2"), 2000}, false));
  EXPECT_EQ(nat.current_round(), 3u);
  EXPECT_EQ(nat.round_addresses().size(), 1u);
  EXPECT_TRUE(nat.sent_probes().empty());
  EXPECT_EQ(nat.pending_probes().size(), 1u);
  // An older round is ignored.
  ASSERT_TRUE(nat.on_reach_out(0, ip("192.0.2.3"), 3000, false));
  EXPECT_EQ(nat.round_addresses().size(), 1u);
  EXPECT_EQ(logs.count("ignoring REACH_OUT for previous round"), 1u);
  // The log text is part of what is tested, including the field format and the target name, so
  // rewording the message breaks these counts.
  EXPECT_EQ(logs.count("current_round=3"), 1u);
  EXPECT_EQ(logs.count("velk_proto::zq_nat_traversal"), 1u);
}

// The address is checked before the round is looked at. An unusable address in round 2 leaves the
// state in round 0, and the call still succeeds, so one such frame does not end the connection.
TEST(ZqNatTraversal, Ipv6OnIpv4SocketIgnoredWithoutAdvancingTheRound) {
  LogCapture& logs = LogCapture::start();
  ZqNatTraversal nat(4, 3);
  ASSERT_TRUE(nat.on_reach_out(2, ip("2001:db8::1"), 1, false));
  EXPECT_EQ(nat.current_round(), 0u);
  EXPECT_TRUE(nat.round_addresses().empty());
  EXPECT_EQ(logs.count("Ignoring IPv6 REACH_OUT frame due to not supporting IPv6 locally"), 1u);
  ASSERT_TRUE(nat.on_reach_out(2, ip("::ffff:192.0.2.7"), 5000, false));
  EXPECT_TRUE(nat.round_addresses().contains(sa("192.0.2.7:5000")));
  ZqNatTraversal v6(4, 3);
  ASSERT_TRUE(v6.on_reach_out(0, ip("192.0.2.7"), 5000, true));
  EXPECT_TRUE(v6.round_addresses().contains(sa("[::ffff:192.0.2.7]:5000")));
}

// The first constructor argument, 2, caps the remote addresses of one round.
TEST(ZqNatTraversal, TooManyAddressesInOneRound) {
  ZqNatTraversal nat(2, 1);
  ASSERT_TRUE(nat.on_reach_out(1, ip("192.0.2.1"), 1, false));
  ASSERT_TRUE(nat.on_reach_out(1, ip("192.0.2.2"), 1, false));
  // A repeated address is no error even when full.
  EXPECT_TRUE(nat.on_reach_out(1, ip("192.0.2.2"), 1, false));
  auto r = nat.on_reach_out(1, ip("192.0.2.3"), 1, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kTooMany);
  EXPECT_EQ(r.error().display(), "Tried to add too many addresses to their advertised set");
  // The refused address leaves no trace: both the candidates and the pending probes still hold two
  // entries.
  EXPECT_EQ(nat.round_addresses().size(), 2u);
  EXPECT_EQ(nat.pending_probes().size(), 2u);
  // The next round starts afresh.
  ASSERT_TRUE(nat.on_reach_out(2, ip("192.0.2.3"), 1, false));
  EXPECT_EQ(nat.round_addresses().size(), 1u);
}

TEST(ZqNatTraversal, ProbeResponses) {
  LogCapture& logs = LogCapture::start();
  ZqNatTraversal nat(4, 1);
  ASSERT_TRUE(nat.on_reach_out(1, ip("192.0.2.1"), 1000, false));
  // Sending moves the address from pending to sent, filed under challenge 555.
  nat.next_probe(sa("192.0.2.1:1000"), 555);
  EXPECT_TRUE(nat.pending_probes().empty());
  EXPECT_EQ(nat.sent_probes().at(555), sa("192.0.2.1:1000"));
  EXPECT_FALSE(nat.on_probe_response(NetworkPath{sa("192.0.2.1:1000"), {}}, 1));  // unknown
  // Right challenge, wrong address: the probe stays outstanding.
  EXPECT_FALSE(nat.on_probe_response(NetworkPath{sa("192.0.2.9:1000"), {}}, 555));
  EXPECT_EQ(logs.count("PATH_RESPONSE matched a NAT traversal probe but mismatching addr"), 1u);
  EXPECT_EQ(logs.count("challenge=555 src.remote=192.0.2.9:1000"), 1u);
  EXPECT_TRUE(nat.sent_probes().contains(555));
  EXPECT_TRUE(nat.on_probe_response(NetworkPath{sa("192.0.2.1:1000"), ip("10.0.0.1")}, 555));
  EXPECT_EQ(nat.round_addresses().at(sa("192.0.2.1:1000")), ProbeState(ProbeSucceeded{}));
  EXPECT_FALSE(nat.sent_probes().contains(555));
  // A response to a probe of the previous round does not count.
  nat.next_probe(sa("192.0.2.1:1000"), 556);
  // The same address is a candidate again in round 2, but challenge 556 belongs to round 1 and was
  // cleared, so the late answer must not mark it as succeeded.
  ASSERT_TRUE(nat.on_reach_out(2, ip("192.0.2.1"), 1000, false));
  EXPECT_FALSE(nat.on_probe_response(NetworkPath{sa("192.0.2.1:1000"), {}}, 556));
}

TEST(ZqNatTraversal, RetryDelaySchedule) {
  ZqNatTraversal nat(4, 1);
  EXPECT_FALSE(nat.retry_delay(333ms));  // no candidates
  ASSERT_TRUE(nat.on_reach_out(1, ip("192.0.2.1"), 1, false));
  // The base is a tenth of the RTT, 33.3 ms for 333 ms. It is used twice and then doubles with
  // each requeue; the last step would be 2131.2 ms and is cut to the 2 s cap.
  const Duration want[] = {33300us, 33300us, 66600us, 133200us, 266400us, 532800us, 1065600us, 2s};
  for (int rc = 0; rc < 8; ++rc) {
    EXPECT_EQ(nat.retry_count(), rc);
    EXPECT_EQ(nat.retry_delay(333ms), want[rc]) << rc;
    nat.requeue_probes(false);
  }
  // After 8 requeues the address has no retries left.
  EXPECT_EQ(nat.round_addresses().at(sa("192.0.2.1:1")), ProbeState(ProbeActive{0}));
  EXPECT_FALSE(nat.retry_delay(333ms));
}

TEST(ZqNatTraversal, RetryDelayEdgeCases) {
  ZqNatTraversal nat(4, 1);
  ASSERT_TRUE(nat.on_reach_out(1, ip("192.0.2.1"), 1, false));
  // An RTT of zero gives a delay of zero, which is still a delay; an empty result would mean that
  // probing has ended.
  EXPECT_EQ(nat.retry_delay(0ms), 0ms);
  EXPECT_EQ(nat.retry_delay(Duration::max()), 2s);
  // After five requeues the factor is 16. A tenth of the largest duration times 16 no longer fits,
  // so this reaches the overflow case, which four requeues (factor 8) would not.
  for (int i = 0; i < 5; ++i) nat.requeue_probes(false);
  EXPECT_EQ(nat.retry_delay(Duration::max()), 2s);  // the doubling saturates
  nat.next_probe(sa("192.0.2.1:1"), 9);
  ASSERT_TRUE(nat.on_probe_response(NetworkPath{sa("192.0.2.1:1"), {}}, 9));
  EXPECT_FALSE(nat.retry_delay(333ms));  // every candidate succeeded
}

TEST(ZqNatTraversal, SilentAddressIsProbedNineTimes) {
  // Drive the state the way the connection does: the transmit side probes whatever is pending,
  // and the retry timer requeues and re-arms until no delay is left.
  ZqNatTraversal nat(8, 1);
  ASSERT_TRUE(nat.on_reach_out(1, ip("192.0.2.1"), 1, false));
  ASSERT_TRUE(nat.on_reach_out(1, ip("192.0.2.2"), 1, false));
  std::map<SocketAddr, int> probes;
  // Each probe gets a fresh number, as the sent probes are keyed by it.
  uint64_t challenge = 1;
  auto transmit = [&] {
    while (!nat.pending_probes().empty()) {
      // A copy is needed, because next_probe takes the address out of the very set it was read
      // from.
      SocketAddr a = *nat.pending_probes().begin();
      nat.next_probe(a, challenge++);
      probes[a] += 1;
    }
  };
  transmit();
  // The first delay is read after the first transmission, so the probe count ends one above the
  // number of expiries.
  std::optional<Duration> timer = nat.retry_delay(333ms);
  Duration total{};
  int expiries = 0;
  while (timer) {
    total += *timer;
    ++expiries;
    nat.requeue_probes(false);
    transmit();
    if (expiries == 2) {
      // 192.0.2.2 answers its latest probe.
      for (const auto& [c, a] : nat.sent_probes())
        if (a == sa("192.0.2.2:1")) {
          // The response removes entries from the map being walked, so the loop has to stop right
          // after it.
          ASSERT_TRUE(nat.on_probe_response(NetworkPath{a, {}}, c));
          break;
        }
    }
    timer = nat.retry_delay(333ms);
  }
  // Eight retries give eight expiries. The silent address gets 1 + 8 = 9 probes; the other answers
  // after the second expiry, having had 1 + 2 = 3. The delays add up to 4131.2 ms.
  EXPECT_EQ(expiries, 8);
  EXPECT_EQ(probes[sa("192.0.2.1:1")], 9);
  EXPECT_EQ(probes[sa("192.0.2.2:1")], 3);
  EXPECT_EQ(total, 33300us + 33300us + 66600us + 133200us + 266400us + 532800us + 1065600us + 2s);
}

// Random calls in random order must never leave a sent or pending probe for an address outside the
// current round, nor exceed the address limit. The seed is fixed so that a failing run can be
// repeated.
TEST(ZqNatTraversal, ProbeTablesStayWithinTheCurrentRound) {
  std::mt19937_64 rng(7);
  ZqNatTraversal nat(5, 1);
  const char* ips[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "::ffff:192.0.2.4", "2001:db8::5", "192.0.2.6",
                       "192.0.2.7"};
  uint64_t round = 0;
  for (int i = 0; i < 5000; ++i) {
    const bool v6 = rng() % 4 == 0;
    switch (rng() % 5) {
      case 0:
        // The round rises now and then by 1 or 2, so skipped rounds occur. Some calls below use
        // the round before it, which must be ignored if a newer one is already current.
        if (rng() % 8 == 0) round += 1 + rng() % 2;
        (void)nat.on_reach_out(rng() % 6 == 0 && round > 0 ? round - 1 : round, ip(ips[rng() % 7]),
                               uint16_t(1 + rng() % 3), v6);
        break;
      case 1:
        if (!nat.pending_probes().empty()) nat.next_probe(*nat.pending_probes().begin(), rng());
        break;
      case 2:
        nat.requeue_probes(v6);
        break;
      case 3:
        if (!nat.sent_probes().empty()) {
          auto it = nat.sent_probes().begin();
          // One answer in three comes from an address that is never a candidate. The others match
          // the stored one, copied because a match erases the entry.
          SocketAddr a = rng() % 3 == 0 ? sa("198.51.100.1:1") : it->second;
          (void)nat.on_probe_response(NetworkPath{a, {}}, it->first);
        }
        break;
      default:
        (void)nat.on_probe_response(NetworkPath{sa("192.0.2.1:1"), {}}, rng());
    }
    // Checked after each step. Seven addresses with three ports give far more than 5 candidates,
    // so the limit is really put under pressure, and refused calls are part of the run.
    ASSERT_LE(nat.round_addresses().size(), nat.max_remote_addresses());
    for (const auto& [c, a] : nat.sent_probes()) ASSERT_TRUE(nat.round_addresses().contains(a)) << i << " " << a.to_string();
    for (const auto& a : nat.pending_probes()) ASSERT_TRUE(nat.round_addresses().contains(a)) << i;
  }
}

}  // namespace nat_traversal_test_file
