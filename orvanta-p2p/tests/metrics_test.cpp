/*
 * Checks a metrics registry by the text it encodes and the values it hands back, then the peer and
 * limit metrics that write into it. Apart from the test of the process-wide registry, tests with a
 * registry build a fresh one, bind handles or a metric set to it, feed it samples and compare the
 * outcome, so no state passes between them. Peer samples carry running totals for a connection,
 * and update() turns a whole list of them into counters and gauges. What a refresh adds or removes
 * therefore depends on the refresh before it, and the order of the update() calls matters.
 */
#include "orvanta-p2p/server/metrics.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace metrics_test_file {

namespace {

using namespace orvanta_p2p::server::metrics;
using common::SocketAddr;

// A bad literal is recorded as a failure without ending the test; the default address then stands
// in, so an empty optional is not dereferenced.
SocketAddr sa(std::string_view s) {
  auto v = SocketAddr::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(SocketAddr{});
}

// A key of one repeated byte has a hex form that is easy to write down: 32 bytes of 0xaa give 64
// times 'a', which is how kA and kB are built.
orvanta_p2p_proto::PubKey key(uint8_t fill) {
  orvanta_p2p_proto::PubKey k;
  k.bytes.fill(fill);
  return k;
}
const std::string kA(64, 'a');  // hex of key(0xaa)
const std::string kB(64, 'b');  // hex of key(0xbb)

// Registration order is zeta, alpha, mid and the output starts with alpha, so the encoder sorts
// families by name. Series are sorted as well: the one starting with 'a' comes before "b" although
// it was added later.
TEST(MetricsRegistry, EncodesFamiliesSortedWithEscapes) {
  Registry r;
  // Help text and label values follow different escape rules. Backslash and newline are escaped in
  // both, but a double quote is escaped in a label value and left as it is in the help of
  // alpha_total.
  auto g = Gauge::create(r, "zeta_value", "Help with \\ backslash\nand newline.");
  auto c = CounterVec::create(r, "alpha_total", "Counted \"things\".", {"name", "kind"});
  // A labelled family without a series produces no output, not even its HELP and TYPE lines, so
  // the expected text has no trace of mid_empty.
  auto empty = GaugeVec::create(r, "mid_empty", "Never set.", {"x"});
  (void)empty;
  g.set(0.5);
  // Large whole numbers must come out in plain digits, here a 1 followed by 16 zeros, and not in
  // exponent form.
  c.add(std::array<std::string, 2>{"b", "x"}, 1e16);
  c.add(std::array<std::string, 2>{"a\"q\\b\nc", "y"}, 3);
  // The same label values address the same series, so 3 + 4 shows as one line with 7.
  c.add(std::array<std::string, 2>{"a\"q\\b\nc", "y"}, 4);
  EXPECT_EQ(r.encode_text(),
            "# HELP alpha_total Counted \"things\".\n"
            "# TYPE alpha_total counter\n"
            "alpha_total{name=\"a\\\"q\\\\b\\nc\",kind=\"y\"} 7\n"
            "alpha_total{name=\"b\",kind=\"x\"} 10000000000000000\n"
            "# HELP zeta_value Help with \\\\ backslash\\nand newline.\n"
            "# TYPE zeta_value gauge\n"
            "zeta_value 0.5\n");
}

TEST(MetricsRegistry, SpecialValuesAndRemoval) {
  Registry r;
  auto v = GaugeVec::create(r, "g", "h", {"l"});
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"}, {1, "1"}, {-2, "-2"}, {0.25, "0.25"}, {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"}, {std::nan(""), "NaN"}};
  for (const auto& [value, text] : cases) {
    // set() replaces the value of the one series, so each round expects exactly one sample line.
    v.set(std::array<std::string, 1>{"x"}, value);
    EXPECT_EQ(r.encode_text(), "# HELP g h\n# TYPE g gauge\ng{l=\"x\"} " + text + "\n");
  }
  // The first removal finds the series and the second finds nothing, which the return value tells
  // apart. With its last series gone the family loses its header lines too, and the text is empty.
  EXPECT_TRUE(v.remove(std::array<std::string, 1>{"x"}));
  EXPECT_FALSE(v.remove(std::array<std::string, 1>{"x"}));
  EXPECT_EQ(r.encode_text(), "");
}

