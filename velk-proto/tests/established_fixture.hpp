/*
 * Builds a server Connection from a client's first Initial packet, then sets its keys, packet
 * spaces, state and timers directly through ConnectionInternals, so no real handshake is
 * exchanged. After that a test works on the Data space alone: it records sent packets, hands in
 * received frames or fires a timer, then reads the queued endpoint events. The test supplies the
 * instants, so time moves only as it says.
 */
#pragma once
// An established server connection built as the endpoint and a finished handshake leave it, with
// helpers to record sent packets and fire timers. Shared by the recovery, timer and frame tests.
#include <gtest/gtest.h>

#include "connection_test_util.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace conn_test {

using namespace std::chrono_literals;

struct Established : ServerParts {
  Keys ik = client_initial_keys(init);
  LevelKeys hs, data;

  Established() {
    tc->initial_rtt = 100ms;
    auto session = std::make_unique<FakeSession>();
    sc->transport = tc;
    std::array<uint8_t, 32> seed{1};
    conn = std::make_unique<Connection>(ep, tc, init, loc, rem, np, std::move(session), gen, t0, 1, true, seed,
                                        ServerArgs{sc, false, true});
    auto bytes = seal(initial_header(init, rem, 0, {}), 0, ping(), ik, 1200);
    auto o = open_initial(bytes, init);
    EXPECT_TRUE(conn->on_first_packet(t0, np, std::nullopt, o.number, std::move(o.packet), std::move(o.rest)));
    // Follows the order of a handshake: Handshake keys go in before Initial is discarded, and Data
    // keys only after both lower spaces are gone.
    ConnectionInternals::keys(*conn).slot(SpaceId::Handshake) = hs.server();
    ConnectionInternals::discard_space(*conn, t0, SpaceId::Initial);
    ConnectionInternals::discard_space(*conn, t0, SpaceId::Handshake);
    ConnectionInternals::keys(*conn).slot(SpaceId::Data) = data.server();
    ConnectionInternals::highest_space(*conn) = SpaceId::Data;
    ConnectionInternals::state(*conn).move_to_established();
    // Drops timers armed during setup. With both event queues emptied as well, whatever a test
    // finds later comes from its own calls.
    ConnectionInternals::timers(*conn) = TimerTable{};
    while (conn->poll_endpoint_events()) {
    }
    ConnectionInternals::events(*conn).clear();
  }

  PacketNumberSpace& data_pns(PathId p = PathId::ZERO) {
    return space(ConnectionInternals::spaces(*conn), SpaceId::Data).lookup(p);
  }
  void send(uint64_t n, Instant at, uint16_t size = 1000, bool ack_eliciting = true) {
    SentPacketRecord r;
    r.time_sent = at;
    r.size = size;
    r.ack_eliciting = ack_eliciting;
    r.path_generation = ConnectionInternals::path_data(*conn, PathId::ZERO).generation;
    data_pns().on_packet_sent(ConnectionInternals::paths(*conn).at(PathId::ZERO), n, std::move(r));
    // Numbers may be recorded out of order: after 5 and then 3, the next packet number stays 6.
    data_pns().next_packet_number = std::max(data_pns().next_packet_number, n + 1);
    if (ack_eliciting) data_pns().time_of_last_ack_eliciting_packet = at;
  }
  void fire(Timer t, Instant at) {
    ConnectionInternals::timers(*conn).set(t, at);
    conn->on_timeout(at);
  }
  // Frames of a 1-RTT (or 0-RTT) packet straight into the frame intake.
  std::expected<void, TransportError> frames(std::vector<uint8_t> payload, uint64_t pn, bool zero_rtt = false,
                                             Instant at = t0) {
    Header h = zero_rtt ? Header(LongHeader{LongType::ZeroRtt, loc, rem, PacketNumber::u32(uint32_t(pn)), 1})
                        : short_header(loc, pn);
    Packet packet{std::move(h), common::Bytes{}, common::BytesMut::copy_from(payload)};
    // The frame intake is called directly, so the receipt that packet handling would record is
    // entered here first.
    data_pns().ack.insert_received(pn, at);
    return ConnectionInternals::process_data_frames(*conn, at, np, PathId::ZERO, pn, packet);
  }
  std::vector<EndpointEvent> endpoint_events() {
    std::vector<EndpointEvent> out;
    while (auto e = conn->poll_endpoint_events()) out.push_back(std::move(*e));
    return out;
  }
};

}  // namespace conn_test
