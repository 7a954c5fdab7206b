#pragma once
// The places of handshakes in progress: connections whose peer has proven nothing yet (a TCP
// connection in its TLS handshake, a QUIC handshake), which anyone can open at no cost. While
// places are free anyone gets one, whatever its source already holds: many peers behind one
// address that start together all get in (QUIC's endpoint, before it asks for a place, still
// admits at most 32 attempts of clients that proved their address and 32 of clients that did not
// per source, and sends a Retry or keeps waiting what comes beyond). Once all are taken, a
// newcomer takes the place whose peer has been silent longest, by what that peer did, never by
// the address it shares:
//   - a peer heard from is silent since it was last heard: said as "stopped" once that is
//     `stopped`, else as "longest silent";
//   - a peer that has sent nothing yet is silent since its place was taken, and once that is
//     `first_bytes_within` (its first bytes, sent right behind the ACK that made the accept
//     return, may be unread until then) it counts `unheard_allowance` more: a connection that
//     never sends gives way before one heard as long ago, and before an honest peer silent a round
//     trip while it waits for the server, while a peer whose first bytes come late (its first
//     segment lost, a proxy in between) goes only after places silent a second longer than it;
//     ties go to the one that sent nothing.
// How many places the peer's source holds plays no part: many peers behind one address are as
// safe as one. Whoever fills the places with connections it does not drive pays with them; to
// make an honest peer's handshake the longest silent it must be heard from on every other place
// more lately than that peer, whose silence is about a round trip (the README states what that
// costs). Only a newcomer that may take no one's place is refused.
//
// The place taken is told to its holder (`poll_evicted`), which ends its connection at once; it
// gives nothing back when it goes. A peer shows it is there by what its holder accepts from it:
// any byte of a TCP connection, a QUIC packet that decrypts (a forged or corrupt datagram does
// not). Its holder stamps it (`heard`) for each; the first stamp takes the places' one mutex, and
// then one at most every `stopped` / 16 (190 ms at 3 s): a peer's silence is measured to within
// that, and a peer that sends much costs a look at the clock it was given. A refusal and each
// place taken are counted (by why) and written at WARN within a log budget when the texts are
// given; each place taken also at DEBUG, naming the peer whose handshake it was, so that one can
// tell whose handshake was closed and why.
// Thread-safe; the places read no clock: holders pass `now` in.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/async/waker.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"

namespace common {

// Why a handshake's place went to a newcomer.
enum class Eviction : uint8_t { SentNothing, Stopped, LongestSilent };
inline constexpr std::size_t kEvictionKinds = 3;
// "sent_nothing", "stopped", "longest_silent": a metric's label.
std::string_view eviction_label(Eviction why);
// What it says in a log line or an error: "its peer sent nothing", ...
std::string_view eviction_text(Eviction why);

// The WARN lines of a set of places, written under `target`: a newcomer refused (`full`) and a
// place taken from a handshake (`evicted`), each naming the places and what to do. Empty: none.
struct PlaceWarnings {
  std::string_view target;
  std::string_view name;  // of the places, in every line: "TLS handshakes"
  std::string_view full;
  std::string_view evicted;
};

class HandshakePlaces;

// One handshake's place, given back when it goes. Empty: none was had.
class HandshakePlace {
 public:
  HandshakePlace() noexcept;
  HandshakePlace(HandshakePlace&& o) noexcept;
  HandshakePlace& operator=(HandshakePlace&& o) noexcept;
  HandshakePlace(const HandshakePlace&) = delete;
  ~HandshakePlace();

  explicit operator bool() const { return places_ != nullptr; }
  // Gives the place back at once.
  void release();
  // Its peer was heard at `now` (any byte from it).
  void heard(Instant now) {
    if (places_ && (!stamped_ || now >= *stamped_ + stamp_every_)) stamp(now);
  }
  // Why its place went to a newcomer; none while it holds it, and `waker` (the latest given) is
  // woken when it goes.
  std::optional<Eviction> poll_evicted(const async::Waker& waker);
  // The same without a waker.
  std::optional<Eviction> evicted() const;

  // Its record in the places, private to the implementation.
  struct Ticket;

