#pragma once
// A flow through a CONNECT-UDP bind tunnel of the super peer: one authenticated connection with
// its signalling channel and one tunnel per flow, each with its own Ed25519 key (a newer
// connection of the same key would replace the older one). The tunnel is carried over HTTP/2
// (payloads as DATAGRAM capsules on the stream) or over HTTP/3 (payloads as HTTP datagrams),
// behind the same `Flow`.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "relay_load/flow.hpp"
#include "relay_load/udp.hpp"

namespace relay_load {

enum class MasqueTransport { Http2, Http3 };

struct MasqueOptions {
  MasqueTransport transport = MasqueTransport::Http2;
  std::string host;
  uint16_t port = 0;
  std::string key_file;  // PEM Ed25519 private key of this flow
  std::string pub_file;
  // Bytes a flow lets wait in its client before it sheds new datagrams: about what a UDP
  // socket's send buffer would hold, so that a client thread held up for a moment by a busy
  // machine does not count as loss.
  std::size_t backlog = 1024 * 1024;
};

std::expected<std::unique_ptr<Flow>, std::string> open_masque_flow(const MasqueOptions& options, const Endpoint& echo);

}  // namespace relay_load
