#pragma once
// The sending half of one stream.
#include <cstdint>
#include <optional>

#include "velk-proto/connection/send_buffer.hpp"
#include "common/slim_optional.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto::connection::streams {

struct SendStreamState {
  enum class Phase : uint8_t { Ready, DataSent, ResetSent };

  SendBuffer buffer;
  common::SlimOptional<wire::VarInt> stop_reason;  // the peer's STOP_SENDING code
  uint64_t max_data = 0;
  int32_t priority = 0;
  bool fin_pending = false;
  bool connection_blocked = false;
  Phase phase = Phase::Ready;
  bool fin_acked = false;  // DataSent only

  explicit SendStreamState(uint64_t max_data) : max_data(max_data) {}

  bool is_pending() const { return buffer.has_unsent_data() || fin_pending; }
  bool is_reset() const { return phase == Phase::ResetSent; }
  // Writable again once the peer raises the stream's limit.
  bool is_writable() const { return phase == Phase::Ready && buffer.end() < max_data; }
};

}  // namespace velk_proto::connection::streams
