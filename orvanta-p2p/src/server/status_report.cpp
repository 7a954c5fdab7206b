/*
 * Turns a status snapshot into the text report and holds the helpers that order, sample and fill
 * its rows. render_status_report calls print_row for each listed row, which adds the details
 * common to both transports through print_connection_details and, for H3 only, the QUIC part with
 * its paths. The printers append to one shared string, so their call order is the layout. Rows
 * appear in the order given, so they must be sorted before rendering.
 */
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "orvanta-p2p/server/status.hpp"

namespace orvanta_p2p::server {

namespace {

// What an absent address or size prints as.
constexpr std::string_view kAbsent = "\u2014";

template <typename T>
std::string or_absent(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string(kAbsent);
}

// Datagrams a tunnel shed, after its TX or RX counts; nothing while there are none.
std::string dropped_details(uint64_t dropped) { return dropped > 0 ? fmt::format(" ({} dropped)", dropped) : std::string(); }

// Any value other than Available prints as Backup.
std::string_view status_name(PathStatus s) { return s == PathStatus::Available ? "Available" : "Backup"; }

void print_path(std::string& out, const PathStatusRow& p) {
  // The iterator holds a pointer to the string, so writes through o and direct appends to out can
  // be mixed and land in order.
  auto o = std::back_inserter(out);
  fmt::format_to(o, "        Path {}: {} local_status={}", p.path_id, p.remote_address, status_name(p.local_status));
  if (p.remote_status) fmt::format_to(o, " remote_status={}", status_name(*p.remote_status));
  // The line ends here rather than in the format above because remote_status is left out when it
  // is not known.
  out += '\n';
  fmt::format_to(o, "          RTT: {} ms\n", p.rtt_ms);
  fmt::format_to(o, "          MTU: {}\n", p.mtu);
  fmt::format_to(o, "          {}: datagrams={} bytes={} ios={}\n", "UDP TX", p.udp_tx.datagrams, p.udp_tx.bytes,
                 p.udp_tx.ios);
  fmt::format_to(o, "          {}: datagrams={} bytes={} ios={}\n", "UDP RX", p.udp_rx.datagrams, p.udp_rx.bytes,
                 p.udp_rx.ios);
  fmt::format_to(o, "          Congestion: cwnd={} congestion_events={} lost_packets={} lost_bytes={}\n", p.cwnd,
                 p.congestion_events, p.lost_packets, p.lost_bytes);
  fmt::format_to(o, "          PLPMTUD: sent_probes={} lost_probes={} black_holes={}\n", p.sent_probes, p.lost_probes,
                 p.black_holes);
}

void print_quic(std::string& out, const H3StatusFields& h3) {
  auto o = std::back_inserter(out);
  out += "    QUIC:\n";
  fmt::format_to(o, "      Max datagram size: {}\n", or_absent(h3.max_datagram_size));
  fmt::format_to(o, "      UDP TX: datagrams={} bytes={} ios={}\n", h3.udp_tx.datagrams, h3.udp_tx.bytes, h3.udp_tx.ios);
  fmt::format_to(o, "      UDP RX: datagrams={} bytes={} ios={}\n", h3.udp_rx.datagrams, h3.udp_rx.bytes, h3.udp_rx.ios);
  // One nonzero counter is enough to print both, so TX=0 RX=5 can appear.
  if (h3.datagrams_tx_dropped > 0 || h3.datagrams_rx_dropped > 0)
    fmt::format_to(o, "      Datagrams dropped: TX={} RX={}\n", h3.datagrams_tx_dropped, h3.datagrams_rx_dropped);
  if (h3.paths.empty()) {
    out += "      Paths: None\n";
    return;
  }
  out += "      Paths:\n";
  for (const auto& p : h3.paths) print_path(out, p);
}

void print_row(std::string& out, const ConnectionStatusRow& row) {
  auto o = std::back_inserter(out);
  fmt::format_to(o, "  {}: {} -> {}:\n", row.is_h3() ? "H3" : "H2", or_absent(row.local_ip()),
                 or_absent(row.remote_address()));
  fmt::format_to(o, "    Node Peer: {}\n", row.pk);
  fmt::format_to(o, "    Client: {}\n", row.client ? std::string_view(*row.client) : std::string_view("unknown"));
  print_connection_details(out, row.tunnels, row.signal_present, row.signal);
  // get_if gives null for an H2 row, which therefore ends after its tunnels.
  if (const auto* h3 = std::get_if<H3StatusFields>(&row.kind)) print_quic(out, *h3);
}

}  // namespace

std::optional<common::IpAddr> ConnectionStatusRow::local_ip() const {
  if (const auto* h2 = std::get_if<H2StatusFields>(&kind)) return h2->local_ip;
  return std::nullopt;
}

std::optional<common::SocketAddr> ConnectionStatusRow::remote_address() const {
  if (const auto* h2 = std::get_if<H2StatusFields>(&kind)) return h2->remote_address;
  // std::get throws if kind holds another type, so a further transport would need its own branch
  // above.
  const auto& h3 = std::get<H3StatusFields>(kind);
  // The first path in list order stands for the whole connection. Without paths there is no
  // address, and so no metrics sample either.
  if (h3.paths.empty()) return std::nullopt;
  return h3.paths.front().remote_address;
}

// Rounds toward zero: 1999 microseconds give 1 and 900 give 0. A negative duration would become a
// huge unsigned number, hence the check.
uint64_t rtt_whole_ms(common::Duration rtt) {
  if (rtt.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count());
}

// Rounds down: 2 of 3 gives 66 and 199 of 200 gives 99, so 100 appears only once used reaches
// total. An empty pool gives 0 instead of a division by zero.
uint64_t port_percentage(std::size_t used, std::size_t total) {
  if (total == 0) return 0;
  // Pools hold at most 65535 ports, but the product must not wrap for any input.
  return uint64_t((unsigned __int128)used * 100 / total);
}

// Compares local IP, then remote address, then key. An empty optional sorts before a present
// value, so keys without a local IP, as H3 connections have, come first.
bool StatusOrderKey::operator<(const StatusOrderKey& o) const {
  if (auto c = local_ip <=> o.local_ip; c != 0) return c < 0;
  if (auto c = remote_address <=> o.remote_address; c != 0) return c < 0;
  return pk < o.pk;
}

void sort_status_rows(std::vector<ConnectionStatusRow>& rows) {
  // A stable sort, so rows with equal keys keep the order they came in.
  std::stable_sort(rows.begin(), rows.end(), [](const ConnectionStatusRow& a, const ConnectionStatusRow& b) {
    return a.order_key() < b.order_key();
  });
}

std::optional<metrics::PeerMetricsSample> metric_sample(const StatusOrderKey& key, bool h3, uint64_t rx_datagrams,
                                                        uint64_t tx_datagrams) {
  if (!key.remote_address) return std::nullopt;
  // Without H3 the datagram arguments are ignored and zeros are stored.
  if (!h3) return metrics::PeerMetricsSample{*key.remote_address, key.pk, 0, 0, metrics::Transport::Tcp};
  return metrics::PeerMetricsSample{*key.remote_address, key.pk, rx_datagrams, tx_datagrams, metrics::Transport::Udp};
}

std::vector<metrics::PeerMetricsSample> metric_samples_from_rows(std::span<const ConnectionStatusRow> rows) {
  std::vector<metrics::PeerMetricsSample> samples;
  samples.reserve(rows.size());
  for (const auto& row : rows) {
    const auto* h3 = std::get_if<H3StatusFields>(&row.kind);
    auto sample = h3 ? metric_sample(row.order_key(), true, h3->udp_rx.datagrams, h3->udp_tx.datagrams)
                     : metric_sample(row.order_key(), false, 0, 0);
    // Rows without a remote address are skipped, so the result can be shorter than rows and must
    // not be matched to it by index.
    if (sample) samples.push_back(*sample);
  }
  return samples;
}

// Text placed after the signal state, empty when nothing is queued or dropped. With 3 queued, an
// oldest age of 12.9 s and 2 dropped it reads " (3 queued, oldest 12s, 2 dropped)".
std::string signal_details(const SignalSummary& s) {
  if (s.queued == 0 && s.dropped == 0) return {};
  std::vector<std::string> parts;
  if (s.queued > 0) parts.push_back(fmt::format("{} queued", s.queued));
  if (s.queued > 0 && s.oldest_age) {
    // A negative age, possible if the clock value passed in is older than the entry, prints as 0s.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::max(*s.oldest_age, common::Duration::zero()));
    parts.push_back(fmt::format("oldest {}s", secs.count()));
  }
  if (s.dropped > 0) parts.push_back(fmt::format("{} dropped", s.dropped));
  return fmt::format(" ({})", fmt::join(parts, ", "));
}

void print_connection_details(std::string& out, std::span<const TunnelStatusRow> tunnels, bool signal_present,
                              const SignalSummary& summary) {
  auto o = std::back_inserter(out);
  // The details do not depend on signal_present, so "None (2 queued)" is a possible line.
  fmt::format_to(o, "    Signal Stream: {}{}\n", signal_present ? "Present" : "None", signal_details(summary));
  if (tunnels.empty()) {
    out += "    MASQUE Tunnels: None\n";
    return;
  }
  out += "    MASQUE Tunnels:\n";
  for (const auto& t : tunnels) {
    fmt::format_to(o, "      endpoint={} status={}\n", or_absent(t.endpoint),
                   masque_proto::proxy::tunnel_state_name(t.state));
    fmt::format_to(o, "        {}: datagrams={} bytes={}{}\n", "TX", t.tx_datagrams, t.tx_bytes, dropped_details(t.tx_dropped));
    fmt::format_to(o, "        {}: datagrams={} bytes={}{}\n", "RX", t.rx_datagrams, t.rx_bytes, dropped_details(t.rx_dropped));
  }
}

std::string render_status_report(const StatusSnapshot& snapshot) {
  const std::size_t listed = std::min(snapshot.rows.size(), kStatusListedConnections);
  // unlisted counts connections that have no row in the snapshot. With 5 rows, all listed, and
  // unlisted at 1, the report says "1 more connection not listed" and gives a total of 6.
  const std::size_t total = snapshot.rows.size() + snapshot.unlisted;
  std::string out;
  // Only an estimate to save reallocations; longer text still grows the string.
  out.reserve(64 + listed * 512);
  out += "Connections:\n";
  for (std::size_t i = 0; i < listed; ++i) print_row(out, snapshot.rows[i]);
  auto o = std::back_inserter(out);
  if (total > listed)
    fmt::format_to(o, "  {} more {} not listed\n", total - listed, total - listed == 1 ? "connection" : "connections");
  fmt::format_to(o, "  Total connections: {}\n", total);
  if (snapshot.masque_disabled) {
    out += "Proxy Ports: Disabled\n";
  } else {
    fmt::format_to(o, "Proxy Ports: {}/{} used ({}%)\n", snapshot.ports_used, snapshot.ports_total,
                   port_percentage(snapshot.ports_used, snapshot.ports_total));
  }
  return out;
}

// Sorts by stream id so that the report does not depend on the iteration order of proxy.tunnels:
// ids 8, 0, 4 come out as 0, 4, 8. The id serves only for sorting and is not kept in the row.
std::vector<TunnelStatusRow> tunnel_status_rows(const masque_proto::proxy::ProxyConnection& proxy) {
  std::vector<std::pair<uint64_t, TunnelStatusRow>> by_stream;
  by_stream.reserve(proxy.tunnels.size());
  for (const auto& [stream_id, t] : proxy.tunnels)
    by_stream.emplace_back(stream_id, TunnelStatusRow{t.own_endpoint, t.tx_datagrams, t.tx_bytes, t.rx_datagrams,
                                                      t.rx_bytes, t.state, t.tx_dropped, t.rx_dropped});
  std::sort(by_stream.begin(), by_stream.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TunnelStatusRow> rows;
  rows.reserve(by_stream.size());
  for (auto& [id, row] : by_stream) rows.push_back(std::move(row));
  return rows;
}

}  // namespace orvanta_p2p::server
