#include "common/handshake_places.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/intrusive/list.hpp>

#include "common/log.hpp"
#include "common/log_budget.hpp"
#include "common/small_mutex.hpp"

namespace common {

namespace bi = boost::intrusive;

struct HandshakePlace::Ticket {
  SocketAddr remote;
  IpAddr source;
  // Under the places' mutex from here on.
  bool held = false;     // it holds its place (in a line)
  Instant quiet_since;   // when it was taken, until its peer is heard; then when it last was
  bool heard = false;
  std::optional<Eviction> evicted;  // its place went to a newcomer: it is in no line any more
  async::Waker waker;               // its holder's, until then
  bi::list_member_hook<> in_order;  // among the places that sent nothing, or those heard
};

namespace {

using Ticket = HandshakePlace::Ticket;
// Places in the order they went quiet, the longest silent first: a place goes to the back as it
// is taken and each time its peer is heard.
using Order = bi::list<Ticket, bi::member_hook<Ticket, bi::list_member_hook<>, &Ticket::in_order>>;

// A place taken from a handshake, as the places stood then: noted under their lock, written
// after it.
struct Taken {
  Eviction why;
  SocketAddr closed;
  Duration silent;
  std::size_t closed_source_holds;
};

constexpr std::string_view kDefaultTarget = "common::handshake_places";
// A holder stamps its place at most this many times within the silence that makes a peer stopped.
constexpr int kStampsPerStop = 16;

int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::string_view eviction_label(Eviction why) {
  switch (why) {
    case Eviction::SentNothing:
      return "sent_nothing";
    case Eviction::Stopped:
      return "stopped";
    case Eviction::LongestSilent:
      return "longest_silent";
  }
  return "";
}

std::string_view eviction_text(Eviction why) {
  switch (why) {
    case Eviction::SentNothing:
      return "its peer had sent nothing";
    case Eviction::Stopped:
      return "its peer had stopped sending";
    case Eviction::LongestSilent:
      return "its peer had been silent longest";
  }
  return "";
}

struct HandshakePlaces::State {
  SmallMutex mu;
  // What each source holding a place holds: said in the log lines, never a reason to go.
  std::unordered_map<IpAddr, std::size_t, IpAddrHash> holds;
  Order mute;   // places whose peer has sent nothing, oldest first
  Order heard;  // the others, the longest silent first
  log::SharedLogBudget refused_log;
  log::SharedLogBudget evicted_log;

  void add(Ticket& t) {
    t.held = true;
    (t.heard ? heard : mute).push_back(t);
    ++holds[t.source];
  }

  void remove(Ticket& t) {
    Order& order = t.heard ? heard : mute;
    order.erase(order.iterator_to(t));
    t.held = false;
    auto it = holds.find(t.source);
    if (--it->second == 0) holds.erase(it);
  }

  std::size_t held_by(const IpAddr& key) const {
    auto it = holds.find(key);
    return it == holds.end() ? 0 : it->second;
  }

