/*
 * Tells handles apart from plain references to a record by using two shared pointers. The handles
 * share one whose deleter holds the owning pointer, so when the last handle goes the deleter ends
 * the connection. References from record_ref keep the record's memory alive but do not hold the
 * connection open.
 */
#include "orvanta-p2p/server/connection/peer_handle.hpp"

#include "orvanta-p2p/server/connection/h2/record.hpp"
#include "orvanta-p2p/server/connection/h3/record.hpp"

namespace orvanta_p2p::server::connection {

void PeerHandle::LastHandle::operator()(PeerRecord*) noexcept {
  // The record stays alive through `held` while it ends the connection.
  std::shared_ptr<PeerRecord> held = std::move(record);
  held->release_last_handle();
}

PeerHandle PeerHandle::adopt(std::shared_ptr<PeerRecord> record) {
  PeerHandle h;
  if (!record) return h;
  // The raw address is read first, since the next line moves the owner into the deleter.
  PeerRecord* at = record.get();
  h.handle_ = std::shared_ptr<PeerRecord>(at, LastHandle{std::move(record)});
  return h;
}

PeerHandle PeerHandle::clone_handle() const {
  PeerHandle h;
  h.handle_ = handle_;
  return h;
}

// Hands out the owner kept in the deleter, not a copy of the handle.
std::shared_ptr<PeerRecord> PeerHandle::record_ref() const {
  if (!handle_) return nullptr;
  return std::get_deleter<LastHandle>(handle_)->record;
}

h2::H2PeerConnection* PeerHandle::h2() const {
  // The transport check is what makes the static_cast valid; an empty handle gives null.
  return handle_ && handle_->transport() == Transport::H2 ? static_cast<h2::H2PeerConnection*>(handle_.get()) : nullptr;
}

h3::H3PeerConnection* PeerHandle::h3() const {
  return handle_ && handle_->transport() == Transport::H3 ? static_cast<h3::H3PeerConnection*>(handle_.get()) : nullptr;
}

std::shared_ptr<h2::H2PeerConnection> PeerHandle::h2_record() const {
  return h2() ? std::static_pointer_cast<h2::H2PeerConnection>(record_ref()) : nullptr;
}

std::shared_ptr<h3::H3PeerConnection> PeerHandle::h3_record() const {
  return h3() ? std::static_pointer_cast<h3::H3PeerConnection>(record_ref()) : nullptr;
}

}  // namespace orvanta_p2p::server::connection