TEST(MetricsRegistry, RegistrationErrors) {
  Registry r;
  // This name shows that a colon is allowed in a metric name, while the "a:b" case below shows it
  // is refused in a label name. It also occupies the name for the duplicate case.
  ASSERT_TRUE(r.register_family("ok_name:sub", "h", MetricKind::Gauge, {"label_1"}).has_value());
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    RegistryError error;
  };
  // The duplicate case differs from the registered family in both kind and labels and is still
  // refused, so the name alone decides.
  const std::vector<Case> cases = {
      {"ok_name:sub", {}, RegistryError::AlreadyRegistered},
      {"1abc", {}, RegistryError::InvalidName},
      {"", {}, RegistryError::InvalidName},
      {"with-dash", {}, RegistryError::InvalidName},
      {"fine", {"__reserved"}, RegistryError::InvalidLabelName},
      {"fine", {"a:b"}, RegistryError::InvalidLabelName},
  };
  for (const auto& c : cases) {
    auto id = r.register_family(c.name, "h", MetricKind::Counter, c.labels);
    ASSERT_FALSE(id.has_value()) << c.name;
    EXPECT_EQ(id.error(), c.error) << c.name;
  }
}

TEST(PeerMetricsTest, IpVersionLabel) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"1.2.3.4:1", "ipv4"},        {"[::ffff:1.2.3.4]:1", "ipv4"}, {"[::1]:1", "ipv4"},
      {"[::1.2.3.4]:1", "ipv4"},    {"[2001:db8::1]:1", "ipv6"},    {"[::fffe:1.2.3.4]:1", "ipv6"},
      {"[0:0:0:0:1::1]:1", "ipv6"}, {"[fe80::1]:1", "ipv6"},
  };
  for (auto [addr, label] : cases) EXPECT_EQ(ip_version_label(sa(addr).ip), label) << addr;
}

