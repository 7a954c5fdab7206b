/*
 * Sets up the server's limits and budgets and turns their counters into one reading for metrics.
 * create() takes the connection limit from its caller and the other capacities from constants, and
 * hands a limit the warning texts it logs when it holds something back. reading() later asks the
 * same objects what they hold, their capacity and, where that is counted, how often they refused.
 * Both work on the members of ServerBudgets, so a budget added in create() stays out of the
 * metrics until reading() lists it too.
 */
#include "orvanta-p2p/server/budgets.hpp"

#include "orvanta-p2p/server/metrics.hpp"
#include "orvanta-p2p/tls/quic_server_config.hpp"

namespace orvanta_p2p::server {

namespace {

// What each says when it holds something back: which limit, its setting where it has one, and
// what an operator can make of it. Values come as fields (the source, what it holds, the share,
// what all hold, the capacity).
constexpr common::HoldBackWarnings kConnectionWarnings{
    .target = kBudgetsLogTarget,
    .full = "refusing new connections: the connection limit is reached; raise ORVANTA_SP_MAX_CONNECTIONS "
            "if the host has memory for more peers",
    .source_share = "refusing new connections from one source: it holds its share of the connection limit, "
                    "which binds once half of it is in use; raise ORVANTA_SP_MAX_CONNECTIONS if many peers "
                    "share that address",
};
constexpr common::PlaceWarnings kTlsHandshakeWarnings{
    .target = kBudgetsLogTarget,
    .name = "TLS handshakes",
    // A new TCP connection always takes a place: none is refused.
    .full = {},
    .evicted = "closing a TLS handshake to give its place to a new TCP connection: every place is taken; the "
               "one closed had been silent longest, one that sent nothing counting a second more (reason); if it "
               "lasts, hosts are opening TCP connections faster than they finish TLS handshakes on them",
};
// Both texts are set, unlike for TLS: a QUIC newcomer can be refused, or it can take the place of
// a handshake already under way.
constexpr common::PlaceWarnings kQuicHandshakeWarnings{
    .target = kBudgetsLogTarget,
    .name = "QUIC handshakes",
    .full = "refusing a new QUIC connection: every place for a QUIC handshake is taken and it has not proven "
            "its address; HTTP/2 and connected peers are not affected; if it lasts, many hosts are holding QUIC "
            "handshakes open",
    .evicted = "closing a QUIC handshake to give its place to a new QUIC connection: every place is taken; the "
               "one closed had stopped, or its peer had been silent longest (reason); if it lasts, hosts are "
               "starting QUIC handshakes they do not finish",
};
// "No setting" tells the operator that no environment variable changes this limit: its capacity is
// a constant passed in create().
constexpr common::HoldBackWarnings kCapsuleWarnings{
    .target = kBudgetsLogTarget,
    .full = "holding back a stream: the budget for unfinished capsules is full; the stream reads on as "
            "capsules complete (no setting)",
    .source_share = "holding back a stream: its source holds its share of the budget for unfinished capsules; "
                    "the stream reads on as that source's capsules complete (no setting)",
};
// The share is counted against the source that sends the capsules, not against the peer that fails
// to read them.
constexpr common::HoldBackWarnings kSignalWarnings{
    .target = kBudgetsLogTarget,
    .full = "dropping a signalling capsule: the budget for signalling queued to peers that do not read is "
            "full (no setting)",
    .source_share = "dropping a signalling capsule: its sender's source holds its share of the signalling "
                    "queued to peers that do not read; its capsules to peers that read still go through "
                    "(no setting)",
};

}  // namespace

// max_connections is used as given; ServerOptions::from_env() has already refused 0 for values
// read from the environment. The signalling budget passes 0 as its open part, where the capsule
// and buffer budgets pass a constant of their own.
ServerBudgets ServerBudgets::create(std::size_t max_connections) {
  // Designated initialisers must follow the order in which the struct declares its members, so a
  // new budget goes at the same position here as in the header.
  return ServerBudgets{
      .connections = common::ConnectionLimit::create(max_connections, kConnectionWarnings),
      .tls_handshakes = common::HandshakePlaces::create(kTlsHandshakes, kTlsHandshakeWarnings),
      .quic_handshakes = common::HandshakePlaces::create(kQuicHandshakes, kQuicHandshakeWarnings),
      .quic_receive = std::make_shared<velk_proto::ReceiveBudget>(kQuicReceiveBudget, tls::kQuicGuaranteedReceiveWindow),
      .quic_attempts = velk_proto::incoming_buffer_budget(velk_proto::kIncomingBuffersTotal),
      .capsules = std::make_shared<common::SourceBudget>(kCapsuleBudgetCapacity, kCapsuleBudgetShare,
                                                         kCapsuleBudgetOpenPart, kCapsuleWarnings),
      .h2_buffers = std::make_shared<common::SourceBudget>(kBufferBudgetCapacity, kBufferBudgetShare, kBufferBudgetOpenPart),
      .signals = std::make_shared<common::SourceBudget>(kSignalBudgetCapacity, kSignalBudgetShare, 0, kSignalWarnings),
  };
}

namespace {

// The two counts are filled in by position, Full before SourceShare. Swapping them would still
// compile and would report each under the other's name.
metrics::HeldBackReading held_back_of(const common::SourceBudget& b) {
  return {b.held_back(common::HoldBack::Full), b.held_back(common::HoldBack::SourceShare)};
}

// The inner pair keeps the same order as in held_back_of(): refusals at the full limit first, then
// those at a source's share.
metrics::LimitReading limit_reading(const common::ConnectionLimit& l) {
  return {l.max(), l.in_use(), {l.refused(common::HoldBack::Full), l.refused(common::HoldBack::SourceShare)}};
}

metrics::HandshakesReading handshakes_reading(const common::HandshakePlaces& p) {
  // The last field starts out empty and is filled by the loop below, one count for each kind of
  // eviction.
  metrics::HandshakesReading r{p.max(), p.in_use(), p.refused(), {}};
  // The index is cast straight to the enum, so the values of Eviction must run from 0 to
  // kEvictionKinds - 1 without gaps, and evicted[i] is the count for the kind with value i.
  for (std::size_t i = 0; i < common::kEvictionKinds; ++i) r.evicted[i] = p.evicted(common::Eviction(i));
  return r;
}

}  // namespace

// A member that is null is skipped: a limit leaves its default reading in place, a budget has no
// entry in the list. The counters are fetched by separate calls, so together they need not
// describe a single instant.
metrics::LimitsReading ServerBudgets::reading() const {
  metrics::LimitsReading r;
  if (connections) r.connections = limit_reading(*connections);
  if (tls_handshakes) r.tls_handshakes = handshakes_reading(*tls_handshakes);
  if (quic_handshakes) r.quic_handshakes = handshakes_reading(*quic_handshakes);
  // The nullopt says that no held-back count is reported for this budget, which differs from a
  // count of zero.
  if (quic_receive) r.budgets.push_back({"quic_receive", quic_receive->held(), quic_receive->capacity(), std::nullopt});
  if (quic_attempts) {
    r.budgets.push_back({"quic_attempts", quic_attempts->held(), quic_attempts->capacity(), held_back_of(*quic_attempts)});
  }
  if (capsules) {
    r.budgets.push_back({"capsules", capsules->held(), capsules->capacity(), held_back_of(*capsules)});
    // Unlike the held-back counts in the entry above, this figure comes from waiting() and goes in
    // a field of its own, outside the list of budgets.
    r.streams_held_back = capsules->waiting();
  }
  // Windows simply grow no further past it: it holds nothing back.
  if (h2_buffers) r.budgets.push_back({"h2_buffers", h2_buffers->held(), h2_buffers->capacity(), std::nullopt});
  if (signals) r.budgets.push_back({"signals", signals->held(), signals->capacity(), held_back_of(*signals)});
  return r;
}

}  // namespace orvanta_p2p::server
