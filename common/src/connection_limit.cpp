#include "common/connection_limit.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/small_mutex.hpp"

namespace common {

namespace bi = boost::intrusive;

struct ConnectionSlot::Ticket {
  IpAddr source;  // as counted
  // Under the evictions' mutex: whether its place went to another source (it is then out of its
  // source's line and counted no more), and its holder's waker until then.
  bool evicted = false;
  async::Waker waker;
  bi::list_member_hook<> in_line;
};

namespace {

using Tickets = bi::list<ConnectionSlot::Ticket, bi::member_hook<ConnectionSlot::Ticket, bi::list_member_hook<>,
                                                                  &ConnectionSlot::Ticket::in_line>>;

struct Holder {
  IpAddr key;
  Tickets line;  // its places, oldest first; its size is what it holds
  bi::list_member_hook<> in_rank;
};

using Rank = bi::list<Holder, bi::member_hook<Holder, bi::list_member_hook<>, &Holder::in_rank>>;

}  // namespace

// Every source that holds a place, ranked by how many it holds (at most the share, so the source
// holding most is found in as many steps). Its counts follow the budget's: both change only under
// its mutex.
struct ConnectionLimit::Evictions {
  explicit Evictions(std::size_t share) : ranks(share + 1) {}

  SmallMutex mu;
  std::size_t held = 0;
  std::unordered_map<IpAddr, Holder, IpAddrHash> holders;
  std::vector<Rank> ranks;  // [n]: the sources holding n places, in the order they came to n

  void link(Holder& h, std::size_t n) {
    if (n > 0) ranks[n].push_back(h);
  }
  void unlink(Holder& h) {
    if (h.in_rank.is_linked()) ranks[h.line.size()].erase(ranks[h.line.size()].iterator_to(h));
  }

  void add(const IpAddr& key, ConnectionSlot::Ticket& t) {
    auto [it, fresh] = holders.try_emplace(key);
    Holder& h = it->second;
    if (fresh) h.key = key;
    unlink(h);
    h.line.push_back(t);
    link(h, h.line.size());
    ++held;
  }

  void remove(Holder& h, ConnectionSlot::Ticket& t) {
    unlink(h);
    h.line.erase(h.line.iterator_to(t));
    link(h, h.line.size());
    --held;
    if (h.line.empty()) {
      const IpAddr key = h.key;  // not a reference into the node it erases
      holders.erase(key);
    }
  }

  // The source holding most, the first to get there among equals; null when none holds any.
  Holder* most() {
    for (std::size_t n = ranks.size(); n-- > 1;) {
      if (!ranks[n].empty()) return &ranks[n].front();
    }
    return nullptr;
  }

  std::size_t held_by(const IpAddr& key) const {
    auto it = holders.find(key);
    return it == holders.end() ? 0 : it->second.line.size();
  }
};

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionLimit> limit, const IpAddr& source, std::unique_ptr<Ticket> ticket)
    : limit_(std::move(limit)), source_(source), ticket_(std::move(ticket)) {}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& o) noexcept
    : limit_(std::move(o.limit_)), source_(o.source_), ticket_(std::move(o.ticket_)) {}

ConnectionSlot::~ConnectionSlot() { release(); }

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& o) noexcept {
  if (this != &o) {
    release();
    limit_ = std::move(o.limit_);
    source_ = o.source_;
    ticket_ = std::move(o.ticket_);
  }
  return *this;
}

void ConnectionSlot::release() {
  if (!limit_) return;
  if (ticket_) {
    limit_->release_ticket(*ticket_);
    ticket_.reset();
  } else {
    limit_->budget_.give_back(source_, 1);
  }
  limit_.reset();
}

bool ConnectionSlot::poll_evicted(const async::Waker& waker) {
  if (!ticket_) return false;
  std::lock_guard lk(limit_->evictions_->mu);
  if (ticket_->evicted) return true;
  if (!ticket_->waker.will_wake(waker)) ticket_->waker = waker;
  return false;
}

std::shared_ptr<ConnectionLimit> ConnectionLimit::create(std::size_t max, HoldBackWarnings warnings) {
  return std::make_shared<ConnectionLimit>(max, warnings);
}

std::shared_ptr<ConnectionLimit> ConnectionLimit::create_strict(std::size_t max, std::size_t share,
                                                                HoldBackWarnings warnings) {
  return std::make_shared<ConnectionLimit>(max, share, 0, warnings);
}

std::shared_ptr<ConnectionLimit> ConnectionLimit::create_evicting(std::size_t max, std::size_t share,
                                                                  HoldBackWarnings warnings) {
  auto limit = create_strict(max, share, warnings);
  limit->evictions_ = std::make_unique<Evictions>(limit->share());
  return limit;
}

ConnectionLimit::ConnectionLimit(std::size_t max, HoldBackWarnings warnings)
    : ConnectionLimit(max, std::max<std::size_t>(1, max / kShareDivisor), max - max / 2, warnings) {}

ConnectionLimit::ConnectionLimit(std::size_t max, std::size_t share, std::size_t open_part, HoldBackWarnings warnings)
    : budget_(max, share, open_part, warnings) {}

ConnectionLimit::~ConnectionLimit() = default;

ConnectionSlot ConnectionLimit::take(const SocketAddr& remote) {
  const IpAddr source = remote.ip.source_network();
  if (evictions_) return take_or_evict(source);
  if (!budget_.take_now(source, 1)) return {};
  return ConnectionSlot(shared_from_this(), source, nullptr);
}

ConnectionSlot ConnectionLimit::take_or_evict(const IpAddr& source) {
  auto ticket = std::make_unique<ConnectionSlot::Ticket>();
  ticket->source = source;
  Evictions& e = *evictions_;
  async::Waker evicted;
  {
    std::lock_guard lk(e.mu);
    // A refusal is counted (and warned of) here, an eviction too: the limit was reached.
    if (!budget_.take_now(source, 1)) {
      Holder* most = e.held >= budget_.capacity() ? e.most() : nullptr;
      if (!most || e.held_by(source) >= most->line.size()) return {};
      ConnectionSlot::Ticket& oldest = most->line.front();
      const IpAddr victim = most->key;
      oldest.evicted = true;
      evicted = std::exchange(oldest.waker, {});
      e.remove(*most, oldest);
      budget_.give_back(victim, 1);
      budget_.take_forced(source, 1);
    }
    e.add(source, *ticket);
  }
  evicted.wake();
  return ConnectionSlot(shared_from_this(), source, std::move(ticket));
}

void ConnectionLimit::release_ticket(ConnectionSlot::Ticket& ticket) {
  Evictions& e = *evictions_;
  std::lock_guard lk(e.mu);
  if (ticket.evicted) return;  // its place went with it
  auto it = e.holders.find(ticket.source);
  e.remove(it->second, ticket);
  budget_.give_back(ticket.source, 1);
}

}  // namespace common
