#pragma once
// The comparison server of the socket benchmark: ngtcp2 with GnuTLS on a UDP socket, speaking the
// same "bulk" protocol as velk-echo (an 8-byte count in, that many bytes out) and authenticating
// clients the same way (a required Ed25519 raw public key). One thread, one connection at a time,
// segmentation offload for its sends.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velk_bench {

class Ngtcp2BulkServer {
 public:
  Ngtcp2BulkServer();
  ~Ngtcp2BulkServer();
  // Binds [::1]:0 and starts the server thread; the port, or 0 on failure.
  uint16_t start();
  void stop();
  // CPU time the server thread has used so far.
  uint64_t cpu_ns() const;
  const std::string& error() const { return error_; }

 private:
  struct Conn;
  void run();
  void on_datagram(const uint8_t* data, std::size_t len, const sockaddr_storage& from, socklen_t fromlen, uint8_t ecn);
  void write(Conn& c);
  void flush_batch();
  uint64_t now() const;

  int fd_ = -1;
  sockaddr_in6 local_{};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::unique_ptr<Conn> conn_;
  std::mt19937_64 rng_{12345};
  std::string error_;
  // A segmented send being gathered: equal packets to one destination.
  std::vector<uint8_t> batch_;
  std::size_t batch_segment_ = 0;
  std::size_t batch_count_ = 0;
  sockaddr_storage batch_to_{};
  socklen_t batch_to_len_ = 0;
  uint8_t batch_ecn_ = 0;
  bool gso_ = true;
};

}  // namespace velk_bench
