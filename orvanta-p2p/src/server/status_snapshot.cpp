#include "common/log.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/metrics.hpp"
#include "orvanta-p2p/server/peer_table.hpp"
#include "orvanta-p2p/server/status.hpp"

namespace orvanta_p2p::server {

ConnectionStatusRow h2_status_row(connection::h2::H2PeerConnection& record, common::Instant now) {
  ConnectionStatusRow row;
  row.pk = record.peer_key;
  row.client = record.client_description();
  row.signal_present = record.signal_present();
  row.signal = record.signal_summary(now);
  row.tunnels = tunnel_status_rows(record.lock()->proxy);
  row.kind = H2StatusFields{record.local_ip, record.remote_address};
  return row;
}

std::vector<ConnectionStatusRow> status_rows(const PeerEntry& entry, common::Instant now) {
  std::vector<ConnectionStatusRow> rows;
  for (const auto& slot : entry.slots) {
    if (!slot) continue;
    if (slot->kind() == PeerConnection::Kind::H2) {
      // A counted handle of our own for the snapshot; the table's handle keeps the count above
      // one, so giving it back never closes the connection.
      PeerConnection handle = slot->h2()->clone_handle();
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
