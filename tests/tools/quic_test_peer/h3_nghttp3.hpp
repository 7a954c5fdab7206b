#pragma once
// HTTP/3 requests through nghttp3's client connection over the test peer's QUIC client: nghttp3
// frames, encodes and parses everything; we only move bytes between it and the QUIC streams.
// nghttp3 0.8 cannot announce HTTP datagrams, so this client sends none (see h3_client.hpp).
#include <map>
#include <memory>
#include <string>

#include "client.hpp"
#include "h3_wire.hpp"

struct nghttp3_conn;

namespace quic_test_peer::h3 {

class Nghttp3Client {
 public:
  // Opens the control and QPACK streams over a connection whose handshake is done.
  static std::expected<std::unique_ptr<Nghttp3Client>, std::string> start(QuicClient& quic);
  ~Nghttp3Client();
  Nghttp3Client(const Nghttp3Client&) = delete;
  Nghttp3Client& operator=(const Nghttp3Client&) = delete;

  // Submits a request without a body (the stream ends after its HEADERS); the stream id.
  std::expected<int64_t, std::string> request(const RequestSpec& spec);
  // The response on a request stream so far.
  const Response& response(int64_t stream);
  // nghttp3's verdict on what the server sent, if it failed.
  const std::string& error() const { return error_; }

 private:
  explicit Nghttp3Client(QuicClient& quic) : quic_(quic) {}
  void pump();
  void on_data(int64_t stream, std::span<const uint8_t> data, bool fin);
  void fail(int rv, const char* where);

  QuicClient& quic_;
  nghttp3_conn* conn_ = nullptr;
  std::map<int64_t, Response> responses_;
  std::string error_;
  uint64_t error_code_ = 0;
  bool closed_ = false;

  friend struct Nghttp3Callbacks;
};

}  // namespace quic_test_peer::h3
