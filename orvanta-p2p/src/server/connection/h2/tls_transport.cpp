/*
 * Lets HTTP/2 code drive a TLS stream through the H2Transport interface, forwarding each call
 * unchanged so that results and waker handling are the stream's own.
 */
#include "orvanta-p2p/server/connection/h2/tls_transport.hpp"

namespace orvanta_p2p::server::connection::h2 {

namespace {

using ::h2::TransportPoll;

class TlsTransport final : public ::h2::H2Transport {
 public:
  explicit TlsTransport(tls::TlsStream s) : s_(std::move(s)) {}
  TransportPoll poll_read(std::span<uint8_t> buf, const common::async::Waker& w) override { return s_.poll_read(buf, w); }
  TransportPoll poll_write(std::span<const uint8_t> data, const common::async::Waker& w) override {
    return s_.poll_write(data, w);
  }
  void close() override { s_.close(); }
  void release_idle() override { s_.release_idle(); }
  uint64_t bytes_arrived() const override { return s_.bytes_arrived(); }

 private:
  tls::TlsStream s_;
};

}  // namespace

// The stream is moved in, so the returned transport is its sole owner and destroying the transport
// destroys the stream too.
std::unique_ptr<::h2::H2Transport> tls_transport(tls::TlsStream stream) {
  return std::make_unique<TlsTransport>(std::move(stream));
}

}  // namespace orvanta_p2p::server::connection::h2
