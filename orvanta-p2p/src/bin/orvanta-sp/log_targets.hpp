#pragma once
// Every target this program logs under, so that a filter word naming none of them can be told
// apart from a level and reported at start. A test reads the sources and checks that the list
// holds every target they log under, and nothing else.
#include <string_view>

namespace orvanta_sp {

inline constexpr std::string_view kLogTargets[] = {
    "common::handshake_places",
    "common::log",
    "masque::proxy::delivery",
    "masque::proxy::io",
    "masque::proxy::tunnel::h2",
    "masque::proxy::tunnel::h3",
    "masque_proto::proxy::compression",
    "masque_proto::proxy::connection",
    "masque_proto::proxy::pool",
    "masque_proto::proxy::tunnel",
    "masque_proto::proxy::tunnel::payload",
    "orvanta_p2p::proto::server::connection",
    "orvanta_p2p::server::budgets",
    "orvanta_p2p::server::config",
    "orvanta_p2p::server::connection",
    "orvanta_p2p::server::connection::h2",
    "orvanta_p2p::server::connection::h3",
    "orvanta_p2p::server::endpoint",
    "orvanta_p2p::server::incoming",
    "orvanta_p2p::server::prometheus",
    "orvanta_p2p::server::runtime",
    "orvanta_p2p::tls",
    "orvanta_p2p_proto",
    "orvanta_sp",
    "velk::connection",
    "velk::endpoint",
    "velk_proto::bloom_token_log",
    "velk_proto::connection",
    "velk_proto::connection::cid_state",
    "velk_proto::connection::datagrams",
    "velk_proto::connection::mtud",
    "velk_proto::connection::pacing",
    "velk_proto::connection::packet_builder",
    "velk_proto::connection::packet_crypto",
    "velk_proto::connection::paths",
    "velk_proto::connection::spaces",
    "velk_proto::connection::state",
    "velk_proto::connection::streams",
    "velk_proto::connection::streams::recv",
    "velk_proto::connection::streams::state",
    "velk_proto::connection::transmit_buf",
    "velk_proto::endpoint",
    "velk_proto::transport_parameters",
    "velk_proto::zq_nat_traversal",
    "velk_udp",
    "velk_udp::imp",
    "velk_udp::linux::gso",
};

}  // namespace orvanta_sp
