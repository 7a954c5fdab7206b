#pragma once
// The client side of a CONNECT-UDP bind tunnel over HTTP/3, written from the wire format alone:
// the bind request on the peer's own HTTP/3 client, the compression assignment of an
// uncompressed context on the request stream, and HTTP datagrams whose bound payload names the
// target (outgoing) or the source (incoming).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signal_client.hpp"
#include "udp.hpp"

namespace quic_test_peer::masque {

inline constexpr uint64_t COMPRESSION_ASSIGN = 0x11, COMPRESSION_ACK = 0x12, COMPRESSION_CLOSE = 0x13;
inline constexpr std::string_view kBindPath = "/.well-known/masque/udp/*/*/";

struct BindOptions {
  std::string path = std::string(kBindPath);
  std::optional<std::string> protocol = "connect-udp";
  bool bind_header = true;
  std::optional<std::string> user_agent;
};

// COMPRESSION_ASSIGN of an uncompressed context.
h3::Buf assign_capsule(uint64_t context_id);
// Context id, IP version, address, port, then the UDP payload.
h3::Buf bound_payload(uint64_t context_id, const Address& addr, std::span<const uint8_t> payload);

struct BoundDatagram {
  uint64_t context_id = 0;
  Address addr;
  h3::Buf payload;
};
std::optional<BoundDatagram> parse_bound(std::span<const uint8_t> value);

// One bind tunnel on a connected client.
class Tunnel {
 public:
  using Millis = std::chrono::milliseconds;

  // Sends the bind request and waits for its response head (status 0: none in time).
  static Tunnel open(SignalClient& client, const BindOptions& options, Millis timeout);

  int64_t stream() const { return stream_; }
  int status() const { return status_; }
  const std::vector<h3::Field>& headers() const { return headers_; }
  // The first proxy-public-address, quoted or not.
  std::optional<Address> public_address() const;

  // Capsule bytes on the request stream (one DATA frame).
  void send_capsule(std::span<const uint8_t> capsule);
  // Ends our side of the request stream.
  void finish();
  // Resets our side of the request stream with H3_REQUEST_CANCELLED (sent while the loop runs).
  void reset();
  // The next capsule on the request stream; none when none came in time or the stream ended.
  std::optional<capsule::Capsule> next_capsule(Millis timeout);
  // Whether the server ended or reset the request stream.
  bool ended();

  // One payload for `target` as an HTTP datagram of the tunnel, queued on the QUIC client (it
  // leaves while the client's loop runs: in `flush`, or while waiting for what comes back).
  void send(uint64_t context_id, const Address& target, std::span<const uint8_t> payload);
  // Runs the loop until every queued datagram went out.
  void flush();
  // The next HTTP datagram of this tunnel that arrived; none when none came in time.
  std::optional<BoundDatagram> next_datagram(Millis timeout);
  // Datagrams of this tunnel that arrived and were not taken yet (without running the loop).
  std::optional<BoundDatagram> take_datagram();

 private:
  explicit Tunnel(SignalClient& c) : c_(&c) {}
  SignalClient* c_;
  int64_t stream_ = -1;
  int status_ = 0;
  std::vector<h3::Field> headers_;
  h3::Buf pending_;
  std::size_t datagrams_seen_ = 0;
};

// The payload of `size` bytes numbered `seq`: its number in its first 4 bytes (when it has room),
// letters after them.
void fill_payload(h3::Buf& payload, uint64_t seq);
// The number of a payload `fill_payload` made, or none when it is no such payload.
std::optional<uint64_t> payload_number(std::span<const uint8_t> payload);

// `count` payloads of `size` bytes to `target`, numbered from `first` on, queued at once and
// flushed: the last one leaves right before whatever the caller sends next.
void send_burst(Tunnel& t, uint64_t context_id, const Address& target, uint64_t count, std::size_t size, uint64_t first = 0);

// How a burst's sender ends the tunnel right behind it: only the tunnel's request stream (FIN, or
// a reset), the connection staying.
enum class StreamEnd : uint8_t { Fin, Reset };
void end_stream(Tunnel& t, StreamEnd how);

// `count` payloads of `size` bytes to `target` and back, at most `window` waiting at a time;
// stops when nothing came back for `quiet`. Every payload carries its sequence number
// (`fill_payload`), numbered from `first` on, and one that comes back twice, altered or from
// outside that range (a late one of an earlier call) counts as corrupt.
struct RoundTrips {
  uint64_t sent = 0, received = 0, corrupt = 0;
};
RoundTrips round_trips(Tunnel& t, uint64_t context_id, const Address& target, uint64_t count, std::size_t size,
                       std::size_t window, std::chrono::milliseconds quiet, uint64_t first = 0);

}  // namespace quic_test_peer::masque
