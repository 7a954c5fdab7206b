#pragma once
// The status report: every status tick takes one snapshot of every registered connection and of
// every connection without a /signal claim that holds tunnels (under the peer table's lock),
// sorts it, refreshes the peer metrics from it and prints a plain-text report on standard output
// in one write. The report lists the first connections in full and counts the rest, so that a
// tick costs the same text at any number of peers; the totals and the metrics take every
// connection it lists or counts.
//
// Two layers: the pure one turns a snapshot into the report's text and the metrics samples;
// the glue takes the snapshot from the live peer table and server endpoint.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "masque-proto/proxy/connection.hpp"
#include "masque-proto/proxy/tunnel.hpp"
#include "orvanta-p2p-proto/pub_key.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"
#include "orvanta-p2p/server/metrics.hpp"
#include "velk-proto/connection/paths.hpp"
#include "velk/connection.hpp"

namespace orvanta_p2p::server {

namespace endpoint {
class ServerEndpoint;
}
class PeerTable;
namespace connection {
class PeerRecord;
namespace h2 {
class H2PeerConnection;
}
namespace h3 {
class H3PeerConnection;
}
}  // namespace connection

using connection::SignalSummary;
using masque_proto::proxy::TunnelState;
using velk_proto::connection::PathStatus;

// The report lists this many connections in full, the first in row order.
inline constexpr std::size_t kStatusListedConnections = 100;

struct UdpCounters {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint64_t ios = 0;  // send or receive calls
  bool operator==(const UdpCounters&) const = default;
};

struct TunnelStatusRow {
  std::optional<common::SocketAddr> endpoint;  // the tunnel's proxy endpoint
  uint64_t tx_datagrams = 0, tx_bytes = 0;
  uint64_t rx_datagrams = 0, rx_bytes = 0;
  TunnelState state = TunnelState::Idle;
  // Of those, shed by the tunnel for want of room (shown only when above 0).
  uint64_t tx_dropped = 0, rx_dropped = 0;
};

// One QUIC path of an HTTP/3 connection.
struct PathStatusRow {
  uint32_t path_id = 0;
  common::SocketAddr remote_address;
  PathStatus local_status = PathStatus::Available;
  std::optional<PathStatus> remote_status;  // what the peer last announced, if anything
  uint64_t rtt_ms = 0;
  uint16_t mtu = 0;
  UdpCounters udp_tx, udp_rx;
  uint64_t cwnd = 0, congestion_events = 0, lost_packets = 0, lost_bytes = 0;
  uint64_t sent_probes = 0, lost_probes = 0, black_holes = 0;
};

struct H2StatusFields {
  std::optional<common::IpAddr> local_ip;
  std::optional<common::SocketAddr> remote_address;
};

struct H3StatusFields {
  std::optional<uint64_t> max_datagram_size;  // absent: the peer takes no datagrams
  UdpCounters udp_tx, udp_rx;
  // HTTP datagrams the connection dropped for want of room in its queues (the tunnels' own drops
  // are theirs); shown only when above 0.
  uint64_t datagrams_tx_dropped = 0, datagrams_rx_dropped = 0;
  std::vector<PathStatusRow> paths;  // ascending path id
};

// Where a row sorts: local IP (absent first, IPv4 before IPv6), then remote address, then the
// key. An absent optional compares less than any value; IpAddr orders IPv4 before IPv6 and then
// by its bytes (big-endian), SocketAddr then by port, flow information and scope id; the key's
// bytes order like its hexadecimal text.
struct StatusOrderKey {
  std::optional<common::IpAddr> local_ip;
  std::optional<common::SocketAddr> remote_address;
  orvanta_p2p_proto::PubKey pk;
  bool operator<(const StatusOrderKey& o) const;
};

// The snapshot of one listed connection: registered, or holding tunnels without a /signal claim.
struct ConnectionStatusRow {
  orvanta_p2p_proto::PubKey pk;
  std::optional<std::string> client;  // the client description, absent when none was sent
  bool signal_present = false;
  SignalSummary signal;
  std::vector<TunnelStatusRow> tunnels;  // ascending request stream id
  std::variant<H3StatusFields, H2StatusFields> kind;

