#include "orvanta-p2p/server/budgets.hpp"

#include "orvanta-p2p/tls/quic_server_config.hpp"

namespace orvanta_p2p::server {

ServerBudgets ServerBudgets::create(std::size_t max_connections) {
  return ServerBudgets{
      .connections = common::ConnectionLimit::create(max_connections),
      .quic_receive = std::make_shared<velk_proto::ReceiveBudget>(kQuicReceiveBudget, tls::kQuicGuaranteedReceiveWindow),
      .capsules = std::make_shared<common::SourceBudget>(kCapsuleBudgetCapacity, kCapsuleBudgetShare, kCapsuleBudgetOpenPart),
      .h2_buffers = std::make_shared<common::SourceBudget>(kBufferBudgetCapacity, kBufferBudgetShare, kBufferBudgetOpenPart),
      .signals = std::make_shared<common::SourceBudget>(kSignalBudgetCapacity, kSignalBudgetShare),
  };
}

}  // namespace orvanta_p2p::server
