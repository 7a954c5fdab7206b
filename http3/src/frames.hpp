#pragma once
// Encoding of the frames we send, and decoding of the peer's SETTINGS.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "http3/settings.hpp"
#include "http3/transport.hpp"
#include "request_head.hpp"

namespace http3::detail {

// Stream type CONTROL and the SETTINGS frame; none when they do not fit one write buffer.
std::optional<transport::WriteBuf> control_preamble(std::span<const SettingsEntry> entries);
// The reserved stream type and one empty reserved frame.
transport::WriteBuf grease_stream(const GreaseIds& grease);
// A frame header for `payload`, which rides along as the payload.
transport::WriteBuf frame_with_payload(uint64_t type, common::Bytes payload);

// The peer's SETTINGS payload. Refused with H3_FRAME_ERROR (malformed) or H3_SETTINGS_ERROR.
std::expected<PeerSettings, Refusal> parse_settings(std::span<const uint8_t> payload);

}  // namespace http3::detail
