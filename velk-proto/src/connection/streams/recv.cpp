/*
 * Handles the receive half of one stream: checks incoming frames against the limits and the final
 * size, then hands the bytes to the reassembly buffer. The checks come before the fields are
 * changed. limit_or_code_ has two meanings, the stream's flow control limit while receiving and
 * the peer's error code after a reset. Records are reused for other streams through reinit().
 */
#include "velk-proto/connection/streams/recv.hpp"

#include "common/log.hpp"

namespace velk_proto::connection::streams {

namespace {
constexpr const char* kRecvTarget = "velk_proto::connection::streams::recv";
constexpr uint64_t kMaxOffset = uint64_t{1} << 62;
}  // namespace

std::unexpected<TransportError> RecvStreamState::credit_error(uint64_t offset_end, uint64_t new_bytes,
                                                             uint64_t data_recvd, uint64_t local_max_data) const {
  ORV_DEBUG(kRecvTarget, "flow control error", common::log::kv("received", data_recvd),
            common::log::kv("new_bytes", new_bytes), common::log::kv("max_data", local_max_data),
            common::log::kv("offset", offset_end), common::log::kv("stream_max_data", limit_or_code_));
  return std::unexpected(TransportError::flow_control_error(""));
}

std::expected<IngestResult, TransportError> RecvStreamState::ingest(const frame::Stream& frame,
                                                                    std::size_t payload_size, uint64_t data_recvd,
                                                                    uint64_t local_max_data) {
  // Decoded offsets are below 2^62 and lengths below a packet, so this cannot wrap.
  uint64_t offset_end = frame.offset + frame.data.size();
  if (offset_end >= kMaxOffset)
    return std::unexpected(TransportError::flow_control_error("maximum stream offset too large"));
  // With a final size of 100, a frame ending at 120 or a FIN at 90 is an error, while plain data
  // ending at 90 passes.
  if (final_size && (offset_end > *final_size || (frame.fin && offset_end != *final_size))) {
    ORV_DEBUG(kRecvTarget, "final size error", common::log::kv("end", offset_end),
              common::log::kv("final_offset", *final_size));
    return std::unexpected(TransportError::final_size_error(""));
  }
  auto new_bytes = credit_check(offset_end, data_recvd, local_max_data);
  if (!new_bytes) return std::unexpected(std::move(new_bytes.error()));
  if (frame.fin && !stopped && phase == Phase::Receiving) final_size = offset_end;
  // After a stop nobody reads the bytes, so only the end offset moves, which keeps the byte count
  // of later frames right.
  if (stopped) buffer.raise_end(offset_end);
  else buffer.insert(frame.offset, frame.data, payload_size);
  return IngestResult{*new_bytes, frame.fin && stopped};
}

std::expected<bool, TransportError> RecvStreamState::reset(wire::VarInt error_code, uint64_t final, uint64_t data_recvd,
                                                           uint64_t local_max_data) {
  if (final_size) {
    if (*final_size != final) return std::unexpected(TransportError::final_size_error("inconsistent value"));
  } else if (final < high_water()) {
    return std::unexpected(TransportError::final_size_error("lower than high water mark"));
  }
  // A repeated reset (its first copy's acknowledgement lost) has nothing new to count: its bytes
  // were counted against both limits at the first, and checking them again would count them twice.
  if (phase == Phase::ResetReceived) return false;
  // The final size counts as received even if bytes below it never arrived, so it must fit both
  // limits.
  auto checked = credit_check(final, data_recvd, local_max_data);
  if (!checked) return std::unexpected(std::move(checked.error()));
  phase = Phase::ResetReceived;
  final_size = final;
  limit_or_code_ = error_code.into_inner();
  buffer.clear();
  return true;
}

std::optional<uint64_t> RecvStreamState::max_stream_data(uint64_t window) const {
  if (!can_send_flow_control()) return std::nullopt;
  uint64_t limit = buffer.bytes_read() + window;
  // An update is due from an eighth of the window on: with a window and a limit of 8000, 999 bytes
  // read give nothing, 1000 give 9000. The first test keeps the unsigned subtraction from
  // wrapping.
  if (limit >= limit_or_code_ && limit - limit_or_code_ >= window / 8) return limit;
  return std::nullopt;
}

void RecvStreamState::reinit(uint64_t window) {
  phase = Phase::Receiving;
  final_size.reset();
  buffer.reinit();
  // Overwrites what may be a reset code left from the last stream.
  limit_or_code_ = window;
  stopped = false;
}

}  // namespace velk_proto::connection::streams
