#pragma once
// Text a peer chose (a close reason, a path, a header value, a capsule), for a log line. The
// emitter escapes every value, so such text cannot break its line; this bounds how much of it a
// line carries, whatever length the peer sent.
#include <cstddef>
#include <string>
#include <string_view>

namespace common::log {

inline constexpr std::size_t kPeerTextMax = 256;

// At most kPeerTextMax bytes of `text`, not cut inside a character, then "…" and its length
// ("abc… (3000 bytes)"); shorter text as it is.
std::string peer_text(std::string_view text);

}  // namespace common::log
