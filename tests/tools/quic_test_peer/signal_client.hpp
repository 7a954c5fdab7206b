#pragma once
// The signalling channel as a peer sees it over HTTP/3: CONNECT /signal on the peer's own
// HTTP/3 client, then capsules both ways on that stream. The capsule coding is written here,
// apart from the server's codec, so that the peer checks the server rather than agreeing with it.
#include <chrono>
#include <deque>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client.hpp"
#include "h3_client.hpp"
#include "keys.hpp"

namespace quic_test_peer {

namespace capsule {
inline constexpr uint64_t OFFER = 0x22527, ANSWER = 0x22528, OBSERVED_ADDRESS = 0x22529;

struct Capsule {
  uint64_t type = 0;
  h3::Buf value;
  h3::Buf wire;  // the whole capsule as it arrived
  // When the datagram that completed it reached the socket, by the kernel's stamp
  // (CLOCK_REALTIME nanoseconds; 0 when unknown). Set by SignalClient::next_capsule.
  int64_t arrived = 0;
};

// An Offer or Answer: session id, source and destination keys, and the candidates (each an IPv6
// address, IPv4 as v4-mapped, and a port).
struct Candidate {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
};
h3::Buf encode_signaling(uint64_t type, uint64_t session, const PublicKey& src, const PublicKey& dst,
                         const std::vector<Candidate>& candidates);
h3::Buf encode(uint64_t type, std::span<const uint8_t> value);
// Takes the first complete capsule off the front of `buf`; none (buf untouched) while incomplete.
std::optional<Capsule> take(h3::Buf& buf);
// "capsule type=0x22529 observed=[::1]:5000", "capsule type=0x22527 session=1 src=<hex> dst=<hex>
// candidates=1", "capsule type=0x2a len=3".
std::string describe(const Capsule& c);
}  // namespace capsule

class SignalClient {
 public:
  using Millis = std::chrono::milliseconds;

  // Connects, completes the handshake and starts HTTP/3 (control and QPACK streams).
  static std::expected<std::unique_ptr<SignalClient>, std::string> connect(ClientConfig config, Millis timeout);

  QuicClient& quic() { return *quic_; }
  h3::H3Client& h3() { return *h3_; }
  // The key the server knows us by (none for a key that is not Ed25519).
  const std::optional<PublicKey>& key() const { return quic_->credentials().ed25519_key(); }

  // One request and its response status; none when no response came in time.
  std::optional<int> request(const h3::RequestSpec& spec, Millis timeout, bool end_stream = true);
  // CONNECT /signal with capsule-protocol "?1" unless `capsule_protocol` is false, and any
  // further headers; the response status (none when none came in time). A 200 makes the stream
  // this client's signalling channel.
  std::optional<int> open_signal(Millis timeout, bool capsule_protocol = true, std::vector<h3::Field> headers = {});
  int64_t signal_stream() const { return signal_; }
  // Capsule bytes on the signalling channel (one DATA frame).
  void send(std::span<const uint8_t> capsule);
  // Ends our side of the signalling channel.
  void end_signal();
  // The next capsule on the signalling channel; none when none came in time, or the stream or
  // the connection ended.
  std::optional<capsule::Capsule> next_capsule(Millis timeout);
  // Whether the server ended the signalling stream (or reset it).
  bool signal_ended();

 private:
  SignalClient() = default;
  std::unique_ptr<QuicClient> quic_;
  std::unique_ptr<h3::H3Client> h3_;
  int64_t signal_ = -1;
  h3::Buf pending_;
  // The arrival stamps of pending_'s bytes, front first: how many bytes, and their stamp.
  std::deque<std::pair<std::size_t, int64_t>> pending_arrivals_;
};

}  // namespace quic_test_peer