 private:
  friend class HandshakePlaces;
  HandshakePlace(std::shared_ptr<HandshakePlaces> places, std::unique_ptr<Ticket> ticket,
                 std::optional<Instant> stamped, Duration stamp_every);
  void stamp(Instant now);

  std::shared_ptr<HandshakePlaces> places_;
  std::unique_ptr<Ticket> ticket_;
  // The holder's own: when its place was last stamped (none: its peer not heard yet), and how
  // often at most.
  std::optional<Instant> stamped_;
  Duration stamp_every_{};
};

// How a set of places weighs its peers' silence (see above).
struct PlaceRule {
  // A peer not heard from for this long has stopped. An honest peer in a handshake is silent
  // while it waits for the server: about a round trip, and when a flight is lost a loss recovery
  // more, until its probe timeout sends again (QUIC: a second before an RTT sample, three round
  // trips after one) or the server's retransmission timeout brings the flight it waits for (TCP:
  // a second, or three round trips). Below 500 ms of round trip that is at most 1.5 s; 3 s leaves
  // room for a second loss or a slow host. It names why a place went and sets how often a holder
  // stamps its place.
  Duration stopped = std::chrono::seconds(3);
  // A TCP peer's first bytes come right behind the ACK that makes the server's accept return, and
  // its holder hears them once its first read is done, which a busy server may put off for a few
  // milliseconds: until then a place that sent nothing counts its age alone. Else the newcomers of
  // a host that sends a byte at once would take the place of every honest peer accepted just
  // before them.
  Duration first_bytes_within = std::chrono::milliseconds(50);
  // What a place that has sent nothing counts beyond its age from then on: more than an honest
  // peer's round trip, so that connections that never send give way before handshakes waiting for
  // the server, and no more, since every millisecond of it is one an honest peer whose first bytes
  // come late (a lost first segment is sent again 200 ms or more later) holds its place less.
  Duration unheard_allowance = std::chrono::seconds(1);
};

class HandshakePlaces : public std::enable_shared_from_this<HandshakePlaces> {
 public:
  // `max` places (at least one), weighed by `rule`.
  static std::shared_ptr<HandshakePlaces> create(std::size_t max, PlaceWarnings warnings = {}, PlaceRule rule = {});

  // A place for a new handshake from `remote` at `now`, whose peer is heard already (`heard`: a
  // QUIC Initial that decrypted, bytes waiting at a TCP accept) or not yet. When all are taken,
  // another's place by the rule above (unless `may_evict` is false: a newcomer that has proven nothing, not even
  // its address), else none: a refusal, counted.
  HandshakePlace take(const SocketAddr& remote, Instant now, bool heard, bool may_evict = true);
  // Whether all places are taken: a newcomer gets one only by taking another's (read without the
  // lock; other threads may change it).
  bool full() const { return in_use() >= max_; }
  // Counts the refusal of a newcomer from `remote` that its holder turned away by itself, seeing
  // the places full, and warns.
  void refuse(const SocketAddr& remote, Instant now);

  std::size_t max() const { return max_; }
  const PlaceRule& rule() const { return rule_; }
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  // What the source of `remote` (an IPv4 address, or an IPv6 /64) holds.
  std::size_t held_by(const SocketAddr& remote) const;
  // Newcomers refused, and places taken from handshakes by why, since it was made.
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  uint64_t evicted(Eviction why) const { return evicted_[std::size_t(why)].load(std::memory_order_relaxed); }

  HandshakePlaces(std::size_t max, PlaceWarnings warnings, PlaceRule rule);
  ~HandshakePlaces();

  // The places' state under their mutex, private to the implementation.
  struct State;

 private:
  friend class HandshakePlace;
  void heard(HandshakePlace::Ticket& t, Instant now);
  void release(HandshakePlace::Ticket& t);
  std::optional<Eviction> poll_evicted(HandshakePlace::Ticket& t, const async::Waker* waker);
  void warn_refused(const SocketAddr& remote, std::size_t source_holds, Instant now);
  std::string_view target() const;

  const std::size_t max_;
  const PlaceRule rule_;
  const PlaceWarnings warnings_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<uint64_t> refused_{0};
  std::array<std::atomic<uint64_t>, kEvictionKinds> evicted_{};
  std::unique_ptr<State> state_;
};

}  // namespace common
