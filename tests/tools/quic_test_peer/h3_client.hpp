#pragma once
// The test peer's own small HTTP/3 client, for what nghttp3 0.8 cannot do: it announces HTTP
// datagrams (SETTINGS H3_DATAGRAM=1) and extended CONNECT, sends requests as QPACK-encoded
// HEADERS, request bodies as DATA frames, and HTTP datagrams (quarter stream id, then payload) in
// QUIC DATAGRAM frames. Modes that speak a protocol inside a request stream (capsules, tunnels)
// build on `send_data`, `body` and the datagram calls.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client.hpp"
#include "h3_wire.hpp"

namespace quic_test_peer::h3 {

struct HttpDatagram {
  int64_t stream = 0;
  Buf payload;
};

class H3Client {
 public:
  // Takes over the QUIC client's stream callback.
  explicit H3Client(QuicClient& quic);
  ~H3Client();
  H3Client(const H3Client&) = delete;
  H3Client& operator=(const H3Client&) = delete;

  // Opens the control stream with SETTINGS and the two QPACK streams (after the handshake).
  std::expected<void, std::string> start();

  // Sends the request head on a new stream, ending the stream with it when `end_stream`.
  std::expected<int64_t, std::string> request(const RequestSpec& spec, bool end_stream);
  // One DATA frame on a request stream.
  void send_data(int64_t stream, std::span<const uint8_t> data, bool fin);
  void finish(int64_t stream);
  // An HTTP datagram of the request stream.
  void send_datagram(int64_t stream, std::span<const uint8_t> payload);

  // The response on a request stream so far (its body: the DATA payloads).
  Response& response(int64_t stream);
  // The HTTP datagrams received so far, in order.
  const std::vector<HttpDatagram>& datagrams();
  // The server's SETTINGS, once its control stream brought them.
  const std::optional<std::map<uint64_t, uint64_t>>& settings() const { return settings_; }
  // Record when each response's DATA arrived (Response::body_arrivals), for a reader that clears
  // them as it takes the body.
  bool stamp_body = false;
  // What the server sent that this client could not accept, if anything.
  const std::string& error() const { return error_; }

 private:
  struct PeerUni {
    Buf type_bytes;
    std::optional<uint64_t> type;
    FrameReader frames;
  };
  struct Request {
    FrameReader frames;
    Response response;
  };
  void on_data(int64_t stream, std::span<const uint8_t> data, bool fin);
  void on_control(PeerUni& s, std::span<const uint8_t> data, bool fin);
  void on_request(int64_t stream, Request& r, std::span<const uint8_t> data, bool fin);
  void fail(std::string what);

  QuicClient& quic_;
  std::map<int64_t, PeerUni> uni_;
  std::map<int64_t, Request> requests_;
  std::optional<std::map<uint64_t, uint64_t>> settings_;
  std::vector<HttpDatagram> datagrams_;
  std::size_t datagrams_seen_ = 0;
  std::string error_;
};

}  // namespace quic_test_peer::h3
