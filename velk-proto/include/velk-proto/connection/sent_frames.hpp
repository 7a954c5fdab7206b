#pragma once
// What a sent packet keeps of its frames, to react to its fate: the largest packet numbers its
// ACKs covered (acknowledged ACKs let us forget ranges), the frames to send again if it is lost,
// the stream ranges it carried, and two flags for frames that are not re-sent as such.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "velk-proto/connection/retransmits.hpp"
#include "velk-proto/connection/spaces.hpp"
#include "velk-proto/encodable_frame.hpp"
#include "velk-proto/path_id.hpp"

namespace velk_proto::connection {

struct SentFrames {
  // Largest number acknowledged per path; a later ACK of the same path replaces the value.
  boost::container::small_vector<AckedLargest, 1> ack_largest_by_path;
  // Created on the first frame that needs it: ACK-, STREAM- and PING-only packets stay light.
  std::unique_ptr<Retransmits> resend;
  // One STREAM frame per packet is the common case and needs no heap array.
  boost::container::small_vector<StreamMeta, 1> stream_ranges;
  bool observed_address = false;
  // An ack-eliciting frame that is never re-sent (PATH_CHALLENGE, PATH_RESPONSE, PING,
  // IMMEDIATE_ACK, DATAGRAM).
  bool unrepeated_frames = false;

  Retransmits& resend_mut() {
    if (!resend) resend = std::make_unique<Retransmits>();
    return *resend;
  }
  std::optional<uint64_t> ack_largest(PathId id) const;

  // Records what the frame leaves behind; the frame is consumed.
  void push(EncodableFrame frame);

  // Moves the record into `r`, the sent-packet record of its packet number space. Inline: done for
  // every packet sent, into a record just made, whose old contents need no release then.
  void into_record(SentPacketRecord& r, Instant time_sent, uint16_t size, bool ack_eliciting,
                   uint64_t path_generation) && {
    r.time_sent = time_sent;
    r.size = size;
    r.ack_eliciting = ack_eliciting;
    r.observed_address = observed_address;
    r.path_generation = path_generation;
    r.retransmits = std::move(resend);
    r.stream_frames = std::move(stream_ranges);
    r.largest_acked = std::move(ack_largest_by_path);
  }
};

}  // namespace velk_proto::connection
