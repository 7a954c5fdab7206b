#pragma once
// The SETTINGS we send, the windows we grant and the buffers they bound.
#include <cstddef>
#include <cstdint>

namespace h2 {

// What a peer can make us hold of the DATA it sent and we have not read is what our windows grant
// it. A stream starts with kInitialStreamWindow, announced in SETTINGS before we know what the
// stream is for: it takes the largest capsule (a value of 65,536 bytes behind a header of at most
// 16) in one flight; the server checks it against the capsule layer's bound, which h2 knows nothing
// of. A connection always has kGuaranteedWindow: such a stream, and a frame's worth
// beside it, so that a stream its reader holds back never stops the other stream of the
// connection (whose capsule may be what the first one waits for). A stream whose reader reopens
// its window (it read half of it) has it grown fourfold, up to kMaxStreamWindow, and the
// connection's with it, with credit from the server's buffer budget; a stream held back is never
// reopened, so never grows. A tunnel's stream starts at kMaxStreamWindow while the budget's open
// part has room. Once the connection has been quiet a while the windows are renewed no further
// than these sizes, and their credit goes back as the peer uses what it was granted.
inline constexpr uint32_t kInitialStreamWindow = 65536 + 16;
inline constexpr uint32_t kGuaranteedWindow = kInitialStreamWindow + 16384;
inline constexpr uint32_t kMaxStreamWindow = 1048576;
inline constexpr uint32_t kMaxConcurrentStreams = 100;
// Announced as SETTINGS_MAX_HEADER_LIST_SIZE; a request whose decoded head grows beyond it is reset.
inline constexpr uint32_t kMaxHeaderListSize = 16384;
// What a connection may hold for the socket (its streams' send buffers and the frames made of
// them) before the send capacity it reports drops to 0, whatever windows the peer grants: always
// kGuaranteedSendBuffer, which takes the largest capsule; more, with credit from the buffer budget,
// once its streams filled it and the socket took it all, or from a tunnel's start while the
// budget's open part has room, up to kConnectionSendBuffer (a stream at most kStreamSendBuffer of
// it); back to kGuaranteedSendBuffer once the connection has been quiet.
inline constexpr std::size_t kGuaranteedSendBuffer = kGuaranteedWindow;
inline constexpr std::size_t kStreamSendBuffer = 262144;
inline constexpr std::size_t kConnectionSendBuffer = 1048576;

}  // namespace h2
