#pragma once
// A counted handle on a registered peer connection of either transport. Dropping it gives the
// count back; the release of the last one closes the connection.
#include <cstdint>
#include <memory>
#include <optional>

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

  // False once given back (reset, or moved from).
  explicit operator bool() const { return static_cast<bool>(record_); }
  Kind kind() const { return is_h2(record_.get()) ? Kind::H2 : Kind::H3; }
  uint64_t stable_id() const;
  // The record when the connection is of that transport, else null.
  h2::H2PeerConnection* h2() const {
    return record_ && kind() == Kind::H2 ? static_cast<h2::H2PeerConnection*>(untag(record_.get())) : nullptr;
  }
  h3::H3PeerConnection* h3() const {
    return record_ && kind() == Kind::H3 ? static_cast<h3::H3PeerConnection*>(untag(record_.get())) : nullptr;
  }
  // A plain (not counted) reference to the record, sharing its ownership; empty (owning nothing)
  // for the other transport, so that it cannot keep the record alive while it reads as null.
  std::shared_ptr<h2::H2PeerConnection> h2_record() const {
    auto* r = h2();
    return r ? std::shared_ptr<h2::H2PeerConnection>(record_, r) : nullptr;
  }
  std::shared_ptr<h3::H3PeerConnection> h3_record() const {
    auto* r = h3();
    return r ? std::shared_ptr<h3::H3PeerConnection>(record_, r) : nullptr;
  }
  // Another counted handle on the same connection.
  PeerConnection clone_handle() const;
  // Closes the connection because a newer one of the same peer and transport replaced it:
  // HTTP/2 with Superseded, HTTP/3 with application close 1 "superseded".
  void close_superseded() const;
  void reset();

 private:
  friend class PeerSlot;
  PeerConnection() = default;
  // The record in one owning pointer of either type, its kind in the stored pointer's low bit
  // (records are word-aligned): two words where one pointer of each type took four, in every
  // peer table entry's slots and every peer's service.
  static constexpr uintptr_t kH2Tag = 1;
  static void* tag_h2(void* p) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) | kH2Tag); }
  static bool is_h2(const void* p) { return (reinterpret_cast<uintptr_t>(p) & kH2Tag) != 0; }
  static void* untag(void* p) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~kH2Tag); }
  std::shared_ptr<void> record_;
};

// A peer table slot: a handle or none, kept in the handle's own two words (an empty handle is
// none) rather than in an optional's three.
class PeerSlot {
 public:
  explicit operator bool() const { return static_cast<bool>(c_); }
  const PeerConnection* operator->() const { return &c_; }
  const PeerConnection& operator*() const { return c_; }
  void emplace(PeerConnection c) { c_ = std::move(c); }
  // What the slot held, leaving it empty.
  std::optional<PeerConnection> take() {
    if (!*this) return std::nullopt;
    return std::optional<PeerConnection>(std::move(c_));
  }
  // Gives the handle back (its count with it).
  void reset() { c_.reset(); }

 private:
  PeerConnection c_;
};

}  // namespace orvanta_p2p::server::connection
