#pragma once
// The driver of one HTTP/3 peer connection. Each pass takes the record's mutex once and runs, in
// order: the next request (only while no response is pending; meanwhile the request streams are
// still read, so that their heads stay bounded) and its routing; the pending
// response; the /signal stream's incoming capsules; the MASQUE steps (HTTP datagrams, tunnels,
// local deliveries, removal of ended tunnels); the inbox of forwarded capsules; the QUIC path
// events; the /signal writer; the events for the server endpoint; then finish or wait. Loops
// are bounded, so a busy connection is served in many short passes: a pass that found work
// wakes its task again at once, an idle one leaves its waker in the record.
#include <concepts>
#include <expected>
#include <memory>
#include <optional>

#include "common/async/poll_timer.hpp"
#include "common/async/waker.hpp"
#include "orvanta-p2p/server/connection/h3/record.hpp"
#include "orvanta-p2p/server/connection/idle_release.hpp"
#include "velk/runtime.hpp"
#include "velk/wait.hpp"

namespace orvanta_p2p::server::connection::h3 {

inline constexpr std::size_t kSignalReadsPerPass = 160;
inline constexpr std::size_t kWriterTurnsPerPass = 160;

using DriverResult = std::expected<void, PeerConnectionError>;

class H3PeerDriver {
 public:
  explicit H3PeerDriver(std::shared_ptr<H3PeerConnection> record) : record_(std::move(record)) {}
  // One pass. Ready once the connection is marked closed and its last events went out (the QUIC
  // connection closed), or with EndpoingDriverFutureDropped when the endpoint's inbox is gone.
  std::optional<DriverResult> poll(const common::async::Waker& self);
  // Polled only while running: until `finish`.
  bool running() const { return static_cast<bool>(record_); }
  // After the pass that was ready: lets go of the record and the timer.
  void finish() {
    owed_.reset();
    stall_timer_.reset();
    unanswered_.reset();
    record_.reset();
  }

 private:
  std::optional<DriverResult> poll_locked(H3PeerState& st, H3PeerConnection::Locked& l, const common::async::Waker& self);
  // The empty signal queue keeps its blocks while capsules pass and gives them back once the
  // connection has been idle for kIdleRelease. What that rule needs (when the connection was last
  // busy, when to look again, the timer that wakes the driver then) is one box, made by the first
  // busy pass and given back with the release: an idle peer's driver keeps none of it, and a
  // burst of traffic costs one allocation, as the timer alone did.
  struct OwedRelease {
    IdleRelease idle;
    std::optional<common::async::PollTimer> timer;  // made when a run ends with the release owed
  };
  // After a pass: tells the QUIC connection whether it waits on the peer (a stream's capsule
  // counts in the capsule budget, waiting for its grant or granted and not complete: it then
  // probes the peer), gives up those capsules and their streams once a probe went unanswered, and
  // wakes the driver when the granted capsule /signal is in the middle of is due to have advanced.
  void watch_peer_capsules(H3PeerState& st, const common::async::Waker& self, bool& again);
  std::shared_ptr<H3PeerConnection> record_;
  std::unique_ptr<OwedRelease> owed_;  // while a release is owed
  // Wakes the driver when the granted capsule /signal is in the middle of is due; made by the
  // first such capsule and given back with the idle release.
  std::unique_ptr<common::async::PollTimer> stall_timer_;
  bool watching_ = false;  // as the QUIC connection was last told
  // The wait for an unanswered probe, while watching: boxed, as few connections ever watch.
  std::unique_ptr<velk::WaitSlot> unanswered_;
};

// Logs how a driver that ended with an error ended.
void log_driver_end(const DriverResult& r);

// The peer's service: its life from authentication on, polled with the task's waker and whether
// the driver has finished (true once it is done), and whether it is done.
template <typename S>
concept PeerService = requires(S& s, const S& c, const common::async::Waker& w) {
  { s.poll(w, true) } -> std::same_as<bool>;
  { c.done() } -> std::same_as<bool>;
};

// Starts the connection's driver task on the QUIC layer's runtime, with the peer's service in the
// same task, polled after each of the driver's passes and outside the record's lock: an idle peer
// keeps one task, and the driver and its service one block. The task holds a plain reference to
// the record, not a handle, and ends once both are done.
template <PeerService Service>
void spawn_h3_peer_driver(std::shared_ptr<H3PeerConnection> record, velk::RuntimeBinding& runtime, Service service) {
  runtime.spawn([driver = H3PeerDriver(std::move(record)), service = std::move(service)](const common::async::Waker& self) mutable {
    if (driver.running()) {
      if (auto r = driver.poll(self)) {
        driver.finish();
        log_driver_end(*r);
      }
    }
    if (!service.done()) (void)service.poll(self, !driver.running());
    return !driver.running() && service.done();
  });
}

// With the lock held: the 200 of an accepted /signal goes out on the /signal stream, which is
// taken out of its slot meanwhile.
void queue_signal_response(H3PeerState& st, http3::ResponseHead head);
// With the lock held: ends the /signal channel (SignalClosed, queue emptied, stream let go). The
// claim stays: a second CONNECT /signal is refused.
void close_signal_stream(H3PeerState& st);

}  // namespace orvanta_p2p::server::connection::h3