  // The place a newcomer takes at `now` by the rule, and why; none only while no place is held.
  // The front of each line is the longest silent of its kind: a place that sent nothing counts
  // more the older it is.
  std::optional<std::pair<Ticket*, Eviction>> victim(Instant now, const PlaceRule& rule) {
    Ticket* unheard = mute.empty() ? nullptr : &mute.front();
    Ticket* longest = heard.empty() ? nullptr : &heard.front();
    if (unheard) {
      Duration counted = now.saturating_since(unheard->quiet_since);
      if (counted >= rule.first_bytes_within) counted += rule.unheard_allowance;
      if (!longest || counted >= now.saturating_since(longest->quiet_since))
        return std::pair{unheard, Eviction::SentNothing};
    }
    if (!longest) return std::nullopt;
    const bool stopped = now.saturating_since(longest->quiet_since) >= rule.stopped;
    return std::pair{longest, stopped ? Eviction::Stopped : Eviction::LongestSilent};
  }
};

// ---- HandshakePlace ----

HandshakePlace::HandshakePlace() noexcept = default;

HandshakePlace::HandshakePlace(std::shared_ptr<HandshakePlaces> places, std::unique_ptr<Ticket> ticket,
                               std::optional<Instant> stamped, Duration stamp_every)
    : places_(std::move(places)), ticket_(std::move(ticket)), stamped_(stamped), stamp_every_(stamp_every) {}

HandshakePlace::HandshakePlace(HandshakePlace&& o) noexcept
    : places_(std::move(o.places_)), ticket_(std::move(o.ticket_)), stamped_(o.stamped_),
      stamp_every_(o.stamp_every_) {}

HandshakePlace& HandshakePlace::operator=(HandshakePlace&& o) noexcept {
  if (this != &o) {
    release();
    places_ = std::move(o.places_);
    ticket_ = std::move(o.ticket_);
    stamped_ = o.stamped_;
    stamp_every_ = o.stamp_every_;
  }
  return *this;
}

HandshakePlace::~HandshakePlace() { release(); }

void HandshakePlace::release() {
  if (!places_) return;
  places_->release(*ticket_);
  ticket_.reset();
  places_.reset();
}

void HandshakePlace::stamp(Instant now) {
  stamped_ = now;
  places_->heard(*ticket_, now);
}

std::optional<Eviction> HandshakePlace::poll_evicted(const async::Waker& waker) {
  return places_ ? places_->poll_evicted(*ticket_, &waker) : std::nullopt;
}

std::optional<Eviction> HandshakePlace::evicted() const {
  return places_ ? places_->poll_evicted(*ticket_, nullptr) : std::nullopt;
}

// ---- HandshakePlaces ----

std::shared_ptr<HandshakePlaces> HandshakePlaces::create(std::size_t max, PlaceWarnings warnings, PlaceRule rule) {
  return std::make_shared<HandshakePlaces>(max, warnings, rule);
}

HandshakePlaces::HandshakePlaces(std::size_t max, PlaceWarnings warnings, PlaceRule rule)
    : max_(std::max<std::size_t>(max, 1)), rule_(rule), warnings_(warnings), state_(std::make_unique<State>()) {}

HandshakePlaces::~HandshakePlaces() = default;

std::size_t HandshakePlaces::held_by(const SocketAddr& remote) const {
  std::lock_guard lk(state_->mu);
  return state_->held_by(remote.ip.source_network());
}

HandshakePlace HandshakePlaces::take(const SocketAddr& remote, Instant now, bool heard, bool may_evict) {
  const IpAddr source = remote.ip.source_network();
  auto ticket = std::make_unique<Ticket>();
  ticket->remote = remote;
  ticket->source = source;
  ticket->quiet_since = now;
  ticket->heard = heard;
  State& st = *state_;
  std::optional<Taken> taken;
  async::Waker wake;
  std::size_t source_holds = 0;
  {
    std::lock_guard lk(st.mu);
    if (in_use() >= max_) {
      auto v = may_evict ? st.victim(now, rule_) : std::nullopt;
      if (!v) {
        source_holds = st.held_by(source);
      } else {
        Ticket& t = *v->first;
        taken = Taken{v->second, t.remote, now.saturating_since(t.quiet_since), st.held_by(t.source)};
        t.evicted = v->second;
        wake = std::exchange(t.waker, {});
        st.remove(t);
        in_use_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    if (in_use() < max_) {
      st.add(*ticket);
      in_use_.fetch_add(1, std::memory_order_relaxed);
      source_holds = st.held_by(source);
    } else {
      ticket.reset();
    }
  }
  if (!ticket) {
    warn_refused(remote, source_holds, now);
    return {};
  }
  if (taken) {
    evicted_[std::size_t(taken->why)].fetch_add(1, std::memory_order_relaxed);
    wake.wake();
    using log::kv;
    auto line = [&](log::Level level, std::string_view text) {
      ORV_LOG(level, target(), text, kv("limit", warnings_.name), kv("reason", eviction_label(taken->why)),
              kv("closed", taken->closed), kv("silent_ms", millis(taken->silent)),
              kv("closed_source_holds", taken->closed_source_holds), kv("for", remote),
              kv("source_holds", source_holds), kv("places", max_));
    };
    line(log::Level::Debug, "a handshake's place went to a newcomer");
    if (!warnings_.evicted.empty() && st.evicted_log.admit(log::Level::Warn, target(), warnings_.evicted, now))
      line(log::Level::Warn, warnings_.evicted);
  }
  return HandshakePlace(shared_from_this(), std::move(ticket), heard ? std::optional(now) : std::nullopt,
                        rule_.stopped / kStampsPerStop);
}

void HandshakePlaces::refuse(const SocketAddr& remote, Instant now) {
  std::size_t source_holds = 0;
  {
    std::lock_guard lk(state_->mu);
    source_holds = state_->held_by(remote.ip.source_network());
  }
  warn_refused(remote, source_holds, now);
}

void HandshakePlaces::warn_refused(const SocketAddr& remote, std::size_t source_holds, Instant now) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  if (warnings_.full.empty() || !state_->refused_log.admit(log::Level::Warn, target(), warnings_.full, now)) return;
  using log::kv;
  ORV_WARN(target(), warnings_.full, kv("limit", warnings_.name), kv("source", remote.ip.source_network()),
           kv("source_holds", source_holds), kv("held", in_use()), kv("places", max_));
}

std::string_view HandshakePlaces::target() const {
  return warnings_.target.empty() ? kDefaultTarget : warnings_.target;
}

void HandshakePlaces::heard(Ticket& t, Instant now) {
  State& st = *state_;
  std::lock_guard lk(st.mu);
  if (!t.held) return;  // its place went already
  (t.heard ? st.heard : st.mute).erase(Order::s_iterator_to(t));
  st.heard.push_back(t);
  t.heard = true;
  // Holders on several threads pass instants taken at slightly different times.
  t.quiet_since = std::max(t.quiet_since, now);
}

void HandshakePlaces::release(Ticket& t) {
  State& st = *state_;
  std::lock_guard lk(st.mu);
  if (!t.held) return;  // its place went with its eviction
  st.remove(t);
  in_use_.fetch_sub(1, std::memory_order_relaxed);
}

std::optional<Eviction> HandshakePlaces::poll_evicted(Ticket& t, const async::Waker* waker) {
  std::lock_guard lk(state_->mu);
  if (t.evicted) return t.evicted;
  if (waker && !t.waker.will_wake(*waker)) t.waker = *waker;
  return std::nullopt;
}

}  // namespace common
