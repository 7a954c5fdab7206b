#pragma once
// What the server holds on behalf of peers beyond what each connection always has is bounded by a
// few budgets and one limit, each a record of the server: built once at its bind (kept across
// reloads) and handed to the layers that count in them, so that two servers in one process share
// none. Records that may outlive the server (a connection still draining, the QUIC configuration
// a reload replaced) keep what they count in alive through their own pointers. The sizes stand
// here, each with its reason; the libraries keep only the sizes their wire behaviour needs (what a
// connection is always granted, what a queue holds outside the budget).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/connection_limit.hpp"
#include "common/handshake_places.hpp"
#include "common/source_budget.hpp"
#include "masque-proto/capsule.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/receive_budget.hpp"

namespace orvanta_p2p::server {

namespace metrics {
struct LimitsReading;
}

// Stream data QUIC connections may have the server hold unread beyond the window each always
// keeps (tls::kQuicGuaranteedReceiveWindow): a connection whose peer keeps using up its window
// grows it with credit from here, so N connections hold at most this plus N guaranteed windows.
inline constexpr uint64_t kQuicReceiveBudget = 16 * 1024 * 1024;

// What streams hold of capsules begun and not received whole, beyond the small ones every stream
// may gather (masque_proto::kCapsuleBytesGuaranteed). One source may hold three of the largest
// capsules at once; all together 64 shares, so that 64 sources must hold theirs whole before a
// capsule of another waits; and half is open, so that many peers behind one address sending
// large Offers at once are not held to a few at a time while the budget has room, while one host
// with all it may hold still leaves 32 other sources their whole shares.
inline constexpr std::size_t kCapsuleBudgetShare = 256 * 1024;
inline constexpr std::size_t kCapsuleBudgetCapacity = 16 * 1024 * 1024;
inline constexpr std::size_t kCapsuleBudgetOpenPart = kCapsuleBudgetCapacity / 2;
static_assert(kCapsuleBudgetShare >= 3 * masque_proto::MAX_CAPSULE_LEN);

// What HTTP/2 connections hold beyond their guaranteed windows and send buffers (h2/settings.hpp):
// a source holds at most 4 MiB once the open part, half, is held, so that below it many peers
// behind one address grow their windows as far as they would alone, and one host never holds more
// than half.
inline constexpr std::size_t kBufferBudgetCapacity = 64 << 20;
inline constexpr std::size_t kBufferBudgetShare = 4 << 20;
inline constexpr std::size_t kBufferBudgetOpenPart = kBufferBudgetCapacity / 2;

// What the signal queues hold beyond each queue's own allowance (kSignalBytesGuaranteed), counted
// against the sender: two queues full of the largest capsules for one address, 32 shares in all,
// and no open part: a host that floods pays from its own share at once, whatever the others hold.
inline constexpr std::size_t kSignalBudgetShare = 2 * 1024 * 1024;
inline constexpr std::size_t kSignalBudgetCapacity = 64 * 1024 * 1024;

// QUIC handshakes in progress (attempts taken on and connections not yet established), each about
// 30 KB: the bound on what clients that proved their address hold by starting handshakes. Each
// goes within the handshake deadline (velk_proto::ServerConfig handshake_timeout, 10 s). While
// places are free any attempt gets one (one address at most velk_proto::ServerConfig
// max_handshakes_per_source, beyond which its attempts get a Retry or wait); once all are taken
// an attempt not yet proven gets a Retry, and a proven one takes the place of the handshake whose
// peer has been silent longest (common/handshake_places.hpp). The evicted handshake's connection
// ends at once.
inline constexpr std::size_t kQuicHandshakes = 1024;

// TCP connections between their accept and the end of their TLS handshake: they hold their
// places here, not among the connections, so that TCP connections that never prove a key keep no
// authenticated peer out. As many as QUIC handshakes may be in progress; each goes within the TLS
// deadline (connection/h2/setup.hpp). While places are free anyone gets one, however many its
// address holds: many peers behind one address starting together all get in. Once all are taken,
// a newcomer takes the place of the one whose peer has been silent longest, a connection that
// sent nothing counting a second more (common/handshake_places.hpp): whoever fills them with
// connections it does not drive pays with those, and a handshake whose peer keeps answering goes
// last.
inline constexpr std::size_t kTlsHandshakes = kQuicHandshakes;

// What the limits and budgets write when they hold something back, and the metrics that count it.
inline constexpr std::string_view kBudgetsLogTarget = "orvanta_p2p::server::budgets";

// The server's budgets and its connection limit.
struct ServerBudgets {
  // The connections over both transports (`max_connections`), each counted from the moment its
  // peer has proven its key (the end of its TLS handshake) to its end: the set-up of each
  // transport takes the place. QUIC attempts from a source the limit would not admit are refused
  // at their first Initial, TCP connections at their accept.
  std::shared_ptr<common::ConnectionLimit> connections;
  // TCP connections in their TLS handshake (kTlsHandshakes), from the accept.
  std::shared_ptr<common::HandshakePlaces> tls_handshakes;
  // Through the QUIC server configuration, to the handshakes: their places (kQuicHandshakes).
  std::shared_ptr<common::HandshakePlaces> quic_handshakes;
  // Through the QUIC transport configuration, to every QUIC connection.
  std::shared_ptr<velk_proto::ReceiveBudget> quic_receive;
  // Through the QUIC server configuration, to the handshake attempts: what they keep of their
  // clients' datagrams before their connections start (velk_proto::kIncomingBuffersTotal, with
  // its shares: velk_proto::incoming_buffer_budget).
  std::shared_ptr<common::SourceBudget> quic_attempts;
  // Through the connections' records, to their /signal streams and tunnels.
  std::shared_ptr<common::SourceBudget> capsules;
  // To each HTTP/2 connection as it starts.
  std::shared_ptr<common::SourceBudget> h2_buffers;
  // Through the connections' records, to their signal queues.
  std::shared_ptr<common::SourceBudget> signals;

  // The budgets at the sizes above, with `max_connections` places.
  static ServerBudgets create(std::size_t max_connections);

  // What each holds and held back now, for the metrics: counters read without their locks, and
  // each budget's lock once for what it holds.
  metrics::LimitsReading reading() const;
};

}  // namespace orvanta_p2p::server
