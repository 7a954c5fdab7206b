// The entry points the receive pipeline calls for ACK frames and for the frames of 0-RTT and
// 1-RTT packets: they hand over to ACK processing and the data-space frame intake.
#include "velk-proto/connection/ack_processing.hpp"
#include "velk-proto/connection/connection.hpp"

namespace velk_proto::connection {

std::expected<void, TransportError> Connection::process_ack(Instant now, SpaceId space_id, PathId path_id,
                                                            const frame::Ack& ack) {
  return handle_ack(now, space_id, path_id, AckView::of(ack));
}

std::expected<void, ConnectionError> Connection::process_frames(Instant now, const NetworkPath& network_path,
                                                                PathId path_id, uint64_t number, Packet& packet) {
  if (auto r = process_data_frames(now, network_path, path_id, number, packet); !r)
    return std::unexpected(ConnectionError(std::move(r.error())));
  return {};
}

}  // namespace velk_proto::connection
