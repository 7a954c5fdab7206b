#pragma once
// The shared record of one connection and its lock guard. Every handle operation and every driver
// pass holds the record's mutex for its whole work; wakers and notifiers are called with it held
// (they never run a task inline).
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/small_mutex.hpp"
#include "blocked_wakers.hpp"
#include "wait_slot.hpp"
#include "common/async/broadcast.hpp"
#include "common/boxed_optional.hpp"
#include "common/async/channel.hpp"
#include "common/async/notify.hpp"
#include "velk-proto/connection/connection.hpp"
#include "common/slim_optional.hpp"
#include "velk-proto/connection/streams/state.hpp"
#include "velk/connection.hpp"

namespace velk {

using EndpointEventSender = common::async::Sender<std::pair<ConnectionHandle, velk_proto::EndpointEvent>>;

inline constexpr std::string_view kConnectionTarget = "velk::connection";
// How long a connection stays quiet (no event, no transmit) before it gives back the memory its
// traffic grew: long against a burst's gaps, so that a busy connection never releases and regrows.
inline constexpr common::Duration kIdleRelease = std::chrono::seconds(1);
// Path events kept for a subscriber that falls behind.
inline constexpr std::size_t kPathEventsKept = 32;

// The kinds of wait on a connection, as indices into its notification group: stream credit and
// incoming streams by Dir (Bi = 0, Uni = 1), datagrams, the end, the handshake's outcome, an
// unanswered probe of the watched peer.
inline constexpr std::size_t kWaitCredit = 0;
inline constexpr std::size_t kWaitIncoming = 2;
inline constexpr std::size_t kWaitDatagram = 4;
inline constexpr std::size_t kWaitClosed = 5;
inline constexpr std::size_t kWaitConnected = 6;
inline constexpr std::size_t kWaitUnanswered = 7;
inline constexpr std::size_t kWaitKinds = 8;
inline constexpr std::size_t wait_credit(Dir d) { return kWaitCredit + std::size_t(d); }
inline constexpr std::size_t wait_incoming(Dir d) { return kWaitIncoming + std::size_t(d); }

struct ConnectionState {
  ConnectionState(ConnectionHandle handle, std::unique_ptr<velk_proto::connection::Connection> conn,
                  EndpointEventSender endpoint_events, common::async::Receiver<ConnectionDriverEvent> driver_events,
                  std::unique_ptr<DatagramSender> sender, std::shared_ptr<RuntimeBinding> runtime);
  // The record goes with its last reference: the endpoint hears that the connection is gone
  // unless it heard it already.
  ~ConnectionState();
  ConnectionState(const ConnectionState&) = delete;

  // Stores the error (the last one wins) and wakes every waiter, so that each finds it.
  void terminate(velk_proto::ConnectionError error);
  // Takes the stored driver waker and wakes it.
  void wake_driver();
  // A registry counter for the path (with the mutex held).
  std::shared_ptr<std::atomic<std::size_t>> register_path(PathId id);
  // With the mutex held: whether users hold a handle of the path.
  bool path_registered(PathId id) const { return path_handles && path_handles->registry.contains(id); }
  // With the mutex held: the path's last handle is gone.
  void unregister_path(PathId id);
  bool is_open() const { return conn->is_open(); }
  // Reports Draining to the endpoint once.
  void report_draining();
  // What a connection quiet for kIdleRelease gives back: the queues and rings its traffic grew.
  void release_idle_memory();

  common::SmallMutex mu;
  // The endpoint's handle of the connection, a reused slot number (lowest first), in the room the
  // lock leaves.
  const uint32_t handle_value;
  ConnectionHandle handle() const { return ConnectionHandle{handle_value}; }
  std::unique_ptr<velk_proto::connection::Connection> conn;
  // A batch the socket did not take yet, with its transmit (batches are built in a buffer of the
  // thread): boxed together, since a socket that refuses a batch is rare and every connection
  // would otherwise carry the room of both.
  struct HeldBatch {
    velk_proto::Transmit transmit;
    std::vector<uint8_t> bytes;
  };
  common::BoxedOptional<HeldBatch> held_batch;
  std::size_t held_batch_size() const { return held_batch ? held_batch->bytes.size() : 0; }
  std::size_t held_batch_capacity() const { return held_batch ? held_batch->bytes.capacity() : 0; }
  // Boxed: set once, when the connection ends.
  common::BoxedOptional<velk_proto::ConnectionError> error;
  // Where the timer is set, while `timer_set` (the flag sits with the others, not padded out
  // beside the instant).
  Instant timer_at{};
  // When the connection, quiet since its last event or transmit, gives back what traffic grew.
  common::SlimOptional<Instant> idle_release_at;
  common::async::Receiver<ConnectionDriverEvent> driver_events;
  EndpointEventSender endpoint_events;
  BlockedWakers blocked_writers;
  BlockedWakers blocked_readers;
  // The paths users hold handles of, with the final statistics of those discarded meanwhile:
  // in a box made by the first handle and given back with the last one, since a connection's
  // users hold a path's handle only for a moment (an address look-up), if ever.
  struct PathHandles {
    std::map<PathId, std::shared_ptr<std::atomic<std::size_t>>> registry;
    std::map<PathId, PathStats> retained_stats;
  };
  std::unique_ptr<PathHandles> path_handles;
  // Made by the first subscriber: events sent while nobody listens are dropped either way, and
  // most connections' users never ask.
  common::async::BroadcastSender<PathEvent> path_events;
  std::unique_ptr<DatagramSender> sender;
  std::shared_ptr<RuntimeBinding> runtime;
  Waker driver_waker;
  std::unique_ptr<DriverTimer> timer;
  bool connected = false;
  bool timer_set = false;
  // What the endpoint heard of this connection's end.
  bool draining_reported = false;
  bool drained_reported = false;
  // QuicConnection handles minus one (the first handle is not counted). Beside the flags, in the
  // room they leave: a connection has a handful of handles.
  std::atomic<int32_t> handle_count{0};
  // What tasks wait for, in one record made by the first wait (see the Wait* indices).
  common::async::LazyNotifyGroup<kWaitKinds> waits;
  const uint64_t stable_id;
};

// The record's lock. With the wake flag set, unlocking wakes the driver.
class StateLock {
 public:
  explicit StateLock(ConnectionState& s, bool wake = false) : s_(s), lk_(s.mu), wake_(wake) {}
  ~StateLock() { unlock(); }
  StateLock(const StateLock&) = delete;
  void set_wake(bool w) { wake_ = w; }
  void unlock() {
    if (!lk_.owns_lock()) return;
    if (wake_) s_.wake_driver();
    lk_.unlock();
  }

 private:
  ConnectionState& s_;
  std::unique_lock<common::SmallMutex> lk_;
  bool wake_;
};

}  // namespace velk
