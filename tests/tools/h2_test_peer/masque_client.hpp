#pragma once
// The client side of a CONNECT-UDP bind tunnel over HTTP/2, written from the wire format alone:
// the bind request, the compression assignment of an uncompressed context, and DATAGRAM
// capsules whose bound payload names the target (outgoing) or the source (incoming).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "h2_test_peer/test_peer.hpp"

namespace h2_test_peer {

inline constexpr uint64_t kDatagramCapsule = 0x00;
inline constexpr uint64_t kCompressionAssign = 0x11;
inline constexpr uint64_t kCompressionAck = 0x12;
inline constexpr uint64_t kCompressionClose = 0x13;
inline constexpr std::string_view kBindPath = "/.well-known/masque/udp/*/*/";

// An IP address with a port, as text "a.b.c.d:p" or "[v6]:p".
struct UdpAddr {
  bool v6 = false;
  std::vector<uint8_t> ip;  // 4 or 16 bytes
  uint16_t port = 0;
  std::string to_string() const;
  bool operator==(const UdpAddr&) const = default;
};
std::optional<UdpAddr> parse_udp_addr(const std::string& text);

struct BindOptions {
  std::string path = std::string(kBindPath);
  std::optional<std::string> protocol = "connect-udp";
  bool bind_header = true;
  std::optional<std::string> user_agent;
};

struct BindResult {
  int32_t stream = -1;
  int status = 0;  // 0: no response in time
  std::vector<std::pair<std::string, std::string>> headers;
};

// Sends the bind request and waits for its response head.
BindResult open_bind(TestPeer& peer, const BindOptions& options, Millis timeout);

void put_varint(uint64_t v, std::vector<uint8_t>& out);
std::vector<uint8_t> capsule(uint64_t type, std::span<const uint8_t> value);
// COMPRESSION_ASSIGN of an uncompressed context.
std::vector<uint8_t> assign_capsule(uint64_t context_id);
// A DATAGRAM capsule carrying `payload` for `target` on `context_id`.
std::vector<uint8_t> datagram_capsule(uint64_t context_id, const UdpAddr& target, std::span<const uint8_t> payload);

struct Capsule {
  uint64_t type = 0;
  std::vector<uint8_t> value;
};
std::optional<Capsule> parse_capsule(std::span<const uint8_t> wire);

struct BoundDatagram {
  uint64_t context_id = 0;
  UdpAddr addr;
  std::vector<uint8_t> payload;
};
std::optional<BoundDatagram> parse_bound(std::span<const uint8_t> value);

// The context id of a COMPRESSION_ACK / COMPRESSION_CLOSE value.
std::optional<uint64_t> parse_context(std::span<const uint8_t> value);

}  // namespace h2_test_peer
