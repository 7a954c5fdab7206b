#pragma once
// The test peer's own HTTP/3 wire pieces: variable-length integers, frames, whole QPACK field
// sections (nghttp3's QPACK coder without a dynamic table), and the request and response records
// both HTTP/3 clients of the peer use. Written here, apart from the server's HTTP/3 layer, so
// that the peer stays an independent implementation.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quic_test_peer::h3 {

using Buf = std::vector<uint8_t>;

namespace frame {
inline constexpr uint64_t DATA = 0x0, HEADERS = 0x1, SETTINGS = 0x4, GOAWAY = 0x7;
}
namespace stream_type {
inline constexpr uint64_t CONTROL = 0x0, QPACK_ENCODER = 0x2, QPACK_DECODER = 0x3;
}
namespace setting {
inline constexpr uint64_t ENABLE_CONNECT_PROTOCOL = 0x8, H3_DATAGRAM = 0x33;
}
inline constexpr uint64_t H3_NO_ERROR = 0x100;
inline constexpr uint64_t H3_REQUEST_CANCELLED = 0x10c;

void put_varint(Buf& out, uint64_t v);
// Takes one variable-length integer off the front of `in`; none (and `in` untouched) when it is
// not complete.
std::optional<uint64_t> take_varint(std::span<const uint8_t>& in);
void put_frame(Buf& out, uint64_t type, std::span<const uint8_t> payload);

struct Field {
  std::string name;
  std::string value;
};
std::expected<Buf, std::string> qpack_encode(const std::vector<Field>& fields);
std::expected<std::vector<Field>, std::string> qpack_decode(std::span<const uint8_t> section);

// Frames of one stream as its bytes arrive; a frame comes out once it is complete.
class FrameReader {
 public:
  struct Frame {
    uint64_t type = 0;
    Buf payload;
  };
  static constexpr std::size_t kMaxPayload = 16u << 20;
  void feed(std::span<const uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // The next complete frame, none while it is incomplete, or an error for an oversized one.
  std::expected<std::optional<Frame>, std::string> next();
  // Bytes of an incomplete frame are buffered.
  bool partial() const { return pos_ < buf_.size(); }

 private:
  Buf buf_;
  std::size_t pos_ = 0;
};

struct RequestSpec {
  std::string method = "GET";
  std::string path = "/";
  std::string scheme = "https";
  std::string authority = "localhost";
  std::optional<std::string> protocol;  // extended CONNECT
  std::vector<Field> headers;

  // Pseudo-header fields first, in the usual order, then the regular ones.
  std::vector<Field> fields() const;
};

struct Response {
  std::optional<int> status;
  std::vector<Field> headers;
  std::string body;
  // With H3Client::stamp_body: for each DATA payload appended to `body` since it was last
  // cleared, its size and the arrival stamp of the datagram that brought it (see
  // QuicClient::arrival); a reader that takes the body as it comes clears both.
  std::vector<std::pair<std::size_t, int64_t>> body_arrivals;
  bool complete = false;                // the stream ended after the response
  std::optional<uint64_t> reset_code;   // the server reset the stream
};

// "status=404" and one "header: name: value" per field.
void print_head(const Response& r);
// One "body: ..." per body line, and a reset if there was one.
void print_body(const Response& r);

}  // namespace quic_test_peer::h3
