#pragma once
// The connections of a process over all its transports, each counted from its admission (a QUIC
// attempt taken on, a TCP connection accepted) to its end, with each source's part of them (an
// IPv4 address, or an IPv6 /64, which one host commonly holds whole). A budget of `max` units, one
// a connection, with an open part of half of it: a new connection gets a slot while fewer than
// `max` are taken and, once half of them are, only while its source holds less than its share, so
// that no one host fills what is left; below half, a source may take any number (many peers
// behind one address on a server with room to spare). Thread-safe: the budget's one mutex, taken
// once per connection at its start and once at its end. A refusal is counted by its reason (the
// limit reached, or the source at its share), and written at WARN within the limit's log budget
// when it is given the texts. (Places anyone can take without proving anything, the handshakes in
// progress, are common/handshake_places.hpp.)
#include <cstddef>
#include <memory>

#include "common/socket_addr.hpp"
#include "common/source_budget.hpp"

namespace common {

class ConnectionLimit;

// A connection's place in the limit, given back when the slot goes. Empty: no place was had.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& o) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& o) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  explicit operator bool() const { return limit_ != nullptr; }
  // Gives the place back at once.
  void release();

 private:
  friend class ConnectionLimit;
  ConnectionSlot(std::shared_ptr<ConnectionLimit> limit, const IpAddr& source);

  std::shared_ptr<ConnectionLimit> limit_;
  IpAddr source_;  // as counted
};

class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  // Of `max` connections, a source holds at most 1/kShareDivisor (at least one) once the open
  // part, half of them, is taken.
  static constexpr std::size_t kShareDivisor = 32;

  static std::shared_ptr<ConnectionLimit> create(std::size_t max, HoldBackWarnings warnings = {});

  // A slot for a new connection from `remote`, or an empty one when it may not have one (a
  // refusal, counted).
  ConnectionSlot take(const SocketAddr& remote);
  // Whether `take` would give `remote` a slot now (other threads may take it first).
  bool admits(const SocketAddr& remote) const { return budget_.fits(remote.ip, 1); }
  // Counts the refusal of a connection from `remote` that `admits` turned away.
  void refuse(const SocketAddr& remote, Instant now) { budget_.note_held_back(remote.ip, 1, now); }
  // Connections refused for `why` since it was made.
  uint64_t refused(HoldBack why) const { return budget_.held_back(why); }

  std::size_t max() const { return budget_.capacity(); }
  std::size_t share() const { return budget_.share(); }
  std::size_t open_part() const { return budget_.open_part(); }
  std::size_t in_use() const { return budget_.held(); }
  // What the source of `remote` holds.
  std::size_t held_by(const SocketAddr& remote) const { return budget_.held_by(remote.ip); }

  explicit ConnectionLimit(std::size_t max, HoldBackWarnings warnings = {});
  ConnectionLimit(std::size_t max, std::size_t share, std::size_t open_part, HoldBackWarnings warnings);
  ~ConnectionLimit();

 private:
  friend class ConnectionSlot;

  SourceBudget budget_;
};

}  // namespace common
