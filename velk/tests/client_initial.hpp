#pragma once
// Real client Initials captured from the independent test peer, and the connection ID a server's
// long-header packet names for itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client.hpp"

namespace velk_test {

// The first datagram of a real client, sent to a socket of ours; empty when none came.
inline std::vector<uint8_t> capture_client_initial() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> buf(2048);
  ssize_t n = -1;
  socklen_t len = sizeof a;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    quic_test_peer::ClientConfig cfg;
    cfg.server = *quic_test_peer::Address::parse("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    cfg.alpn = "echo";
    auto client = quic_test_peer::QuicClient::connect(cfg);
    for (int i = 0; client && i < 100 && n < 0; ++i) {
      (*client)->run_for(std::chrono::milliseconds(5));
      n = ::recv(fd, buf.data(), buf.size(), 0);
    }
  }
  if (fd >= 0) ::close(fd);
  buf.resize(std::size_t(std::max<ssize_t>(n, 0)));
  return buf;
}

// The source connection ID of a long-header packet (type, version, DCID, then SCID; the fixed bit
// may be greased); empty for anything else.
inline std::vector<uint8_t> long_header_scid(std::span<const uint8_t> d) {
  if (d.size() < 7 || (d[0] & 0x80) == 0) return {};
  const std::size_t dlen = d[5];
  if (d.size() < 7 + dlen) return {};
  const std::size_t slen = d[6 + dlen];
  if (d.size() < 7 + dlen + slen) return {};
  return {d.begin() + std::ptrdiff_t(7 + dlen), d.begin() + std::ptrdiff_t(7 + dlen + slen)};
}

}  // namespace velk_test