  bool is_h3() const { return kind.index() == 0; }
  // HTTP/3 connections have no single local IP.
  std::optional<common::IpAddr> local_ip() const;
  // For HTTP/3 the remote address of the first path.
  std::optional<common::SocketAddr> remote_address() const;
  StatusOrderKey order_key() const { return {local_ip(), remote_address(), pk}; }
};

// Everything one report prints.
struct StatusSnapshot {
  // In row order. The report lists the first kStatusListedConnections and counts the rest.
  std::vector<ConnectionStatusRow> rows;
  // Connections after the rows, counted only (a live snapshot takes no row of them).
  std::size_t unlisted = 0;
  // The metrics input of every connection, rows and unlisted ones, in row order.
  std::vector<metrics::PeerMetricsSample> samples;
  std::size_t ports_used = 0;
  std::size_t ports_total = 0;
  bool masque_disabled = false;
};

// ---- the pure report -------------------------------------------------------------------------

// An RTT estimate in whole milliseconds, truncated.
uint64_t rtt_whole_ms(common::Duration rtt);
// used * 100 / total, truncated; 0 when the pool has no ports.
uint64_t port_percentage(std::size_t used, std::size_t total);

// Stable: by local IP (absent first, IPv4 before IPv6), then remote address, then peer key.
void sort_status_rows(std::vector<ConnectionStatusRow>& rows);
// The metrics input of one connection that sorts at `key`: none without a remote address; the
// datagrams of an HTTP/3 connection, none of an HTTP/2 one.
std::optional<metrics::PeerMetricsSample> metric_sample(const StatusOrderKey& key, bool h3, uint64_t rx_datagrams,
                                                        uint64_t tx_datagrams);
// One sample per row that has a remote address, in row order.
std::vector<metrics::PeerMetricsSample> metric_samples_from_rows(std::span<const ConnectionStatusRow> rows);

// " (3 queued, oldest 2s, 1 dropped)", or empty when nothing is queued or dropped.
std::string signal_details(const SignalSummary& summary);
// The signalling line and the tunnel lines of one connection.
void print_connection_details(std::string& out, std::span<const TunnelStatusRow> tunnels, bool signal_present,
                              const SignalSummary& summary);
// The whole report, every line ending in a newline: the first kStatusListedConnections rows,
// then how many connections are not listed, the total of all and the proxy ports.
std::string render_status_report(const StatusSnapshot& snapshot);

// Tunnel rows of a connection's MASQUE state, in ascending request stream id.
std::vector<TunnelStatusRow> tunnel_status_rows(const masque_proto::proxy::ProxyConnection& proxy);

// ---- the glue --------------------------------------------------------------------------------

// The row of one HTTP/2 connection, taken under the record's lock.
ConnectionStatusRow h2_status_row(connection::h2::H2PeerConnection& record, common::Instant now);
// The row of one HTTP/3 connection, taken under the record's lock (the QUIC connection's lock is
// taken inside it, for one call at a time).
ConnectionStatusRow h3_status_row(connection::h3::H3PeerConnection& record, common::Instant now);
// The row of one open path of an HTTP/3 connection (the caller holds the record's lock); none
// when the connection no longer has the path, or it has no remote address or status.
// `remote_status`: what the peer last said of the path, if anything.
std::optional<PathStatusRow> path_status_row(const velk::QuicConnection& quic, uint32_t path_id,
                                             std::optional<PathStatus> remote_status);
// The row of one connection, whichever its transport (a plain reference to its record keeps it
// alive while the row is taken).
ConnectionStatusRow status_row(connection::PeerRecord& record, common::Instant now);
// Where every connection sorts and its metrics sample (the registered ones and those that hold
// tunnels without a /signal claim), the proxy port use, the sort, and the rows of the listed
// connections. Only plain references to the records are taken under the peer table's lock; each
// record is read under its own lock afterwards.
StatusSnapshot take_status_snapshot(const PeerTable& table, const endpoint::ServerEndpoint& endpoint,
                                    common::Instant now);
// The status tick: snapshot, metrics refresh, then the report on standard output in one write.
void print_status(const PeerTable& table, const endpoint::ServerEndpoint& endpoint);

}  // namespace orvanta_p2p::server
