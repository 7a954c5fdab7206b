#pragma once
// The driver of one HTTP/2 peer connection: each pass takes the record's mutex once and runs,
// in order, the request stage, the /signal reader, the MASQUE tunnels, the inbox of forwarded
// capsules, the /signal writer and the hand-over of the connection's events to the server
// endpoint. Every loop is bounded (160), so a busy connection is served in many short passes; a
// pass that did work wakes its task again, an idle one leaves its waker in the record (and, a
// while after the last busy one, gives back what the connection kept for its traffic). The inbox
// hands a full queue to the writer before it takes more, so that only what the /signal stream
// cannot take gives way.
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "common/async/poll_timer.hpp"
#include "common/async/waker.hpp"
#include "orvanta-p2p/server/connection/h2/peer_probe.hpp"
#include "orvanta-p2p/server/connection/h2/record.hpp"
#include "orvanta-p2p/server/connection/idle_release.hpp"

namespace orvanta_p2p::server::connection::h2 {

inline constexpr std::size_t kPassLimit = 160;
inline constexpr std::size_t kSignalMinReserve = 8192;
inline constexpr common::Duration kNoCapacityWarnAfter = std::chrono::seconds(5);
using DriverResult = std::expected<void, PeerConnectionError>;

class H2PeerDriver {
 public:
  // With an executor, a writer stalled on the peer's window is woken at the warning's time even
  // when the peer sends nothing, so the warning is not left to chance, and a connection that went
  // idle gives its memory back on time (without one, on its first idle pass after that time).
  explicit H2PeerDriver(std::shared_ptr<H2PeerConnection> record,
                        std::optional<boost::asio::any_io_executor> executor = std::nullopt)
      : record_(std::move(record)), executor_(std::move(executor)) {}

  // One pass. Ready with success once the connection is closed and its last events went out;
  // ready with EndpoingDriverFutureDropped when the endpoint's inbox is gone.
  std::optional<DriverResult> poll(const common::async::Waker& self);
  // The pass handed over with `H2PeerConnection::run_with_driver`, run outside the record's
  // lock; true once there is none (left) to run. Call after every `poll`, also once that is ready.
  bool poll_follower(const common::async::Waker& self);

 private:
  // `released` says whether the pass gave back what the quiet connection held.
  std::optional<DriverResult> poll_locked(H2PeerState& st, H2PeerConnection::Locked& l, const common::async::Waker& self,
                                          bool& released);
  std::shared_ptr<H2PeerConnection> record_;
  std::optional<boost::asio::any_io_executor> executor_;
  // Made when a pass needs a wake-up at a time and given back with the idle release, so that a
  // connection that stays idle holds none.
  std::unique_ptr<common::async::PollTimer> timer_;
  IdleRelease idle_;
  PeerProbe probe_;
  DriverFollower follower_;
};

// The stages of a pass over the locked state; each returns whether it made progress.
namespace stages {
bool requests(H2PeerConnection& rec, H2PeerState& st, const common::async::Waker& self);
bool signal_reader(H2PeerConnection& rec, H2PeerState& st, const common::async::Waker& self, common::Instant now);
// Whether a stream of the connection waits on the peer: its capsule counts in the capsule budget.
bool waits_on_peer(const H2PeerState& st);
// The peer answered no probe: the streams that wait on it end, each with what its capsule held or
// waited for in the budget (/signal cancelled with CANCEL, a tunnel ended); the connection, its
// other streams and tunnels go on.
void give_up_awaited(H2PeerConnection& rec, H2PeerState& st);
// The MASQUE tunnels: their I/O, local deliveries both ways, removal of those that ended.
bool tunnels(H2PeerState& st, const common::async::Waker& self, common::Instant now);
// The progress flag, or the error that ends the pass (the inbox has ended).
std::expected<bool, PeerConnectionError> inbox(H2PeerConnection& rec, H2PeerState& st, const common::async::Waker& self,
                                               common::Instant now);
bool signal_writer(H2PeerConnection& rec, H2PeerState& st, const common::async::Waker& self, common::Instant now);
// Memory kept for a busy connection goes back.
void release_idle(H2PeerState& st);
}  // namespace stages

}  // namespace orvanta_p2p::server::connection::h2
