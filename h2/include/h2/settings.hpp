#pragma once
// The SETTINGS we send and the buffers they bound.
#include <cstddef>
#include <cstdint>

namespace h2 {

inline constexpr uint32_t kInitialStreamWindow = 1048576;
inline constexpr int32_t kConnectionWindow = 2097152;
inline constexpr uint32_t kMaxConcurrentStreams = 100;
// Announced as SETTINGS_MAX_HEADER_LIST_SIZE; a request whose decoded head grows beyond it is reset.
inline constexpr uint32_t kMaxHeaderListSize = 16384;
// What a stream, and the whole connection, may hold for the socket before the send capacity they
// report drops to 0, whatever windows the peer grants.
inline constexpr std::size_t kStreamSendBuffer = 262144;
inline constexpr std::size_t kConnectionSendBuffer = 1048576;

}  // namespace h2
