#include "common/log.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/metrics.hpp"
#include "orvanta-p2p/server/peer_table.hpp"
#include "orvanta-p2p/server/status.hpp"
#include "velk/path.hpp"

namespace orvanta_p2p::server {

ConnectionStatusRow h2_status_row(connection::h2::H2PeerConnection& record, common::Instant now) {
  ConnectionStatusRow row;
  row.pk = record.peer_key;
  row.client = record.client_description();
  row.signal_present = record.signal_present();
  row.signal = record.signal_summary(now);
  {
    auto l = record.lock();
    if (l->tunnel_state) row.tunnels = tunnel_status_rows(l->tunnel_state->proxy);
  }
  row.kind = H2StatusFields{record.local_ip, record.remote_address};
  return row;
}

std::optional<PathStatusRow> path_status_row(const velk::QuicConnection& quic, uint32_t path_id,
                                             std::optional<PathStatus> remote_status) {
  auto path = quic.path(velk::PathId(path_id));
  if (!path) return std::nullopt;
  auto remote = path->remote_address();
  if (!remote) return std::nullopt;
  auto local = path->status();
  if (!local) return std::nullopt;
  PathStatusRow row;
  row.path_id = path_id;
  row.remote_address = *remote;
  row.local_status = *local;
  row.remote_status = remote_status;
  const velk::PathStats s = path->stats();
  row.rtt_ms = rtt_whole_ms(s.rtt);
  row.mtu = s.current_mtu;
  row.udp_tx = UdpCounters{s.udp_tx.datagrams, s.udp_tx.bytes, s.udp_tx.ios};
  row.udp_rx = UdpCounters{s.udp_rx.datagrams, s.udp_rx.bytes, s.udp_rx.ios};
  row.cwnd = s.cwnd;
  row.congestion_events = s.congestion_events;
  row.lost_packets = s.lost_packets;
  row.lost_bytes = s.lost_bytes;
  row.sent_probes = s.sent_plpmtud_probes;
  row.lost_probes = s.lost_plpmtud_probes;
  row.black_holes = s.black_holes_detected;
  return row;
}

ConnectionStatusRow h3_status_row(connection::h3::H3PeerConnection& record, common::Instant now) {
  auto l = record.lock();
  auto& st = *l;
  ConnectionStatusRow row;
  row.pk = record.peer_key();
  row.client = st.protocol.client_description;
  row.signal_present = st.protocol.signal_claimed;
  row.signal = SignalSummary{st.signal_queue.len(), st.signal_queue.dropped(), st.signal_queue.front_age(now)};
  if (st.masque.tunnels) row.tunnels = tunnel_status_rows(st.masque.tunnels->proxy);
  H3StatusFields h3;
  const auto stats = st.quic.stats();
  h3.udp_tx = UdpCounters{stats.udp_tx.datagrams, stats.udp_tx.bytes, stats.udp_tx.ios};
  h3.udp_rx = UdpCounters{stats.udp_rx.datagrams, stats.udp_rx.bytes, stats.udp_rx.ios};
  h3.datagrams_tx_dropped = stats.datagrams_tx_dropped;
  h3.datagrams_rx_dropped = stats.datagrams_rx_dropped;
  if (auto max = st.quic.max_datagram_size()) h3.max_datagram_size = uint64_t(*max);
  for (const auto& [id, remote_status] : st.paths) {
    if (auto p = path_status_row(st.quic, id.value, remote_status)) h3.paths.push_back(std::move(*p));
  }
  row.kind = std::move(h3);
  return row;
}

std::vector<ConnectionStatusRow> status_rows(const PeerEntry& entry, common::Instant now) {
  std::vector<ConnectionStatusRow> rows;
  for (const auto& slot : entry.slots) {
    if (!slot) continue;
    // A counted handle of our own for the snapshot; the table's handle keeps the count above
    // one, so giving it back never closes the connection.
    PeerConnection handle = slot->clone_handle();
    if (handle.kind() == PeerConnection::Kind::H3) {
      rows.push_back(h3_status_row(*handle.h3(), now));
    } else {
      rows.push_back(h2_status_row(*handle.h2(), now));
    }
  }
  return rows;
}

StatusSnapshot take_status_snapshot(const PeerTable& table, const endpoint::ServerEndpoint& endpoint,
                                    common::Instant now) {
  StatusSnapshot snap;
  table.for_each([&](const PubKey&, const PeerEntry& entry) {
    auto rows = status_rows(entry, now);
    for (auto& r : rows) snap.rows.push_back(std::move(r));
  });
  // The table offers no way to run a step after the walk under its lock, so the port use is
  // read right after it (endpoint, then pool: no lock order is broken).
  auto [used, total] = endpoint.proxy_port_usage();
  snap.ports_used = used;
  snap.ports_total = total;
  snap.masque_disabled = endpoint.masque_disabled();
  sort_status_rows(snap.rows);
  return snap;
}

void print_status(const PeerTable& table, const endpoint::ServerEndpoint& endpoint) {
  StatusSnapshot snap = take_status_snapshot(table, endpoint, common::Instant::now());
  auto samples = metric_samples_from_rows(snap.rows);
  metrics::update_metrics(samples);
  // One write under the log's lock, so the block never interleaves with log lines.
  common::log::write_raw(render_status_report(snap));
}

}  // namespace orvanta_p2p::server
