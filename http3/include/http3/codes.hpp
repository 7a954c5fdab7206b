#pragma once
// HTTP/3 wire constants: error codes (HTTP/3, QPACK, HTTP datagrams), frame types, stream types,
// setting identifiers, and the local caps on what a peer may make us hold.
#include <cstddef>
#include <cstdint>
#include <string>

namespace http3 {

namespace code {
inline constexpr uint64_t H3_NO_ERROR = 0x100;
inline constexpr uint64_t H3_GENERAL_PROTOCOL_ERROR = 0x101;
inline constexpr uint64_t H3_INTERNAL_ERROR = 0x102;
inline constexpr uint64_t H3_STREAM_CREATION_ERROR = 0x103;
inline constexpr uint64_t H3_CLOSED_CRITICAL_STREAM = 0x104;
inline constexpr uint64_t H3_FRAME_UNEXPECTED = 0x105;
inline constexpr uint64_t H3_FRAME_ERROR = 0x106;
inline constexpr uint64_t H3_EXCESSIVE_LOAD = 0x107;
inline constexpr uint64_t H3_ID_ERROR = 0x108;
inline constexpr uint64_t H3_SETTINGS_ERROR = 0x109;
inline constexpr uint64_t H3_MISSING_SETTINGS = 0x10a;
inline constexpr uint64_t H3_REQUEST_REJECTED = 0x10b;
inline constexpr uint64_t H3_REQUEST_CANCELLED = 0x10c;
inline constexpr uint64_t H3_REQUEST_INCOMPLETE = 0x10d;
inline constexpr uint64_t H3_MESSAGE_ERROR = 0x10e;
inline constexpr uint64_t H3_CONNECT_ERROR = 0x10f;
inline constexpr uint64_t H3_VERSION_FALLBACK = 0x110;
inline constexpr uint64_t QPACK_DECOMPRESSION_FAILED = 0x200;
inline constexpr uint64_t QPACK_ENCODER_STREAM_ERROR = 0x201;
inline constexpr uint64_t QPACK_DECODER_STREAM_ERROR = 0x202;
inline constexpr uint64_t H3_DATAGRAM_ERROR = 0x33;
}  // namespace code

// "H3_FRAME_UNEXPECTED" and the like; other codes in hexadecimal.
std::string code_name(uint64_t code);

namespace frame_type {
inline constexpr uint64_t DATA = 0x0;
inline constexpr uint64_t HEADERS = 0x1;
inline constexpr uint64_t CANCEL_PUSH = 0x3;
inline constexpr uint64_t SETTINGS = 0x4;
inline constexpr uint64_t PUSH_PROMISE = 0x5;
inline constexpr uint64_t GOAWAY = 0x7;
inline constexpr uint64_t MAX_PUSH_ID = 0xd;
}  // namespace frame_type

// Frame types HTTP/2 used that HTTP/3 forbids (PRIORITY, PING, WINDOW_UPDATE, CONTINUATION).
constexpr bool is_http2_frame_type(uint64_t t) { return t == 0x2 || t == 0x6 || t == 0x8 || t == 0x9; }
// "DATA", "HEADERS", ...; other types in hexadecimal.
std::string frame_name(uint64_t type);

namespace stream_type {
inline constexpr uint64_t CONTROL = 0x0;
inline constexpr uint64_t PUSH = 0x1;
inline constexpr uint64_t QPACK_ENCODER = 0x2;
inline constexpr uint64_t QPACK_DECODER = 0x3;
}  // namespace stream_type

namespace setting {
inline constexpr uint64_t QPACK_MAX_TABLE_CAPACITY = 0x1;
inline constexpr uint64_t MAX_FIELD_SECTION_SIZE = 0x6;
inline constexpr uint64_t QPACK_BLOCKED_STREAMS = 0x7;
inline constexpr uint64_t ENABLE_CONNECT_PROTOCOL = 0x8;
inline constexpr uint64_t H3_DATAGRAM = 0x33;
inline constexpr uint64_t ENABLE_WEBTRANSPORT = 0x2b603742;
inline constexpr uint64_t WEBTRANSPORT_MAX_SESSIONS = 0x2b603743;
}  // namespace setting

// Setting identifiers HTTP/2 used that HTTP/3 forbids.
constexpr bool is_http2_setting(uint64_t id) { return id >= 0x2 && id <= 0x5; }

// Reserved identifiers (stream types, frame types, settings, error codes) have the form 0x1f·N + 0x21.
constexpr bool is_reserved_id(uint64_t v) { return v >= 0x21 && (v - 0x21) % 0x1f == 0; }
constexpr uint64_t reserved_id(uint64_t n) { return 0x1f * n + 0x21; }
// The largest N whose reserved identifier still fits a variable-length integer.
inline constexpr uint64_t kMaxReservedN = (((uint64_t{1} << 62) - 1) - 0x21) / 0x1f;

namespace limits {
// A HEADERS frame payload, and the decoded field section (names, values and 32 bytes per field),
// larger than this is refused with H3_EXCESSIVE_LOAD on its stream.
inline constexpr std::size_t kFieldSectionCap = 64 * 1024;
// A peer SETTINGS frame larger than this closes the connection with H3_EXCESSIVE_LOAD.
inline constexpr std::size_t kSettingsFrameCap = 16 * 1024;
// Peer unidirectional streams whose type has not arrived yet; more are refused.
inline constexpr std::size_t kUnidentifiedStreamCap = 32;
// Chunks taken from one stream in one poll before yielding to the task's other work.
inline constexpr int kChunksPerPoll = 64;
// Request streams accepted whose heads have not been handed out yet (being read, or read and
// waiting for their turn); more are refused with H3_REQUEST_REJECTED.
inline constexpr std::size_t kRequestsInProgressCap = 16;
// The bytes those heads may hold on one connection in total (what nghttp3 holds for their field
// sections, and their fields decoded): the head that would hold more while others hold bytes too
// is refused with H3_EXCESSIVE_LOAD. A head alone is refused only by its own caps above, so that
// its outcome does not depend on the pieces it arrives in; it holds at most about twice the cap
// (its field section, and the room nghttp3 takes for the strings of its frame being decoded).
inline constexpr std::size_t kHeadBytesPerConnection = 64 * 1024;
// The same over all connections of the process (see HeadBudget).
inline constexpr std::size_t kHeadBytesPerProcess = 4 * 1024 * 1024;
// What a connection's heads may hold whatever the process's budget says: without this share a
// few connections holding stalled heads (keys cost nothing) would refuse every other peer's
// /signal. It is bounded per connection like the rest of a connection's state.
inline constexpr std::size_t kHeadBytesGuaranteed = 16 * 1024;
}  // namespace limits

}  // namespace http3
