#pragma once
// What every peer connection record is, whichever transport carries it: its identity (key,
// registration id, transport), the one mutex around its state, the state both transports keep
// under it (`PeerState`: signalling, the channels to and from the server endpoint, the close),
// the wait for the /signal claim, and what the peer table asks of any record (supersede). The
// records of each transport (`h2::H2PeerConnection`, `h3::H3PeerConnection`) derive from it and
// add only what their transport needs; `PeerHandle` (peer_handle.hpp) counts the handles on it.
//
// A connection closes once: the first reason is kept (later ones are dropped) and Closed is
// queued for the endpoint in the same locked step.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/async/channel.hpp"
#include "common/async/lazy_notify.hpp"
#include "common/async/notify.hpp"
#include "common/async/waker.hpp"
#include "common/boxed_optional.hpp"
#include "common/small_mutex.hpp"
#include "orvanta-p2p-proto/pub_key.hpp"
#include "orvanta-p2p/proto/server/connection/peer_protocol_state.hpp"
#include "orvanta-p2p/server/config.hpp"
#include "orvanta-p2p/server/connection/error.hpp"
#include "orvanta-p2p/server/connection/masque_shared.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"
#include "orvanta-p2p/server/registry.hpp"

namespace orvanta_p2p::server::connection {

using endpoint::InboxMessage;
using endpoint::PeerHandleId;
using endpoint::RoutedEvent;
using orvanta_p2p_proto::PubKey;
using proto::server::connection::PeerProtocolState;

// The transport of a connection; its value is also the connection's slot in the peer table.
enum class Transport : uint8_t { H3 = 0, H2 = 1 };

// A record's claim notification is made when the first waiter registers and let go once the
// claim is announced: only the start of a peer's life waits for it.
using ClaimNotify = common::async::LazyNotify;

// What registering a connection with the server endpoint gives its record.
struct PeerRegistration {
  PeerHandleId id;
  // The address the connection was admitted from (a QUIC attempt's when its place among the
  // connections was taken, an accepted TCP connection's peer): all it holds counts against it.
  common::IpAddr source;
  common::async::Receiver<InboxMessage> inbox;  // empty: none (a record made outside a server)
  common::async::Sender<RoutedEvent> events;    // empty: the events stay queued
  SharedSettings settings;
  // Never null once the record is made: parts left empty get stand-ins.
  std::shared_ptr<const MasqueShared> masque;
};

// The state both transports keep under the record's mutex.
struct PeerState {
  PeerProtocolState protocol;  // its closed_queued is the connection's closed flag
  // The server's MASQUE parts and budgets, shared by all its connections (never null). Declared
  // before everything that holds some of a budget, so that it is let go after them: the record may
  // hold the last pointer to the budgets, once the server has gone.
  std::shared_ptr<const MasqueShared> masque;
  SignalQueue signal_queue;
  ClaimNotify claim_notify;
  common::async::Sender<RoutedEvent> event_tx;
  common::async::Receiver<InboxMessage> inbox;
  common::async::Waker driver_waker;
  // Boxed: filled once, at the end of the connection's life.
  common::BoxedOptional<PeerConnectionError> close_reason;
  // Where the connection was admitted from, for its life: its unfinished capsules, its tunnels'
  // and the capsules it sends other peers count against it, whatever paths it moves to.
  common::IpAddr source;

  PeerState(const PubKey& pk, PeerRegistration& reg);

  bool closed() const { return protocol.closed_queued; }
  // Keeps `reason` and queues Closed, unless the connection closed before; true when it did now.
  bool mark_closed(PeerConnectionError reason);
  // Hands the queued events to the endpoint with the connection's id and source. A closed endpoint
  // channel drops them (with the capsule bytes they carry).
  void send_events(PeerHandleId id);
  // Memory kept for signalling traffic goes back once the connection has been idle a while.
  void release_idle() {
    signal_queue.release_idle();
    protocol.release_idle();
  }
};

class PeerHandle;

class PeerRecord {
 public:
  PeerRecord(const PeerRecord&) = delete;
  PeerRecord& operator=(const PeerRecord&) = delete;

  Transport transport() const { return transport_; }
  // The id the endpoint registered the connection under: unique for the process's life.
  PeerHandleId handle_id() const { return id_; }
  uint64_t stable_id() const { return id_.value; }
  // Set as the record is made and never changed: reading it takes no lock.
  const PubKey& peer_key() const { return const_cast<PeerRecord*>(this)->shared_state().protocol.pk; }

  // Poll form of the wait for the /signal claim: the waiter registers on the claim notification
  // before the record is looked at, so a claim between the look and the wait is not lost.
  bool poll_signal_claimed(std::optional<common::async::Notify::Waiter>& waiter, const common::async::Waker& waker);
  boost::asio::awaitable<void> wait_signal_claimed();

  // A newer connection of the same peer and transport replaced this one.
  virtual void close_superseded() = 0;
  // No /signal channel was opened in time.
  virtual void close_unclaimed() = 0;

 protected:
  PeerRecord(Transport transport, PeerHandleId id) : id_(id), transport_(transport) {}
  ~PeerRecord() = default;

  // The shared part of the derived record's state.
  virtual PeerState& shared_state() = 0;
  // With the lock held: whether the wait for the claim is over.
  virtual bool signal_claimed_locked() = 0;

 private:
  friend class PeerHandle;
  // The last counted handle went: the transport ends the connection.
  virtual void release_last_handle() = 0;

  const PeerHandleId id_;
  const Transport transport_;

 protected:
  // Declared after the transport, with which it shares one word.
  common::SmallMutex mu_;
};

// A record with its transport's state `State` (a `PeerState`) under the mutex.
template <class State>
class PeerRecordOf : public PeerRecord {
 public:
  // The state under the record's mutex.
  class Locked {
   public:
    State* operator->() { return &rec_->state_; }
    State& operator*() { return rec_->state_; }
    void unlock() { lock_.unlock(); }
    // The end of a driver pass that leaves the connection open: one that asks for another wakes
    // its task once the lock is let go; an idle one leaves the task's waker in the record, for
    // whoever gives it work next.
    void end_pass(bool again, const common::async::Waker& self) {
      if (!again) {
        rec_->state_.driver_waker = self;
        return;
      }
      lock_.unlock();
      self.wake();
    }

   private:
    friend class PeerRecordOf;
    explicit Locked(PeerRecordOf& r) : lock_(r.mu_), rec_(&r) {}
    std::unique_lock<common::SmallMutex> lock_;
    PeerRecordOf* rec_;
  };
  Locked lock() { return Locked(*this); }

 protected:
  template <class... Args>
  PeerRecordOf(Transport transport, PeerHandleId id, Args&&... args)
      : PeerRecord(transport, id), state_(std::forward<Args>(args)...) {}
  ~PeerRecordOf() {
    // The driver never sent Closed (it ended first): the endpoint must still forget the
    // connection. Events still queued are dropped unsent.
    state_.protocol.events.clear();
    if (!state_.closed())
      (void)state_.event_tx.send(RoutedEvent{handle_id(), state_.source,
                                             proto::server::connection::PeerEvent{proto::server::connection::PeerEvent::Closed{}}});
  }

  PeerState& shared_state() override { return state_; }

  State state_;
};

// The stand-ins for the MASQUE parts a registration left empty (a test's, a fuzzer's record).
std::shared_ptr<const MasqueShared> filled_masque(std::shared_ptr<const MasqueShared> masque, const ServerSettings& settings);

}  // namespace orvanta_p2p::server::connection
