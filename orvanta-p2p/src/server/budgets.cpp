#include "orvanta-p2p/server/budgets.hpp"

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
constexpr common::HoldBackWarnings kTlsHandshakeWarnings{
    .target = kBudgetsLogTarget,
    .full = "refusing new TCP connections: too many are in their TLS handshake; HTTP/2 peers get in again "
            "as handshakes end, QUIC and connected peers are not affected; if it lasts, hosts are holding "
            "TCP connections open without TLS",
    .source_share = "refusing new TCP connections from one source: it holds its share of the TLS handshakes "
                    "in progress; a host holding TCP connections open without TLS, or many peers behind one "
                    "address connecting at once (they get in as their handshakes end)",
};

}  // namespace

ServerBudgets ServerBudgets::create(std::size_t max_connections) {
  return ServerBudgets{
      .connections = common::ConnectionLimit::create(max_connections, kConnectionWarnings),
      .tls_handshakes = common::ConnectionLimit::create_strict(kTlsHandshakes, kTlsHandshakeShare, kTlsHandshakeWarnings),
      .quic_receive = std::make_shared<velk_proto::ReceiveBudget>(kQuicReceiveBudget, tls::kQuicGuaranteedReceiveWindow),
      .capsules = std::make_shared<common::SourceBudget>(kCapsuleBudgetCapacity, kCapsuleBudgetShare, kCapsuleBudgetOpenPart),
      .h2_buffers = std::make_shared<common::SourceBudget>(kBufferBudgetCapacity, kBufferBudgetShare, kBufferBudgetOpenPart),
      .signals = std::make_shared<common::SourceBudget>(kSignalBudgetCapacity, kSignalBudgetShare),
  };
}

}  // namespace orvanta_p2p::server
