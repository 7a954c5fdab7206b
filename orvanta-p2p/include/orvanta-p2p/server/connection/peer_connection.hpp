#pragma once
// A counted handle on a registered peer connection of either transport. Dropping it gives the
// count back; the release of the last one closes the connection.
#include <cstdint>
#include <memory>

namespace orvanta_p2p::server::connection {

namespace h2 {
class H2PeerConnection;
}
namespace h3 {
class H3PeerConnection;
}

class PeerConnection {
 public:
  // The kind's tag is also the connection's slot in the peer table.
  enum class Kind : uint8_t { H3 = 0, H2 = 1 };

  // Adopts one counted handle of the record.
  static PeerConnection adopt(std::shared_ptr<h2::H2PeerConnection> record);
  static PeerConnection adopt(std::shared_ptr<h3::H3PeerConnection> record);
  PeerConnection(PeerConnection&& o) noexcept = default;
  PeerConnection& operator=(PeerConnection&& o) noexcept;
  PeerConnection(const PeerConnection&) = delete;
  ~PeerConnection() { reset(); }

  Kind kind() const { return h3_ ? Kind::H3 : Kind::H2; }
  uint64_t stable_id() const;
  const std::shared_ptr<h2::H2PeerConnection>& h2() const { return h2_; }
  const std::shared_ptr<h3::H3PeerConnection>& h3() const { return h3_; }
  // Another counted handle on the same connection.
  PeerConnection clone_handle() const;
  // Closes the connection because a newer one of the same peer and transport replaced it:
  // HTTP/2 with Superseded, HTTP/3 with application close 1 "superseded".
  void close_superseded() const;
  void reset();

 private:
  PeerConnection() = default;
  std::shared_ptr<h2::H2PeerConnection> h2_;
  std::shared_ptr<h3::H3PeerConnection> h3_;
};

}  // namespace orvanta_p2p::server::connection
