#pragma once
// A counted handle on a registered peer connection of either transport: an owning pointer to the
// record whose own count is the handle count. The lifecycle task and the peer table hold handles;
// the drivers hold plain references (the record's own `shared_ptr`), which count nothing. When the
// last handle goes, the record's transport ends the connection; the record itself lives on while
// a plain reference remains.
#include <cstdint>
#include <memory>

#include "orvanta-p2p/server/connection/peer_record.hpp"

namespace orvanta_p2p::server::connection {

namespace h2 {
class H2PeerConnection;
}
namespace h3 {
class H3PeerConnection;
}

class PeerHandle {
 public:
  // None.
  PeerHandle() = default;
  // The first handle of a record that has none yet.
  static PeerHandle adopt(std::shared_ptr<PeerRecord> record);
  PeerHandle(PeerHandle&&) noexcept = default;
  PeerHandle& operator=(PeerHandle&&) noexcept = default;
  // Another handle is made with `clone_handle`, so that every count taken reads as one.
  PeerHandle(const PeerHandle&) = delete;
  PeerHandle& operator=(const PeerHandle&) = delete;

  PeerHandle clone_handle() const;
  // Gives the handle back (the last one ends the connection); none afterwards.
  void reset() { handle_.reset(); }

  explicit operator bool() const { return static_cast<bool>(handle_); }
  PeerRecord* get() const { return handle_.get(); }
  PeerRecord* operator->() const { return handle_.get(); }
  PeerRecord& operator*() const { return *handle_; }

  // The record when the connection is of that transport, else null.
  h2::H2PeerConnection* h2() const;
  h3::H3PeerConnection* h3() const;
  // A plain reference (not counted) sharing the record's own ownership; null for the other
  // transport, so that it never keeps a record alive while it reads as none.
  std::shared_ptr<h2::H2PeerConnection> h2_record() const;
  std::shared_ptr<h3::H3PeerConnection> h3_record() const;

 private:
  // The handles' shared deleter: it holds the record's own reference and, when the last handle
  // goes, tells the record before it lets go.
  struct LastHandle {
    std::shared_ptr<PeerRecord> record;
    void operator()(PeerRecord*) noexcept;
  };
  std::shared_ptr<PeerRecord> record_ref() const;

  std::shared_ptr<PeerRecord> handle_;
};

}  // namespace orvanta_p2p::server::connection
