#pragma once
// The receiving half of one stream: reassembly, final size, and the flow-control checks of each
// STREAM and RESET_STREAM frame.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "velk-proto/connection/assembler.hpp"
#include "velk-proto/error.hpp"
#include "velk-proto/frame.hpp"
#include "common/slim_optional.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto::connection::streams {

struct IngestResult {
  uint64_t new_bytes = 0;
  bool closed = false;  // fin arrived on a stopped stream
};

struct RecvStreamState {
  enum class Phase : uint8_t { Receiving, ResetReceived };

  common::SlimOptional<uint64_t> final_size;  // Receiving: once known; ResetReceived: always
  ReassemblyBuffer buffer;
  Phase phase = Phase::Receiving;
  bool stopped = false;

  explicit RecvStreamState(uint64_t stream_receive_window) : limit_or_code_(stream_receive_window) {}

  bool is_reset() const { return phase == Phase::ResetReceived; }
  bool is_receiving_without_final_size() const { return phase == Phase::Receiving && !final_size; }
  // The highest offset received: the buffer counts it also for the bytes of a stopped stream,
  // which it does not keep.
  uint64_t high_water() const { return buffer.end(); }
  // Receiving only: the MAX_STREAM_DATA limit last sent.
  uint64_t sent_max_stream_data() const {
    assert(!is_reset());
    return limit_or_code_;
  }
  void raise_sent_max_stream_data(uint64_t limit) {
    assert(!is_reset());
    limit_or_code_ = std::max(limit_or_code_, limit);
  }
  // ResetReceived only: the peer's error code.
  wire::VarInt reset_code() const {
    assert(is_reset());
    return wire::VarInt::from_u64_unchecked(limit_or_code_);
  }

  std::expected<IngestResult, TransportError> ingest(const frame::Stream& frame, std::size_t payload_size,
                                                     uint64_t data_recvd, uint64_t local_max_data);
  // True when the state changed (the first reset).
  std::expected<bool, TransportError> reset(wire::VarInt error_code, uint64_t final_size, uint64_t data_recvd,
                                            uint64_t local_max_data);
  // The new MAX_STREAM_DATA limit if it is worth sending now.
  std::optional<uint64_t> max_stream_data(uint64_t stream_receive_window) const;
  bool can_send_flow_control() const { return is_receiving_without_final_size() && !stopped; }
  // Whether the peer has less than half the window left to send on the stream: credit it was
  // not sent yet is then worth a packet of its own.
  bool credit_running_short(uint64_t stream_receive_window) const {
    return limit_or_code_ - high_water() < stream_receive_window / 2;
  }
  // Back to a fresh record, for reuse through the free list.
  void reinit(uint64_t stream_receive_window);

 private:
  // The bytes new to the stream up to offset_end, within both flow-control limits; checked for
  // every frame, so the passing case is answered inline.
  std::expected<uint64_t, TransportError> credit_check(uint64_t offset_end, uint64_t data_recvd,
                                                       uint64_t local_max_data) const {
    const uint64_t end = high_water();
    const uint64_t new_bytes = offset_end > end ? offset_end - end : 0;
    if (new_bytes <= local_max_data && data_recvd <= local_max_data - new_bytes && offset_end <= limit_or_code_)
      return new_bytes;
    return credit_error(offset_end, new_bytes, data_recvd, local_max_data);
  }
  std::unexpected<TransportError> credit_error(uint64_t offset_end, uint64_t new_bytes, uint64_t data_recvd,
                                               uint64_t local_max_data) const;

  // One word for what each phase needs: while receiving, the limit last sent; once reset, the
  // error code. A reset stream takes no more data, and its final size, checked against the limit
  // when it became known, bounds it from then on.
  uint64_t limit_or_code_;
};

}  // namespace velk_proto::connection::streams
