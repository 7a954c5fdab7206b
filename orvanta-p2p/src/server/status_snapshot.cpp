#include "common/log.hpp"
#include "orvanta-p2p/server/connection/h2/record.hpp"
#include "orvanta-p2p/server/connection/h3/record.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/metrics.hpp"
#include "orvanta-p2p/server/peer_table.hpp"
#include "orvanta-p2p/server/status.hpp"
#include "velk/path.hpp"

namespace orvanta_p2p::server {

namespace {

// The parts of a row every connection has, from its state under its lock.
ConnectionStatusRow shared_status_row(const connection::PeerState& st, common::Instant now) {
  ConnectionStatusRow row;
  row.pk = st.protocol.pk;
  row.client = st.protocol.client_description;
  row.signal_present = st.protocol.signal_claimed;
  row.signal = st.signal_queue.summary(now);
  return row;
}

}  // namespace

ConnectionStatusRow h2_status_row(connection::h2::H2PeerConnection& record, common::Instant now) {
  auto l = record.lock();
  ConnectionStatusRow row = shared_status_row(*l, now);
  if (l->tunnel_state) row.tunnels = tunnel_status_rows(l->tunnel_state->proxy);
  row.kind = H2StatusFields{record.local_ip, record.remote_address};
  return row;
}

namespace {

// A path that gives a row: the connection still has it, with a remote address and a status.
struct ListedPath {
  velk::Path path;
  common::SocketAddr remote;
  PathStatus status;
};
std::optional<ListedPath> listed_path(const velk::QuicConnection& quic, uint32_t path_id) {
  auto path = quic.path(velk::PathId(path_id));
  if (!path) return std::nullopt;
  auto remote = path->remote_address();
  if (!remote) return std::nullopt;
  auto local = path->status();
  if (!local) return std::nullopt;
  return ListedPath{std::move(*path), *remote, *local};
}

}  // namespace

std::optional<PathStatusRow> path_status_row(const velk::QuicConnection& quic, uint32_t path_id,
                                             std::optional<PathStatus> remote_status) {
  auto listed = listed_path(quic, path_id);
  if (!listed) return std::nullopt;
  PathStatusRow row;
  row.path_id = path_id;
  row.remote_address = listed->remote;
  row.local_status = listed->status;
  row.remote_status = remote_status;
  const velk::PathStats s = listed->path.stats();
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
  ConnectionStatusRow row = shared_status_row(st, now);
  if (st.masque_state.tunnels) row.tunnels = tunnel_status_rows(st.masque_state.tunnels->proxy);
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

ConnectionStatusRow status_row(connection::PeerRecord& record, common::Instant now) {
  if (record.transport() == connection::Transport::H3)
    return h3_status_row(static_cast<connection::h3::H3PeerConnection&>(record), now);
  return h2_status_row(static_cast<connection::h2::H2PeerConnection&>(record), now);
}

namespace {

// A connection a tick looks at: a plain reference to its record, taken under the table's lock.
// It keeps the record alive (never the connection open) while the tick reads it after the lock,
// when the table may already have let the connection go or replaced it with a newer one.
struct Listed {
  std::shared_ptr<connection::PeerRecord> record;
  // Kept without a /signal claim: listed only while it holds tunnels.
  bool unclaimed = false;
};

// Where a connection's row sorts and its metrics sample (none without a remote address), taken
// without building the row.
struct StatusBrief {
  StatusOrderKey key;
  std::optional<metrics::PeerMetricsSample> sample;
  connection::PeerRecord* record;  // owned by the tick's Listed
};

StatusBrief status_brief(connection::PeerRecord& record) {
  if (record.transport() == connection::Transport::H2) {
    auto& h2 = static_cast<connection::h2::H2PeerConnection&>(record);
    StatusBrief brief{{h2.local_ip, h2.remote_address, h2.peer_key()}, std::nullopt, &record};
    brief.sample = metric_sample(brief.key, false, 0, 0);
    return brief;
  }
  auto& h3 = static_cast<connection::h3::H3PeerConnection&>(record);
  StatusBrief brief{{std::nullopt, std::nullopt, h3.peer_key()}, std::nullopt, &record};
  auto l = h3.lock();
  // The remote address of the row's first path: the first open path that gives a row.
  for (const auto& [id, remote_status] : l->paths) {
    if (auto listed = listed_path(l->quic, id.value)) {
      brief.key.remote_address = listed->remote;
      break;
    }
  }
  if (brief.key.remote_address) {
    const auto stats = l->quic.stats();
    brief.sample = metric_sample(brief.key, true, stats.udp_rx.datagrams, stats.udp_tx.datagrams);
  }
  return brief;
}

// Whether a connection's row would list a tunnel (admitted or mounted).
bool holds_tunnels(connection::PeerRecord& record) {
  if (record.transport() == connection::Transport::H2) {
    auto l = static_cast<connection::h2::H2PeerConnection&>(record).lock();
    return l->tunnel_state && !l->tunnel_state->proxy.tunnels.empty();
  }
  auto l = static_cast<connection::h3::H3PeerConnection&>(record).lock();
  return l->masque_state.tunnels && !l->masque_state.tunnels->proxy.tunnels.empty();
}

std::shared_ptr<connection::PeerRecord> plain_reference(const PeerHandle& handle) {
  if (auto h3 = handle.h3_record()) return h3;
  return handle.h2_record();
}

}  // namespace

StatusSnapshot take_status_snapshot(const PeerTable& table, const endpoint::ServerEndpoint& endpoint,
                                    common::Instant now) {
  StatusSnapshot snap;
  // Under the table's lock only the references are taken: every record's own lock is taken
  // after it, so that a tick never holds up connections registering or ending meanwhile.
  std::vector<Listed> listed;
  listed.reserve(table.len());
  table.for_each(
      [&](const PubKey&, const PeerEntry& entry) {
        // The HTTP/3 slot first.
        for (const auto* slot : entry.slots) {
          if (slot) listed.push_back({plain_reference(*slot), false});
        }
      },
      [&](const PeerHandle& handle) { listed.push_back({plain_reference(handle), true}); });
  std::vector<StatusBrief> briefs;
  briefs.reserve(listed.size());
  for (const auto& l : listed) {
    // A connection without a /signal claim is listed only with its tunnels: nearly every peer
    // claims /signal right after its handshake, and would otherwise show for that moment as a
    // row with neither.
    if (l.unclaimed && !holds_tunnels(*l.record)) continue;
    briefs.push_back(status_brief(*l.record));
  }
  auto [used, total] = endpoint.proxy_port_usage();
  snap.ports_used = used;
  snap.ports_total = total;
  snap.masque_disabled = endpoint.masque_disabled();
  std::stable_sort(briefs.begin(), briefs.end(), [](const StatusBrief& a, const StatusBrief& b) { return a.key < b.key; });
  snap.samples.reserve(briefs.size());
  for (const auto& b : briefs) {
    if (b.sample) snap.samples.push_back(*b.sample);
  }
  // Only the listed connections give a whole row, sorted again by what it holds.
  const std::size_t rows = std::min(briefs.size(), kStatusListedConnections);
  snap.rows.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) snap.rows.push_back(status_row(*briefs[i].record, now));
  sort_status_rows(snap.rows);
  snap.unlisted = briefs.size() - rows;
  return snap;
}

void print_status(const PeerTable& table, const endpoint::ServerEndpoint& endpoint) {
  StatusSnapshot snap = take_status_snapshot(table, endpoint, common::Instant::now());
  metrics::update_metrics(snap.samples);
  // The limits' counts, with the peers' of the same tick.
  const ServerBudgets budgets = endpoint.lock()->budgets;
  metrics::update_limit_metrics(budgets.reading());
  // One write under the log's lock, so the block never interleaves with log lines.
  common::log::write_raw(render_status_report(snap));
}

}  // namespace orvanta_p2p::server
