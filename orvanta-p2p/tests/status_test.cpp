// The status report: exact text from snapshots, the row order, the metrics samples, and the
// snapshot of a live peer table and server endpoint.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/peer_table.hpp"
#include "orvanta-p2p/server/status.hpp"
#include "test_certs.hpp"

namespace status_test_file {

namespace {

using namespace orvanta_p2p::server;
using common::IpAddr;
using common::SocketAddr;
using connection::h2::H2PeerConnection;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Stands in the expected texts wherever the report has no value to print: a missing local IP, a
// missing remote address, or an unset maximum datagram size.
const std::string kDash = "\u2014";

// Fills the whole key with one byte, so a test names a peer by that byte and keys sort in the
// order of their bytes: key(0x01) comes before key(0x02).
PubKey key(uint8_t b) {
  PubKey k;
  k.bytes.fill(b);
  return k;
}

SocketAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) { return SocketAddr(IpAddr::v4(a, b, c, d), port); }
// The parse result is dereferenced unchecked, so the text must be a valid address with a port, the
// IPv6 part in brackets, as in "[::1]:1".
SocketAddr v6(std::string_view text) { return *SocketAddr::parse(text); }

// Client, signal state and tunnels keep their defaults, which the report prints as "unknown",
// "None" and "None". A test that needs more sets those fields on the row afterwards.
ConnectionStatusRow h2_row(uint8_t k, std::optional<IpAddr> local, std::optional<SocketAddr> remote) {
  ConnectionStatusRow r;
  r.pk = key(k);
  r.kind = H2StatusFields{local, remote};
  return r;
}

// An HTTP/3 row built this way has no local IP, and its remote address comes from its first path.
// With no paths it has no address at all and prints a dash on both sides.
ConnectionStatusRow h3_row(uint8_t k, std::vector<PathStatusRow> paths = {}) {
  ConnectionStatusRow r;
  r.pk = key(k);
  H3StatusFields h3;
  h3.paths = std::move(paths);
  r.kind = std::move(h3);
  return r;
}

// The fields left alone matter to the expected texts: counters, RTT and MTU stay 0, the local
// status defaults to Available, and the remote status stays unset, so the report leaves it out.
PathStatusRow path(uint32_t id, SocketAddr remote) {
  PathStatusRow p;
  p.path_id = id;
  p.remote_address = remote;
  return p;
}

std::string hex(uint8_t b) { return key(b).to_string(); }

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// ----- the pure report ------------------------------------------------------------------------

TEST(StatusReport, AnEmptyTablePrintsThreeLines) {
  StatusSnapshot snap;
  snap.ports_total = 16384;
  EXPECT_EQ(render_status_report(snap), "Connections:\n  Total connections: 0\nProxy Ports: 0/16384 used (0%)\n");
  // With tunnelling disabled the word replaces the numbers, although ports_total still holds
  // 16384.
  snap.masque_disabled = true;
  EXPECT_EQ(render_status_report(snap), "Connections:\n  Total connections: 0\nProxy Ports: Disabled\n");
}

// Beyond the listed connections the report counts; the total is over all of them.
TEST(StatusReport, ListsTheFirstHundredConnectionsAndCountsTheRest) {
  auto block = [](uint8_t k) {
    return "  H2: 127.0.0.1 -> 127.0.0.2:" + std::to_string(1000 + k) + ":\n    Node Peer: " + hex(k) +
           "\n    Client: unknown\n    Signal Stream: None\n    MASQUE Tunnels: None\n";
  };
  struct Case {
    // `rows` are given to the report in full, while `unlisted` is a bare count of connections the
    // snapshot took no row for.
    std::size_t rows, unlisted;
    std::size_t listed;
    std::string more;  // the line after the listed rows
  };
  // A connection can go unlisted in two ways, and the line after the rows adds them up: 150 rows
  // with a limit of 100 leave 50, and 100 rows with 9900 unlisted leave 9900. The line is missing
  // when the sum is 0, and 1 takes the singular.
  const Case cases[] = {
      {100, 0, 100, ""},
      {101, 0, 100, "  1 more connection not listed\n"},
      {150, 0, 100, "  50 more connections not listed\n"},
      {100, 9900, 100, "  9900 more connections not listed\n"},
      {3, 7, 3, "  7 more connections not listed\n"},
  };
  for (const auto& c : cases) {
    StatusSnapshot snap;
    snap.ports_total = 10;
    // The index stays below 150, so the cast to uint8_t does not wrap, and each row has its own
    // key and port.
    for (std::size_t i = 0; i < c.rows; ++i)
      snap.rows.push_back(h2_row(uint8_t(i), IpAddr::v4(127, 0, 0, 1), v4(127, 0, 0, 2, uint16_t(1000 + uint8_t(i)))));
    snap.unlisted = c.unlisted;
    std::string expected = "Connections:\n";
    for (std::size_t i = 0; i < c.listed; ++i) expected += block(uint8_t(i));
    // The total covers listed and unlisted alike: 3 rows with 7 unlisted give "7 more" and a total
    // of 10.
    expected += c.more + "  Total connections: " + std::to_string(c.rows + c.unlisted) + "\nProxy Ports: 0/10 used (0%)\n";
    EXPECT_EQ(render_status_report(snap), expected) << c.rows << " rows, " << c.unlisted << " unlisted";
  }
}

TEST(StatusReport, PortPercentageTruncates) {
  struct Case {
    std::size_t used, total;
    uint64_t pct;
  };
  // 16383 of 16384 is 99.99 percent and must show as 99, so that 100 means full. A total of 0 must
  // give 0 rather than divide by zero. SIZE_MAX of SIZE_MAX must give 100, which a plain used *
  // 100 in 64 bits would miss by overflowing.
  for (auto c : {Case{0, 0, 0}, Case{3, 16384, 0}, Case{8192, 16384, 50}, Case{16383, 16384, 99},
                 Case{10, 10, 100}, Case{SIZE_MAX, SIZE_MAX, 100}}) {
    EXPECT_EQ(port_percentage(c.used, c.total), c.pct) << c.used << "/" << c.total;
  }
  StatusSnapshot snap;
  snap.ports_used = 8192;
  snap.ports_total = 16384;
  EXPECT_TRUE(render_status_report(snap).ends_with("\nProxy Ports: 8192/16384 used (50%)\n"));
}

TEST(StatusReport, RttInWholeMilliseconds) {
  // The fraction is cut off, not rounded: 1.999999999 s is 1999 ms, and 999999 ns is 0 ms. A
  // negative duration must become 0, because converting it to the unsigned result would yield a
  // huge number.
  EXPECT_EQ(rtt_whole_ms(seconds(1) + nanoseconds(999'999'999)), 1999u);
  EXPECT_EQ(rtt_whole_ms(nanoseconds(999'999)), 0u);
  EXPECT_EQ(rtt_whole_ms(milliseconds(333)), 333u);
  EXPECT_EQ(rtt_whole_ms(nanoseconds(-5)), 0u);
}

// Covers the text in parentheses after "Present". Each part appears only if its count is not zero,
// and with both counts zero the result is empty, without parentheses.
TEST(StatusReport, SignalDetails) {
  struct Case {
    SignalSummary s;
    std::string text;
  };
  // The summary is initialised as queued, dropped, oldest age, but the text prints the age before
  // the drops: {3, 1, 2.999 s} gives "3 queued, oldest 2s, 1 dropped". The age is cut to whole
  // seconds and never turned into minutes, so 61 s stays "61s".
  const std::vector<Case> cases = {
      {{0, 0, std::nullopt}, ""},
      {{3, 1, seconds(2) + milliseconds(999)}, " (3 queued, oldest 2s, 1 dropped)"},
      {{1, 0, nanoseconds(0)}, " (1 queued, oldest 0s)"},
      {{0, 4, std::nullopt}, " (4 dropped)"},
      {{2, 0, seconds(61)}, " (2 queued, oldest 61s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_details(c.s), c.text) << c.text;
}

TEST(StatusReport, Http2RowWithoutTunnels) {
  StatusSnapshot snap;
  snap.ports_used = 3;
  snap.ports_total = 16384;
  auto row = h2_row(0xab, IpAddr::v4(10, 0, 0, 1), v4(192, 0, 2, 7, 50123));
  snap.rows.push_back(row);
  // The local side is an IP without a port and prints bare, while the remote side has a port and
  // so puts its IPv6 address in brackets.
  auto unclaimed = h2_row(0x01, IpAddr::parse("2001:db8::2"), v6("[2001:db8::1]:443"));
  unclaimed.client = "orvanta-client/1.2.3 (linux)";
  snap.rows.push_back(unclaimed);
  // push_back copied the row, so the flag has to be set on the snapshot's copy; a change to `row`
  // at this point would not reach the report.
  snap.rows[0].signal_present = true;
  std::string expected =
      "Connections:\n"
      "  H2: 10.0.0.1 -> 192.0.2.7:50123:\n"
      "    Node Peer: " + hex(0xab) + "\n"
      "    Client: unknown\n"
      "    Signal Stream: Present\n"
      "    MASQUE Tunnels: None\n"
      "  H2: 2001:db8::2 -> [2001:db8::1]:443:\n"
      "    Node Peer: " + hex(0x01) + "\n"
      "    Client: orvanta-client/1.2.3 (linux)\n"
      "    Signal Stream: None\n"
      "    MASQUE Tunnels: None\n"
      "  Total connections: 2\n"
      "Proxy Ports: 3/16384 used (0%)\n";
  EXPECT_EQ(render_status_report(snap), expected);
}

TEST(StatusReport, Http2RowWithTunnelsAndQueuedSignals) {
  StatusSnapshot snap;
  snap.ports_used = 2;
  snap.ports_total = 10;
  // With neither address known, both sides of the arrow print as dashes.
  auto row = h2_row(0x22, std::nullopt, std::nullopt);
  row.signal_present = true;
  // The 2.5 s age prints as "2s".
  row.signal = SignalSummary{3, 1, seconds(2) + milliseconds(500)};
  // The initialiser order is endpoint, TX datagrams, TX bytes, RX datagrams, RX bytes, state, then
  // TX and RX drops. The drops may be left out; they are then 0 and the report prints no "dropped"
  // suffix.
  row.tunnels.push_back(TunnelStatusRow{v4(203, 0, 113, 5, 40001), 4, 400, 5, 512, TunnelState::Active});
  row.tunnels.push_back(TunnelStatusRow{std::nullopt, 0, 0, 0, 0, TunnelState::AwaitingCompressionCapsule});
  // Datagrams shed follow the direction they were shed in.
  row.tunnels.push_back(TunnelStatusRow{v4(203, 0, 113, 5, 40002), 100, 120000, 50, 60000, TunnelState::Active, 91, 0});
  // Only RX has drops here, so the suffix must appear on the RX line and not on the TX line.
  row.tunnels.push_back(TunnelStatusRow{v4(203, 0, 113, 5, 40003), 0, 0, 7, 70, TunnelState::Active, 0, 2});
  snap.rows.push_back(row);
  std::string expected =
      "Connections:\n"
      "  H2: " + kDash + " -> " + kDash + ":\n"
      "    Node Peer: " + hex(0x22) + "\n"
      "    Client: unknown\n"
      "    Signal Stream: Present (3 queued, oldest 2s, 1 dropped)\n"
      "    MASQUE Tunnels:\n"
      "      endpoint=203.0.113.5:40001 status=Active\n"
      "        TX: datagrams=4 bytes=400\n"
      "        RX: datagrams=5 bytes=512\n"
      "      endpoint=" + kDash + " status=AwaitingCompressionCapsule\n"
      "        TX: datagrams=0 bytes=0\n"
      "        RX: datagrams=0 bytes=0\n"
      "      endpoint=203.0.113.5:40002 status=Active\n"
      "        TX: datagrams=100 bytes=120000 (91 dropped)\n"
      "        RX: datagrams=50 bytes=60000\n"
      "      endpoint=203.0.113.5:40003 status=Active\n"
      "        TX: datagrams=0 bytes=0\n"
      "        RX: datagrams=7 bytes=70 (2 dropped)\n"
      "  Total connections: 1\n"
      "Proxy Ports: 2/10 used (20%)\n";
  EXPECT_EQ(render_status_report(snap), expected);
}

TEST(StatusReport, Http3RowWithPathsAndWithout) {
  PathStatusRow p0 = path(0, v4(198, 51, 100, 9, 6000));
  // Just under two seconds, so the expected text shows 1999 ms and not 2000 ms.
  p0.rtt_ms = rtt_whole_ms(seconds(1) + nanoseconds(999'999'999));
  p0.mtu = 1452;
  p0.udp_tx = {10, 12000, 8};
  p0.udp_rx = {11, 13000, 9};
  p0.cwnd = 14720;
  p0.congestion_events = 1;
  p0.lost_packets = 2;
  p0.lost_bytes = 2400;
  p0.sent_probes = 3;
  p0.lost_probes = 1;
  p0.black_holes = 0;
  // Only the statuses are set on this path, so its block checks the zero defaults of all the
  // numbers. It also has a remote status, which the first path lacks and therefore does not print.
  PathStatusRow p3 = path(3, v6("[2001:db8::9]:7000"));
  p3.local_status = PathStatus::Available;
  p3.remote_status = PathStatus::Backup;
  auto with_paths = h3_row(0x33, {p0, p3});
  // This reference points into the variant inside `with_paths`. All edits through it have to
  // happen before the row is copied into the snapshot below.
  auto& h3 = std::get<H3StatusFields>(with_paths.kind);
  h3.max_datagram_size = 1200;
  // The connection's own UDP totals differ from those of path 0 (21 against 10 datagrams), so the
  // text shows whether each level prints its own counters.
  h3.udp_tx = {21, 25000, 17};
  h3.udp_rx = {22, 26000, 18};
  // One counter above zero is enough for the "Datagrams dropped" line, which then shows both:
  // TX=24 RX=0. The other row has zero for both and must not have the line.
  h3.datagrams_tx_dropped = 24;
  h3.datagrams_rx_dropped = 0;
  with_paths.client = "cli";
  with_paths.signal_present = true;
  // A row without paths: no remote address, "Paths: None", and a dash for the maximum datagram
  // size, which is unset.
  auto gone = h3_row(0x44);

  StatusSnapshot snap;
  snap.masque_disabled = true;
  snap.rows = {gone, with_paths};
  std::string expected =
      "Connections:\n"
      "  H3: " + kDash + " -> " + kDash + ":\n"
      "    Node Peer: " + hex(0x44) + "\n"
      "    Client: unknown\n"
      "    Signal Stream: None\n"
      "    MASQUE Tunnels: None\n"
      "    QUIC:\n"
      "      Max datagram size: " + kDash + "\n"
      "      UDP TX: datagrams=0 bytes=0 ios=0\n"
      "      UDP RX: datagrams=0 bytes=0 ios=0\n"
      "      Paths: None\n"
      "  H3: " + kDash + " -> 198.51.100.9:6000:\n"
      "    Node Peer: " + hex(0x33) + "\n"
      "    Client: cli\n"
      "    Signal Stream: Present\n"
      "    MASQUE Tunnels: None\n"
      "    QUIC:\n"
      "      Max datagram size: 1200\n"
      "      UDP TX: datagrams=21 bytes=25000 ios=17\n"
      "      UDP RX: datagrams=22 bytes=26000 ios=18\n"
      "      Datagrams dropped: TX=24 RX=0\n"
      "      Paths:\n"
      "        Path 0: 198.51.100.9:6000 local_status=Available\n"
      "          RTT: 1999 ms\n"
      "          MTU: 1452\n"
      "          UDP TX: datagrams=10 bytes=12000 ios=8\n"
      "          UDP RX: datagrams=11 bytes=13000 ios=9\n"
      "          Congestion: cwnd=14720 congestion_events=1 lost_packets=2 lost_bytes=2400\n"
      "          PLPMTUD: sent_probes=3 lost_probes=1 black_holes=0\n"
      "        Path 3: [2001:db8::9]:7000 local_status=Available remote_status=Backup\n"
      "          RTT: 0 ms\n"
      "          MTU: 0\n"
      "          UDP TX: datagrams=0 bytes=0 ios=0\n"
      "          UDP RX: datagrams=0 bytes=0 ios=0\n"
      "          Congestion: cwnd=0 congestion_events=0 lost_packets=0 lost_bytes=0\n"
      "          PLPMTUD: sent_probes=0 lost_probes=0 black_holes=0\n"
      "  Total connections: 2\n"
      "Proxy Ports: Disabled\n";
  EXPECT_EQ(render_status_report(snap), expected);
}

TEST(StatusReport, RowOrder) {
  // Labelled rows in scrambled order; the label gives the expected position.
  struct Labelled {
    int pos;
    ConnectionStatusRow row;
  };
  std::vector<Labelled> in = {
      {8, h2_row(0x01, IpAddr::parse("2001:db8::1"), v4(1, 1, 1, 1, 1))},
      {6, h2_row(0x01, IpAddr::v4(10, 0, 0, 2), std::nullopt)},
      {7, h2_row(0x01, IpAddr::v4(10, 0, 0, 2), v4(1, 1, 1, 1, 1))},
      {5, h2_row(0x09, IpAddr::v4(10, 0, 0, 1), v6("[::1]:1"))},
      {4, h2_row(0x09, IpAddr::v4(10, 0, 0, 1), v4(9, 9, 9, 9, 2))},
      {3, h2_row(0x09, IpAddr::v4(10, 0, 0, 1), v4(9, 9, 9, 9, 1))},
      {2, h3_row(0x05, {path(0, v4(1, 2, 3, 4, 5))})},
      // Same local IP and remote address: the key decides.
      {10, h2_row(0x02, IpAddr::parse("2001:db8::1"), v6("[2001:db8::5]:9"))},
      {9, h2_row(0x01, IpAddr::parse("2001:db8::1"), v6("[2001:db8::5]:9"))},
      // No local IP and no remote address: first, by key.
      {1, h3_row(0x07)},
      {0, h2_row(0x06, std::nullopt, std::nullopt)},
  };
  std::vector<ConnectionStatusRow> rows;
  for (auto& l : in) rows.push_back(l.row);
  sort_status_rows(rows);
  // Fatal on a mismatch, because the loop below uses the labels as indexes into `rows`.
  ASSERT_EQ(rows.size(), in.size());
  // The key alone does not identify a row, as 0x01 and 0x09 are each used by several, so both
  // addresses are compared as well.
  for (auto& l : in) {
    auto& got = rows[std::size_t(l.pos)];
    EXPECT_EQ(got.pk, l.row.pk) << "position " << l.pos;
    EXPECT_EQ(got.local_ip(), l.row.local_ip()) << "position " << l.pos;
    EXPECT_EQ(got.remote_address(), l.row.remote_address()) << "position " << l.pos;
  }
}

TEST(StatusReport, EqualRowsKeepTheWalkOrder) {
  // A peer's HTTP/3 row comes before its HTTP/2 row when neither has addresses to tell them apart.
  std::vector<ConnectionStatusRow> rows = {h3_row(0x01), h2_row(0x01, std::nullopt, std::nullopt)};
  // The two rows compare equal, so this holds only with a stable sort; an unstable one would be
  // free to swap them.
  sort_status_rows(rows);
  EXPECT_TRUE(rows[0].is_h3());
  EXPECT_FALSE(rows[1].is_h3());
}

TEST(StatusReport, MetricSamples) {
  auto h3 = h3_row(0x03, {path(0, v4(5, 6, 7, 8, 9)), path(1, v6("[2001:db8::1]:2"))});
  // The datagram counts are set on the connection, not on either of its paths, and the sample must
  // take them from there.
  std::get<H3StatusFields>(h3.kind).udp_rx.datagrams = 150;
  std::get<H3StatusFields>(h3.kind).udp_tx.datagrams = 90;
  std::vector<ConnectionStatusRow> rows = {
      h2_row(0x01, IpAddr::v4(10, 0, 0, 1), v4(1, 2, 3, 4, 5)),
      h2_row(0x02, IpAddr::v4(10, 0, 0, 1), std::nullopt),
      h3,
      h3_row(0x04),
  };
  // Four rows give two samples: the second and the fourth have no remote address and are skipped.
  // An HTTP/2 row becomes a TCP sample with zero counts. An HTTP/3 row becomes one UDP sample
  // however many paths it has, with the address of the first.
  auto samples = metric_samples_from_rows(rows);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].pk, key(0x01));
  EXPECT_EQ(samples[0].remote_address, v4(1, 2, 3, 4, 5));
  EXPECT_EQ(samples[0].transport, metrics::Transport::Tcp);
  EXPECT_EQ(samples[0].received, 0u);
  EXPECT_EQ(samples[0].sent, 0u);
  EXPECT_EQ(samples[1].pk, key(0x03));
  EXPECT_EQ(samples[1].remote_address, v4(5, 6, 7, 8, 9));
  EXPECT_EQ(samples[1].transport, metrics::Transport::Udp);
  EXPECT_EQ(samples[1].received, 150u);
  EXPECT_EQ(samples[1].sent, 90u);
}

TEST(StatusReport, TunnelRowsAscendByStreamId) {
  masque_proto::proxy::ProxyConnection proxy(nullptr, true);
  // The ids are inserted out of order so that the ascending result cannot come from insertion
  // order.
  for (uint64_t id : {9u, 1u, 5u}) {
    masque_proto::proxy::Tunnel t(nullptr, true, masque_proto::proxy::TunnelTransport::Http2);
    // The port carries the stream id, so the endpoint alone shows which tunnel a row came from: id
    // 5 gives 40005.
    t.own_endpoint = v4(127, 0, 0, 1, uint16_t(40000 + id));
    t.tx_datagrams = id;
    t.rx_bytes = id * 100;
    // The two drop counters get different offsets from the id, so swapping TX and RX would show:
    // for id 5 they are 6 and 7.
    t.tx_dropped = id + 1;
    t.rx_dropped = id + 2;
    t.state = id == 5 ? TunnelState::Active : TunnelState::ConnectReceived;
    proxy.tunnels.emplace(id, std::move(t));
  }
  auto rows = tunnel_status_rows(proxy);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].endpoint, v4(127, 0, 0, 1, 40001));
  EXPECT_EQ(rows[1].endpoint, v4(127, 0, 0, 1, 40005));
  EXPECT_EQ(rows[1].state, TunnelState::Active);
  EXPECT_EQ(rows[1].tx_datagrams, 5u);
  EXPECT_EQ(rows[1].rx_bytes, 500u);
  EXPECT_EQ(rows[1].tx_dropped, 6u);
  EXPECT_EQ(rows[1].rx_dropped, 7u);
  EXPECT_EQ(rows[2].endpoint, v4(127, 0, 0, 1, 40009));
}

// ----- the snapshot of the live table and endpoint ---------------------------------------------

ServerSettings endpoint_settings(bool masque_disabled) {
  ServerSettings s;
  s.cert = orv_test::certs().file("server.pem").string();
  s.key = orv_test::certs().file("server.key").string();
  // Port 0 lets the system pick a free port, so the endpoints of these tests do not compete for a
  // fixed one.
  s.listen = SocketAddr(IpAddr::v4(127, 0, 0, 1), 0);
  // The range includes both ends, which makes the 10 ports that the tests below expect as the
  // total.
  s.proxy_ports.ranges = {{50000, 50009}};
  s.transport_mode = TransportMode::H2Only;
  s.disable_masque_tunneling = masque_disabled;
  return s;
}

// Builds an HTTP/2 connection object from plain values. The addresses are only there to be
// reported, and the tests never connect to them. The caller must adopt the result into a
// PeerHandle before giving it to a table.
std::shared_ptr<H2PeerConnection> record(uint8_t k, std::optional<IpAddr> local, SocketAddr remote) {
  return H2PeerConnection::create(key(k), connection::h2::H2Link{local, remote, nullptr},
                                  connection::PeerRegistration{endpoint::PeerHandleId::next(), {}, {}, {}, ServerSettings{}, nullptr});
}

// A tunnel on `r`'s connection, which lists it in the report without a /signal claim.
void give_tunnel(const std::shared_ptr<H2PeerConnection>& r) {
  // The guard is held until the function returns, so the tunnel is added under the connection's
  // lock.
  auto l = r->lock();
  masque_proto::proxy::Tunnel t(nullptr, true, masque_proto::proxy::TunnelTransport::Http2);
  t.own_endpoint = v4(127, 0, 0, 1, 40000);
  l->made_tunnels().proxy.tunnels.emplace(1, std::move(t));
}

// The sum of the values of the `orvanta_sp_peer_paths` series in a scrape's text.
double sum_of_paths(const std::string& text) {
  // The leading newline makes the search match only at the start of a line, so a mention of the
  // name elsewhere, such as in a help line, is not counted.
  constexpr std::string_view kSeries = "\norvanta_sp_peer_paths{";
  double sum = 0;
  for (auto at = text.find(kSeries); at != std::string::npos; at = text.find(kSeries, at + 1)) {
    // The value stands between the "} " that closes the labels and the end of the line: from
    // `transport="tcp"} 2` this reads 2.
    const auto value = text.find("} ", at);
    sum += std::stod(text.substr(value + 2, text.find('\n', value) - value - 2));
  }
  return sum;
}

// Runs `f` with standard output going to a temporary file; returns what was written.
template <typename F>
std::string capture_stdout(F f) {
  // Text still in the stdio buffer has to go out before the switch, or it would end up in the
  // captured file.
  std::fflush(stdout);
  // A writable array and not a pointer to a literal, because mkstemp replaces the X's in place.
  char path[] = "/tmp/orv-status-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  // Keeps the original output open under another descriptor, so it can be put back after `f`.
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  // The redirection is for the whole process, so `f` has to join any threads it starts that write
  // to standard output; what they write later would miss the file.
  f();
  // What `f` printed through stdio must reach the file before the original output is restored.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  // The file is read back by name, so it can be unlinked only after this.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  return ss.str();
}

class StatusSnapshotTest : public ::testing::Test {
 protected:
  // The endpoints are bound on this context's executor. As a fixture member it outlives them,
  // since they are locals of the test bodies.
  boost::asio::io_context io;
};

TEST_F(StatusSnapshotTest, TakesRowsAndPortUseFromTheLiveTableAndEndpoint) {
  auto ep = endpoint::ServerEndpoint::bind_on(io.get_executor(), endpoint_settings(false), endpoint_settings(false).listen);
  ASSERT_TRUE(ep.has_value()) << ep.error().debug();
  auto pool = ep->lock()->proxy_pool;
  // Takes one of the 10 ports for a key that has no connection. The result is dropped at once, yet
  // the port still counts as used in the snapshot.
  ASSERT_TRUE(pool->take(std::span<const uint8_t, 32>(key(0x77).bytes)).has_value());

  PeerTable table;
  auto a = record(0xaa, IpAddr::v4(127, 0, 0, 1), v4(127, 0, 0, 2, 4000));
  auto b = record(0xbb, std::nullopt, v4(127, 0, 0, 3, 5000));
  {
    // The inner scope releases the connection's lock before the table and the snapshot work with
    // the connection.
    auto l = a->lock();
    l->protocol.signal_claimed = true;
    l->protocol.client_description = "tester/0.1";
    // The queue time is set three seconds back, so the age is known without waiting for it.
    l->signal_queue.push_back(common::Bytes(), common::Instant::now() - seconds(3), *l->masque->budgets.signals,
                              l->source, l->protocol.pk);
  }
  // The test keeps this handle and gives the table a clone, so it can later drop the two one after
  // the other and watch when the connection closes.
  auto a_handle = connection::PeerHandle::adopt(a);
  // The result is empty because the key had no earlier connection to be replaced.
  EXPECT_FALSE(table.register_connection(key(0xaa), a_handle.clone_handle()).has_value());
  EXPECT_FALSE(table.register_connection(key(0xbb), connection::PeerHandle::adopt(b)).has_value());

  auto snap = take_status_snapshot(table, *ep, common::Instant::now());
  EXPECT_EQ(snap.ports_used, 1u);
  EXPECT_EQ(snap.ports_total, 10u);
  EXPECT_FALSE(snap.masque_disabled);
  ASSERT_EQ(snap.rows.size(), 2u);
  // No local IP sorts first.
  EXPECT_EQ(snap.rows[0].pk, key(0xbb));
  EXPECT_EQ(snap.rows[1].pk, key(0xaa));
  EXPECT_EQ(snap.rows[1].client, "tester/0.1");
  EXPECT_TRUE(snap.rows[1].signal_present);
  EXPECT_EQ(snap.rows[1].signal.queued, 1u);
  ASSERT_TRUE(snap.rows[1].signal.oldest_age.has_value());
  // A lower bound only, as some time passes between queueing the signal and taking the snapshot.
  EXPECT_GE(*snap.rows[1].signal.oldest_age, seconds(3));
  EXPECT_FALSE(a->is_closed());

  // Besides printing, this refreshes the metrics that are checked further down.
  std::string out = capture_stdout([&] { print_status(table, *ep); });
  std::string expected_b =
      "  H2: " + kDash + " -> 127.0.0.3:5000:\n"
      "    Node Peer: " + hex(0xbb) + "\n"
      "    Client: unknown\n"
      "    Signal Stream: None\n"
      "    MASQUE Tunnels: None\n";
  // The text is checked in pieces rather than as a whole because the signal's age in the second
  // row depends on how fast the test runs.
  EXPECT_TRUE(out.starts_with("Connections:\n" + expected_b + "  H2: 127.0.0.1 -> 127.0.0.2:4000:\n")) << out;
  EXPECT_NE(out.find("    Signal Stream: Present (1 queued, oldest "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("  Total connections: 2\nProxy Ports: 1/10 used (10%)\n")) << out;

  // The metrics were refreshed from the same rows: two peers with one tcp path each.
  std::string text = metrics::Registry::global().encode_text();
  EXPECT_NE(text.find("orvanta_sp_peers 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("orvanta_sp_peer_paths{peer=\"" + hex(0xaa) + "\",ip_version=\"ipv4\",transport=\"tcp\"} 1"),
            std::string::npos)
      << text;

  // Neither the snapshots nor the report kept a handle: once the test's and the table's go, so
  // does the connection.
  a_handle.reset();
  // The table's clone is now the only handle left, and it alone must keep the connection open.
  EXPECT_FALSE(a->is_closed());
  // The stable id names this very connection, as a key can have more than one.
  table.unregister(key(0xaa), a->stable_id(), connection::Transport::H2);
  // The connection must be closed although `a` still points to the object: closing follows the
  // handles, not the shared pointer.
  EXPECT_TRUE(a->is_closed());

  ep->close(0, {});
}

// With more connections than the report lists, the snapshot takes rows of the listed ones only,
// in row order, and the metrics still count every connection.
TEST_F(StatusSnapshotTest, TakesRowsOfTheListedConnectionsAndSamplesOfAll) {
  auto ep = endpoint::ServerEndpoint::bind_on(io.get_executor(), endpoint_settings(false), endpoint_settings(false).listen);
  ASSERT_TRUE(ep.has_value()) << ep.error().debug();
  PeerTable table;
  // Fifty above the limit gives 150 peers, few enough for each to have its own one-byte key.
  constexpr std::size_t kPeers = kStatusListedConnections + 50;
  std::vector<std::shared_ptr<H2PeerConnection>> records;
  for (std::size_t i = 0; i < kPeers; ++i) {
    // Remote ports descend as keys ascend: the order is the remote address's, not the key's.
    records.push_back(record(uint8_t(i), IpAddr::v4(127, 0, 0, 1), v4(127, 0, 0, 2, uint16_t(9000 - i))));
    EXPECT_FALSE(table.register_connection(key(uint8_t(i)), connection::PeerHandle::adopt(records.back())).has_value());
  }
  auto snap = take_status_snapshot(table, *ep, common::Instant::now());
  ASSERT_EQ(snap.rows.size(), kStatusListedConnections);
  EXPECT_EQ(snap.unlisted, 50u);
  // Peer i has port 9000 - i, so the last one, key 149 on port 8851, comes first, and row i
  // belongs to key 149 - i.
  for (std::size_t i = 0; i < snap.rows.size(); ++i) EXPECT_EQ(snap.rows[i].pk, key(uint8_t(kPeers - 1 - i))) << i;
  ASSERT_EQ(snap.samples.size(), kPeers);
  // The samples are in row order too, but run over all 150 connections: from port 8851 up to port
  // 9000, whose connection has no row in the snapshot.
  EXPECT_EQ(snap.samples.front().remote_address, v4(127, 0, 0, 2, uint16_t(9000 - kPeers + 1)));
  EXPECT_EQ(snap.samples.back().remote_address, v4(127, 0, 0, 2, 9000));

  std::string out = capture_stdout([&] { print_status(table, *ep); });
  // Each listed connection prints this line once, so the count is the number of rows in the text.
  EXPECT_EQ(count_of(out, "    Node Peer: "), kStatusListedConnections);
  EXPECT_TRUE(out.ends_with("  50 more connections not listed\n  Total connections: 150\nProxy Ports: 0/10 used (0%)\n")) << out;
  EXPECT_NE(metrics::Registry::global().encode_text().find("orvanta_sp_peers 150\n"), std::string::npos);
  ep->close(0, {});
}

// A key may have two connections over one transport in the report: its claimed one and another
// that holds a tunnel without a claim (or was replaced while it holds one). The peer count counts
// connections, and the key's paths series counts both, so that the series sum to the count.
TEST_F(StatusSnapshotTest, AKeyWithTwoConnectionsOverOneTransportCountsTwice) {
  auto ep = endpoint::ServerEndpoint::bind_on(io.get_executor(), endpoint_settings(false), endpoint_settings(false).listen);
  ASSERT_TRUE(ep.has_value()) << ep.error().debug();
  PeerTable table;
  auto claimed = record(0xaa, IpAddr::v4(127, 0, 0, 1), v4(127, 0, 0, 2, 4000));
  auto unclaimed = record(0xaa, IpAddr::v4(127, 0, 0, 1), v4(127, 0, 0, 2, 4001));
  // The tunnel is what gets an unclaimed connection into the report, so it is added before the
  // table learns of the connection.
  give_tunnel(unclaimed);
  EXPECT_FALSE(table.register_connection(key(0xaa), connection::PeerHandle::adopt(claimed)).has_value());
  table.add_unclaimed(connection::PeerHandle::adopt(unclaimed));
  std::string out = capture_stdout([&] { print_status(table, *ep); });
  EXPECT_EQ(count_of(out, "    Node Peer: " + hex(0xaa)), 2u) << out;
  const std::string text = metrics::Registry::global().encode_text();
  EXPECT_NE(text.find("\norvanta_sp_peers 2\n"), std::string::npos) << text;
  // Both connections share peer, IP version and transport, so they fall into one series, whose
  // value must be 2 and not 1.
  EXPECT_NE(text.find("\norvanta_sp_peer_paths{peer=\"" + hex(0xaa) + "\",ip_version=\"ipv4\",transport=\"tcp\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(sum_of_paths(text), 2) << text;
  ep->close(0, {});
}

// The port range is configured here as well, yet the report must say "Disabled" instead of "0/10
// used".
TEST_F(StatusSnapshotTest, EmptyTableWithTunnellingOff) {
  auto ep = endpoint::ServerEndpoint::bind_on(io.get_executor(), endpoint_settings(true), endpoint_settings(true).listen);
  ASSERT_TRUE(ep.has_value()) << ep.error().debug();
  PeerTable table;
  std::string out = capture_stdout([&] { print_status(table, *ep); });
  EXPECT_EQ(out, "Connections:\n  Total connections: 0\nProxy Ports: Disabled\n");
  // The registry is shared by the whole process, so the refresh has to write 0 over whatever an
  // earlier test left there.
  EXPECT_NE(metrics::Registry::global().encode_text().find("orvanta_sp_peers 0\n"), std::string::npos);
  ep->close(0, {});
}

// Ticks race connections that end, peers that reconnect under the same key and unclaimed
// connections that hold a tunnel (under a key of their own, or beside the key's claimed one):
// every row is taken from a connection the snapshot still holds, never from a table entry freed
// after the walk; and a scrape meanwhile sees the peer count and the paths of one refresh, never a
// refresh half done: the paths series sum to the peer count.
TEST_F(StatusSnapshotTest, SnapshotsRaceConnectionsEndingAndReconnecting) {
  auto ep = endpoint::ServerEndpoint::bind_on(io.get_executor(), endpoint_settings(false), endpoint_settings(false).listen);
  ASSERT_TRUE(ep.has_value()) << ep.error().debug();
  PeerTable table;
  constexpr uint8_t kKeys = 16;
  constexpr int kRounds = 400;
  auto peer = [](uint8_t k, uint16_t port) { return record(k, IpAddr::v4(127, 0, 0, 1), v4(127, 0, 0, 2, port)); };
  // Fills the table before the threads start, so the first snapshots already have connections to
  // walk.
  for (uint8_t k = 0; k < kKeys; ++k) (void)table.register_connection(key(k), connection::PeerHandle::adopt(peer(k, 1000)));

  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  // Thread 0 takes the even keys and thread 1 the odd ones, so no key is changed by both. Adding
  // 0x80 for the unclaimed connections keeps the two sets apart.
  for (int t = 0; t < 2; ++t) {
    churn.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (uint8_t k = uint8_t(t); k < kKeys; k += 2) {
          // A reconnect replaces the slot; the replaced connection's last handle goes here.
          auto next = peer(k, uint16_t(1000 + round));
          (void)table.register_connection(key(k), connection::PeerHandle::adopt(next));
          // Rounds 0, 3, 6 and so on up to 399 end the new connection at once. In the other rounds
          // it stays until the next round replaces it, so both ways of ending are raced.
          if (round % 3 == 0) table.unregister(key(k), next->stable_id(), connection::Transport::H2);
          // An unclaimed connection with a tunnel, listed until its end; every other round under
          // the key of the claimed one.
          const uint8_t uk = round % 2 == 0 ? k : uint8_t(0x80 + k);
          auto unclaimed = peer(uk, uint16_t(2000 + round));
          // The tunnel must be in place before the connection is added, as snapshots may walk the
          // table at any moment.
          give_tunnel(unclaimed);
          table.add_unclaimed(connection::PeerHandle::adopt(unclaimed));
          table.unregister(key(uk), unclaimed->stable_id(), connection::Transport::H2);
        }
      }
    });
  }
  std::thread ticks([&] {
    while (!done.load()) {
      auto snap = take_status_snapshot(table, *ep, common::Instant::now());
      // All connections in this test are HTTP/2 and have the same local IP, so any other value
      // would mean the row was read from a connection that is gone.
      for (const auto& row : snap.rows) EXPECT_EQ(std::get<H2StatusFields>(row.kind).local_ip, IpAddr::v4(127, 0, 0, 1));
      metrics::update_metrics(snap.samples);
    }
  });
  std::thread scrapes([&] {
    while (!done.load()) {
      const std::string text = metrics::Registry::global().encode_text();
      const auto at = text.find("\norvanta_sp_peers ");
      // The gauge may not be in the text yet if no refresh has run, and then there is nothing to
      // compare.
      if (at == std::string::npos) continue;
      const std::size_t peers = std::stoul(text.substr(at + std::strlen("\norvanta_sp_peers ")));
      // Both numbers come from the same scrape, so they have to match exactly. A failed ASSERT
      // returns from the lambda and ends just this thread, and the joins below still complete.
      ASSERT_EQ(sum_of_paths(text), double(peers)) << text;
    }
  });
  // The churn ends first and `done` is set after it, so snapshots and scrapes go on for as long as
  // connections change. All threads are joined before the table and the endpoint they refer to go
  // away.
  for (auto& t : churn) t.join();
  done = true;
  ticks.join();
  scrapes.join();
  auto snap = take_status_snapshot(table, *ep, common::Instant::now());
  // Each round unregisters its unclaimed connection, so at most one claimed connection per key can
  // remain.
  EXPECT_LE(snap.rows.size(), std::size_t(kKeys));
  ep->close(0, {});
}

TEST(StatusOutput, ABlockNeverInterleavesWithLogLines) {
  // The writer stands in for the real output: it writes each line to standard output in two
  // pieces, under the log's lock as the real one does.
  common::log::set_test_writer(common::log::Filter::info(), [](std::string_view line) {
    // Writes to the descriptor directly, past the stdio buffer. The gap between the two writes is
    // where a block would cut into a log line if it did not wait for the lock.
    [[maybe_unused]] auto a = ::write(STDOUT_FILENO, line.data(), line.size());
    [[maybe_unused]] auto b = ::write(STDOUT_FILENO, "\n", 1);
  });
  constexpr int kBlocks = 200;
  std::string out = capture_stdout([&] {
    std::thread logger([] {
      for (int i = 0; i < 2000; ++i) ORV_INFO("orvanta_p2p::server::runtime", "tick", common::log::kv("i", i));
    });
    for (int b = 0; b < kBlocks; ++b) {
      std::string block;
      for (int l = 0; l < 5; ++l) block += fmt::format("block {} line {}\n", b, l);
      // The five lines go out in a single call, which is the unit that must stay together.
      common::log::write_raw(block);
    }
    // The logger has to finish while standard output is still redirected, so that all of its lines
    // land in the captured text.
    logger.join();
  });
  // Removes the test's writer so that it does not outlive this test.
  common::log::set_test_writer(common::log::Filter::info(), nullptr);

  std::vector<std::string> lines;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  int blocks_seen = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Looks for the first line of a block; log lines and the rest of a block are passed over.
    if (!lines[i].starts_with("block ") || !lines[i].ends_with(" line 0")) continue;
    // Fatal on failure, because the loop below reads the four lines after this one by index.
    ASSERT_LE(i + 5, lines.size());
    std::string prefix = lines[i].substr(0, lines[i].size() - 1);
    for (int l = 1; l < 5; ++l) EXPECT_EQ(lines[i + std::size_t(l)], prefix + std::to_string(l));
    ++blocks_seen;
  }
  // Catches blocks the loop could not recognise: if log text were mixed into a block's first line,
  // that block would be skipped and the count would fall short.
  EXPECT_EQ(blocks_seen, kBlocks);
}

}  // namespace

}  // namespace status_test_file