// One refresh after another on a fresh registry: what each series holds afterwards.
TEST(PeerMetricsTest, RefreshSequence) {
  Registry r;
  // The constructor registers the families, and the lambdas below address them by number: 0 is the
  // peer count, 1 the messages, 2 the paths. The numbers hold because the registry was empty
  // before and break if the registration order changes.
  PeerMetrics m(r);
  // value() gives nullopt for a series that does not exist, which the checks below keep apart from
  // a series that holds 0.
  auto rx = [&](const std::string& peer) {
    return r.value(1, std::array<std::string, 2>{peer, "rx"});
  };
  auto tx = [&](const std::string& peer) {
    return r.value(1, std::array<std::string, 2>{peer, "tx"});
  };
  auto path = [&](const std::string& peer, std::string ipv, std::string tr) {
    return r.value(2, std::array<std::string, 3>{peer, ipv, tr});
  };
  auto peers = [&] { return r.value(0, {}); };

  // A over HTTP/3 from an IPv4 client seen through the dual-stack socket; B over HTTP/2 only.
  m.update(std::vector<PeerMetricsSample>{{sa("[::ffff:1.2.3.4]:5000"), key(0xaa), 100, 10, Transport::Udp},
                                          {sa("[2001:db8::1]:443"), key(0xbb), 0, 0, Transport::Tcp}});
  EXPECT_EQ(peers(), 2);
  EXPECT_EQ(rx(kA), 100);
  EXPECT_EQ(tx(kA), 10);
  EXPECT_EQ(rx(kB), std::nullopt) << "a peer whose totals never grew has no message series";
  EXPECT_EQ(tx(kB), std::nullopt);
  EXPECT_EQ(path(kA, "ipv4", "udp"), 1);
  EXPECT_EQ(path(kB, "ipv6", "tcp"), 1);
  // The text is ordered by name and not by family number, so the peer count, number 0, comes last:
  // '_' sorts before 's', which puts peer_paths ahead of peers.
  EXPECT_EQ(r.encode_text(),
            "# HELP orvanta_sp_messages Number of QUIC datagrams received/sent.\n"
            "# TYPE orvanta_sp_messages counter\n"
            "orvanta_sp_messages{peer=\"" + kA + "\",direction=\"rx\"} 100\n"
            "orvanta_sp_messages{peer=\"" + kA + "\",direction=\"tx\"} 10\n"
            "# HELP orvanta_sp_peer_paths Number of paths.\n"
            "# TYPE orvanta_sp_peer_paths gauge\n"
            "orvanta_sp_peer_paths{peer=\"" + kA + "\",ip_version=\"ipv4\",transport=\"udp\"} 1\n"
            "orvanta_sp_peer_paths{peer=\"" + kB + "\",ip_version=\"ipv6\",transport=\"tcp\"} 1\n"
            "# HELP orvanta_sp_peers Number of peers.\n"
            "# TYPE orvanta_sp_peers gauge\n"
            "orvanta_sp_peers 2\n");

  // 100 -> 150 adds 50; B dropped out: its paths series goes with it.
  m.update(std::vector<PeerMetricsSample>{{sa("[::ffff:1.2.3.4]:5000"), key(0xaa), 150, 10, Transport::Udp}});
  EXPECT_EQ(peers(), 1);
  EXPECT_EQ(rx(kA), 150);
  EXPECT_EQ(tx(kA), 10);
  EXPECT_EQ(path(kB, "ipv6", "tcp"), std::nullopt);

  // 150 -> 20: a new connection, all 20 are new. A also on HTTP/2 now, from ::1 ("ipv4").
  m.update(std::vector<PeerMetricsSample>{{sa("[::1]:7000"), key(0xaa), 0, 0, Transport::Tcp},
                                          {sa("[2001:db8::9]:5000"), key(0xaa), 20, 12, Transport::Udp}});
  EXPECT_EQ(peers(), 2) << "a peer on both transports counts twice";
  EXPECT_EQ(rx(kA), 170);
  // Each direction is judged on its own. rx fell from 150 to 20 and counts as a restart, while tx
  // rose from 10 to 12 and adds 2. Had the zero totals of the TCP sample been taken as a restart,
  // all 12 would have been added, giving 22.
  EXPECT_EQ(tx(kA), 12);
  EXPECT_EQ(path(kA, "ipv4", "tcp"), 1);
  EXPECT_EQ(path(kA, "ipv6", "udp"), 1);
  // A changed address family moves the peer to another label set, so the old series has to go or
  // the peer would be counted under both.
  EXPECT_EQ(path(kA, "ipv4", "udp"), std::nullopt);

  // No samples: count 0, no paths series, the message series of the previous refresh removed.
  m.update({});
  EXPECT_EQ(peers(), 0);
  EXPECT_EQ(rx(kA), std::nullopt);
  EXPECT_EQ(tx(kA), std::nullopt);
  EXPECT_EQ(r.encode_text(), "# HELP orvanta_sp_peers Number of peers.\n# TYPE orvanta_sp_peers gauge\norvanta_sp_peers 0\n");

  // Back again: the series start from the current totals.
  m.update(std::vector<PeerMetricsSample>{{sa("1.2.3.4:5000"), key(0xaa), 30, 0, Transport::Udp}});
  EXPECT_EQ(rx(kA), 30);
  // A tx total of 0 has not grown, so the direction gets no series even though rx has one.
  EXPECT_EQ(tx(kA), std::nullopt);
}

