#pragma once
// A simulated network between the client and the server on a virtual clock: every datagram gets a
// delivery time (one-way delay plus seeded jitter), and a seeded random source decides loss,
// reordering, corruption and ECN stripping. Scenario hooks may rewrite or drop datagrams.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "common/socket_addr.hpp"
#include "common/time.hpp"

namespace velk_loopback {

using common::Duration;
using common::Instant;
using common::SocketAddr;

enum class Dir : uint8_t { ToServer, ToClient };

struct Datagram {
  Dir dir = Dir::ToServer;
  SocketAddr from;
  SocketAddr to;
  uint8_t ecn = 0;  // the two IP ECN bits
  std::vector<uint8_t> bytes;
  Instant deliver_at;
  uint64_t seq = 0;
};

struct LinkOptions {
  double loss = 0;           // each direction, after the first `spare_first` datagrams
  double reorder = 0;        // share of datagrams held back by an extra delay
  double corrupt = 0;        // share of datagrams with a flipped bit
  double truncate = 0;       // share of datagrams cut short
  bool bleach_ecn = false;   // clear ECN marks in both directions
  Duration one_way = std::chrono::milliseconds(10);
  std::size_t spare_first = 4;  // the handshake's first flights are never lost
};

struct LinkStats {
  uint64_t sent = 0, lost = 0, corrupted = 0, truncated = 0, reordered = 0, dropped_by_hook = 0;
  // A hash of every datagram handed to the link (direction, addresses, size, virtual time): equal
  // for two runs that exchanged the same datagrams at the same times (contents are encrypted
  // under fresh keys each run, so they are left out).
  uint64_t trace = 0xcbf29ce484222325ull;
};

class Link {
 public:
  Link(LinkOptions o, uint64_t seed) : opts_(o), rng_(seed) {}

  // A scenario's rewrite; returning false drops the datagram.
  std::function<bool(Datagram&)> hook;

  void send(Instant now, Datagram d) {
    ++stats.sent;
    note(uint64_t(d.dir));
    note(uint64_t((now - Instant{}).count()));
    note(std::hash<std::string>{}(d.from.to_string() + d.to.to_string()));
    note(d.bytes.size());
    ++count_[std::size_t(d.dir)];
    if (hook && !hook(d)) {
      ++stats.dropped_by_hook;
      return;
    }
    const bool spared = count_[std::size_t(d.dir)] <= opts_.spare_first;
    if (!spared && chance(opts_.loss)) {
      ++stats.lost;
      return;
    }
    if (opts_.bleach_ecn) d.ecn = 0;
    if (!spared && !d.bytes.empty() && chance(opts_.corrupt)) {
      ++stats.corrupted;
      std::uniform_int_distribution<std::size_t> pos(0, d.bytes.size() * 8 - 1);
      std::size_t bit = pos(rng_);
      d.bytes[bit / 8] ^= uint8_t(1u << (bit % 8));
    }
    if (!spared && d.bytes.size() > 1 && chance(opts_.truncate)) {
      ++stats.truncated;
      std::uniform_int_distribution<std::size_t> len(1, d.bytes.size() - 1);
      d.bytes.resize(len(rng_));
    }
    Duration delay = opts_.one_way;
    if (!spared && chance(opts_.reorder)) {
      ++stats.reordered;
      delay += std::chrono::milliseconds(3);
    }
    d.deliver_at = now + delay;
    d.seq = next_seq_++;
    queue_.push(std::move(d));
  }

  std::optional<Instant> next_delivery() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.top().deliver_at;
  }
  // The next datagram due at `now`, in delivery order.
  std::optional<Datagram> pop_due(Instant now) {
    if (queue_.empty() || queue_.top().deliver_at > now) return std::nullopt;
    Datagram d = queue_.top();
    queue_.pop();
    return d;
  }
  void set_loss(double p) { opts_.loss = p; }
  void set_bleach(bool b) { opts_.bleach_ecn = b; }
  std::mt19937_64& rng() { return rng_; }

  LinkStats stats;

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  void note(uint64_t v) { stats.trace = (stats.trace ^ v) * 0x100000001b3ull; }
  struct Later {
    bool operator()(const Datagram& a, const Datagram& b) const {
      return a.deliver_at != b.deliver_at ? a.deliver_at > b.deliver_at : a.seq > b.seq;
    }
  };
  LinkOptions opts_;
  std::mt19937_64 rng_;
  std::priority_queue<Datagram, std::vector<Datagram>, Later> queue_;
  uint64_t next_seq_ = 0;
  uint64_t count_[2] = {0, 0};
};

}  // namespace velk_loopback
