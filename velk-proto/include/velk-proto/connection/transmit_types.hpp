#pragma once
// Small records passed between the steps of the transmit side: what one path may send, what a
// space has to send, what the datagram still owes in padding and what assembling a space gave.
#include <cstdint>

namespace velk_proto::connection {

// Padding the current datagram still owes; padding never shrinks a longer datagram.
enum class PadRequirement : uint16_t {
  None = 0,
  ToSize = 1,         // up to the carried pad size, measured from the datagram's start
  ToSegmentSize = 2,  // up to the batch's segment size
  ToMinSize = 3,      // up to 1200 bytes
};

// Computed per path before its spaces are assembled.
struct PathSendPermissions {
  bool is_abandoned = false;
  bool may_send_data = false;
  bool may_send_close = false;
  bool may_send_own_abandon = false;
  bool operator==(const PathSendPermissions&) const = default;
};

// What one space has to send on one path.
struct SendableKinds {
  bool acks = false;
  bool close = false;
  bool on_path = false;
  bool data = false;
  bool empty() const { return !acks && !close && !on_path && !data; }
  bool operator==(const SendableKinds&) const = default;
};

// Result of assembling one space on one path. Codes 0-3: packets written, the code and pad size
// being the padding the datagram still owes; 4: nothing written (`last_pn` then holds the blocked
// flag: 1 when a gate stopped it); 6: packets written and the batch must end now.
struct SpaceTransmitOutcome {
  static constexpr uint16_t kNothing = 4;
  static constexpr uint16_t kEndBatch = 6;

  uint64_t last_pn = 0;
  uint16_t code = kNothing;
  uint16_t pad_size = 0;

  static SpaceTransmitOutcome nothing(bool blocked) { return {blocked ? 1u : 0u, kNothing, 0}; }
  static SpaceTransmitOutcome wrote(uint64_t pn, PadRequirement req, uint16_t pad_size) {
    return {pn, uint16_t(req), pad_size};
  }
  static SpaceTransmitOutcome end_batch(uint64_t pn) { return {pn, kEndBatch, 0}; }
  bool wrote_packets() const { return code != kNothing; }
  bool blocked() const { return code == kNothing && last_pn == 1; }
  bool operator==(const SpaceTransmitOutcome&) const = default;
};

}  // namespace velk_proto::connection