// A key with two connections over one transport (a replaced or unclaimed one listed beside its
// successor while it holds a tunnel): both count as peers, and its paths series counts both, so
// that the paths series always sum to the peer count.
TEST(PeerMetricsTest, TwoConnectionsOfAKeyOverOneTransportCountTwiceInItsPathsSeries) {
  Registry r;
  PeerMetrics m(r);
  m.update(std::vector<PeerMetricsSample>{{sa("1.2.3.4:5000"), key(0xaa), 7, 1, Transport::Tcp},
                                          {sa("1.2.3.4:5001"), key(0xaa), 0, 0, Transport::Tcp},
                                          {sa("[2001:db8::1]:443"), key(0xaa), 3, 4, Transport::Udp},
                                          {sa("[2001:db8::2]:443"), key(0xbb), 0, 0, Transport::Tcp}});
  // The sum traced: two TCP connections of A over IPv4, one of A over UDP and one of B give 2 + 1
  // + 1 = 4. Ports are not part of the labels, so 5000 and 5001 fall into one series.
  EXPECT_EQ(r.value(0, {}), 4);
  EXPECT_EQ(r.value(2, std::array<std::string, 3>{kA, "ipv4", "tcp"}), 2);
  EXPECT_EQ(r.value(2, std::array<std::string, 3>{kA, "ipv6", "udp"}), 1);
  EXPECT_EQ(r.value(2, std::array<std::string, 3>{kB, "ipv6", "tcp"}), 1);
}

TEST(PeerMetricsTest, ProcessWideMetricsLiveInTheGlobalRegistry) {
  // The global registry outlives a single test, so an empty refresh first drops the series an
  // earlier update may have left; the next totals then count from zero.
  update_metrics({});
  update_metrics(std::vector<PeerMetricsSample>{{sa("1.2.3.4:5000"), key(0xbb), 5, 6, Transport::Udp}});
  const std::string text = Registry::global().encode_text();
  // The text is searched and not compared whole, since other code in the process may register
  // families here too. The newline in the pattern keeps 1 from matching 10 or more.
  EXPECT_NE(text.find("orvanta_sp_peers 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("orvanta_sp_messages{peer=\"" + kB + "\",direction=\"tx\"} 6\n"), std::string::npos) << text;
}

// Prometheus names a counter for its total (`_total`) and never a gauge so, so that a query can
// tell a rate from a level by the name. orvanta_sp_messages keeps the name it was published under.
TEST(MetricsNames, CountersEndInTotalAndGaugesDoNot) {
  Registry r;
  PeerMetrics peers(r);
  // Non-zero totals are needed here: with zeros the messages counter would have no series and
  // would be missing from the encoded text.
  peers.update(std::vector<PeerMetricsSample>{{sa("1.2.3.4:5000"), key(0xaa), 5, 6, Transport::Udp}});
  LimitMetrics limits(r);
  LimitsReading reading;
  reading.budgets.push_back({.name = "capsules", .held = 1, .capacity = 2, .held_back = HeldBackReading{3, 4}});
  limits.update(reading);
  const std::string text = r.encode_text();
  std::vector<std::string> counters, gauges;
  // "# TYPE " is 7 characters long, so the name starts at at + 7 and ends at the next space, and
  // the kind runs from there to the line end. The ++at steps off the current match so that the
  // next search finds the following header.
  for (std::size_t at = 0; (at = text.find("# TYPE ", at)) != std::string::npos; ++at) {
    const std::size_t name_end = text.find(' ', at + 7);
    const std::string name = text.substr(at + 7, name_end - at - 7);
    const std::string kind = text.substr(name_end + 1, text.find('\n', name_end) - name_end - 1);
    (kind == "counter" ? counters : gauges).push_back(name);
  }
  // The list can be compared in a fixed order because the encoder sorts families by name.
  EXPECT_EQ(counters, (std::vector<std::string>{"orvanta_sp_budget_held_back_total", "orvanta_sp_connections_refused_total",
                                                "orvanta_sp_handshakes_evicted_total", "orvanta_sp_messages"}));
  // The fixed count keeps the loop below from passing on an empty list. Adding or removing a gauge
  // family in either metric set means changing it.
  EXPECT_EQ(gauges.size(), 9u) << text;
  for (const auto& g : gauges) EXPECT_FALSE(g.ends_with("_total")) << g;
}

}  // namespace

}  // namespace metrics_test_file
