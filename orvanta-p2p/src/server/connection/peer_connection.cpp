#include "orvanta-p2p/server/connection/peer_connection.hpp"

#include "orvanta-p2p/server/connection/h2_peer_connection.hpp"
#include "orvanta-p2p/server/connection/h3/record.hpp"

namespace orvanta_p2p::server::connection {

namespace {
constexpr std::string_view kSuperseded = "superseded";
}

PeerConnection PeerConnection::adopt(std::shared_ptr<h2::H2PeerConnection> record) {
  PeerConnection c;
  c.h2_ = std::move(record);
  return c;
}

PeerConnection PeerConnection::adopt(std::shared_ptr<h3::H3PeerConnection> record) {
  PeerConnection c;
  c.h3_ = std::move(record);
  return c;
}

PeerConnection& PeerConnection::operator=(PeerConnection&& o) noexcept {
  if (this != &o) {
    reset();
    h2_ = std::move(o.h2_);
    h3_ = std::move(o.h3_);
  }
  return *this;
}

uint64_t PeerConnection::stable_id() const { return h3_ ? h3_->stable_id() : h2_->stable_id; }

PeerConnection PeerConnection::clone_handle() const { return h3_ ? h3_->clone_handle() : h2_->clone_handle(); }

void PeerConnection::close_superseded() const {
  if (h3_) {
    h3_->close(1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSuperseded.data()), kSuperseded.size()));
  } else if (h2_) {
    h2_->close(PeerConnectionError(PeerConnectionError::Superseded{}));
  }
}

void PeerConnection::reset() {
  if (auto r = std::move(h2_)) r->release_handle();
  if (auto r = std::move(h3_)) r->release_handle();
}

}  // namespace orvanta_p2p::server::connection
