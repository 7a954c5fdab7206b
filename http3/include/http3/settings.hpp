#pragma once
// The SETTINGS we send and what we keep of the peer's.
#include <cstdint>
#include <optional>
#include <vector>

namespace http3 {

struct ServerConfig {
  bool enable_extended_connect = true;
  bool enable_datagram = true;
  bool enable_webtransport = false;
  uint64_t webtransport_max_sessions = 0;
  uint64_t max_field_section_size = (uint64_t{1} << 62) - 1;
  // Grease: one reserved setting first, one reserved unidirectional stream with one reserved
  // frame. The identifiers are drawn from the seed.
  bool grease = true;
  uint64_t grease_seed = 0;
};

// The identifiers grease uses on one connection.
struct GreaseIds {
  uint64_t setting = 0;
  uint64_t stream_type = 0;
  uint64_t frame_type = 0;
  static GreaseIds from_seed(uint64_t seed);
};

struct SettingsEntry {
  uint64_t id = 0;
  uint64_t value = 0;
  bool operator==(const SettingsEntry&) const = default;
};

// Our SETTINGS entries in the order they go out: grease (when on), 0x6, 0x8, 0x2b603742, 0x33,
// 0x2b603743.
std::vector<SettingsEntry> server_settings(const ServerConfig& config, const GreaseIds& grease);

// What the peer announced (absent until its SETTINGS frame arrived). Its QPACK limits are not
// kept: our encoder never inserts into the dynamic table nor lets a stream block, so nothing
// would ever read them, and every connection holds this for its life.
struct PeerSettings {
  // kNoFieldSectionLimit while the peer announced none (announced values are below 2^62).
  static constexpr uint64_t kNoFieldSectionLimit = UINT64_MAX;
  uint64_t max_field_section_size = kNoFieldSectionLimit;
  // The flags last: a holder can keep its own flag in their padding.
  bool h3_datagram = false;
  bool enable_connect_protocol = false;
};

}  // namespace http3
