/*
 * Keeps an HTTP/2 or HTTP/3 peer record behind one type-erased shared pointer, with the kind in
 * the low bit of the stored address. Besides the pointer's own count, the records count handles:
 * adopting takes over a count, cloning adds one and reset gives it back. The address must be
 * untagged before it is used as a record.
 */
#include "orvanta-p2p/server/connection/peer_connection.hpp"

#include "orvanta-p2p/server/connection/h2_peer_connection.hpp"
#include "orvanta-p2p/server/connection/h3/record.hpp"

namespace orvanta_p2p::server::connection {

namespace {
constexpr std::string_view kSuperseded = "superseded";
}

static_assert(alignof(h2::H2PeerConnection) > 1 && alignof(h3::H3PeerConnection) > 1, "the kind takes the low bit");

PeerConnection PeerConnection::adopt(std::shared_ptr<h2::H2PeerConnection> record) {
  PeerConnection c;
  if (!record) return c;
  // The address is read before the record is moved. The aliasing constructor then shares ownership
  // of the record while get() returns the tagged address.
  void* tagged = tag_h2(record.get());
  c.record_ = std::shared_ptr<void>(std::move(record), tagged);
  return c;
}

PeerConnection PeerConnection::adopt(std::shared_ptr<h3::H3PeerConnection> record) {
  PeerConnection c;
  c.record_ = std::move(record);
  return c;
}

PeerConnection& PeerConnection::operator=(PeerConnection&& o) noexcept {
  // Without this check, assigning a handle to itself would give its count back and lose the
  // record.
  if (this != &o) {
    reset();
    record_ = std::move(o.record_);
  }
  return *this;
}

uint64_t PeerConnection::stable_id() const { return kind() == Kind::H3 ? h3()->stable_id() : h2()->stable_id; }

PeerConnection PeerConnection::clone_handle() const {
  if (kind() == Kind::H2) return h2()->clone_handle();
  // Each H3 copy needs its own count, because reset releases one for every handle.
  h3()->add_handle();
  PeerConnection c;
  c.record_ = record_;
  return c;
}

void PeerConnection::close_superseded() const {
  if (auto* r = h3()) {
    r->close(1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSuperseded.data()), kSuperseded.size()));
  } else if (auto* r2 = h2()) {
    r2->close(PeerConnectionError(PeerConnectionError::Superseded{}));
  }
}

void PeerConnection::reset() {
  if (!record_) return;
  // The record stays alive through `held` while it gives its count back.
  std::shared_ptr<void> held = std::move(record_);
  void* at = untag(held.get());
  if (is_h2(held.get())) {
    static_cast<h2::H2PeerConnection*>(at)->release_handle();
  } else {
    static_cast<h3::H3PeerConnection*>(at)->release_handle();
  }
}

}  // namespace orvanta_p2p::server::connection
