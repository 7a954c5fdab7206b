#include "common/source_budget.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/intrusive/list.hpp>

#include "common/fatal.hpp"
#include "common/small_mutex.hpp"

namespace common {

namespace bi = boost::intrusive;

struct SourceBudget::Claim {
  SourceBudget* budget = nullptr;
  IpAddr source;  // as counted
  std::size_t n = 0;
  // Under the budget's mutex: whether it is granted, and the waker of its holder while it waits.
  bool granted = false;
  async::Waker waker;
  // The holder's own view: once it has seen the grant, it asks no more.
  bool seen = false;
  bi::list_member_hook<> in_line;
};

namespace {

using Line = bi::list<SourceBudget::Claim,
                      bi::member_hook<SourceBudget::Claim, bi::list_member_hook<>, &SourceBudget::Claim::in_line>>;

struct Source {
  IpAddr key;
  std::size_t held = 0;
  Line line;  // its claims waiting, oldest first
  // Linked while its first waiting claim fits its share but not the budget.
  bi::list_member_hook<> in_starved;
  // Linked while its first waiting claim is past its share and waits for the budget's open part.
  bi::list_member_hook<> in_over;
};

using Starved = bi::list<Source, bi::member_hook<Source, bi::list_member_hook<>, &Source::in_starved>>;
using Over = bi::list<Source, bi::member_hook<Source, bi::list_member_hook<>, &Source::in_over>>;

}  // namespace

struct SourceBudget::State {
  mutable SmallMutex mu;
  std::size_t held = 0;
  std::size_t waiting = 0;
  // Every source that holds, waits or is starved; its node stays in place while it is here.
  std::unordered_map<IpAddr, Source, IpAddrHash> sources;
  // The sources whose first claim waits for room in the whole budget, in the order they came to.
  Starved starved;
  // The sources whose first claim is past their share, waiting for the open part (only in a budget
  // with one), in the order they came to.
  Over over;

  // Of `n` bytes, what `key` may take now without waiting: nothing while a claim of it, or a
  // source short of room in all, waits before; else as far as its share (or the open part) and
  // the capacity go.
  std::size_t room(const SourceBudget& b, const IpAddr& key, std::size_t n) const {
    auto it = sources.find(key);
    if ((it != sources.end() && !it->second.line.empty()) || !starved.empty()) return 0;
    const std::size_t own = it == sources.end() ? 0 : it->second.held;
    const std::size_t by_share = std::max(b.share_ - std::min(b.share_, own), b.open_part_ - std::min(b.open_part_, held));
    return std::min({n, by_share, b.capacity_ - std::min(b.capacity_, held)});
  }

  // Counts `n` bytes taken by `key`.
  void add(const IpAddr& key, std::size_t n) {
    auto [it, fresh] = sources.try_emplace(key);
    if (fresh) it->second.key = key;
    it->second.held += n;
    held += n;
  }

  // Uncounts `n` bytes `key` gives back, and serves what waits for them.
  void remove(const SourceBudget& b, const IpAddr& key, std::size_t n) {
    auto it = sources.find(key);
    if (it == sources.end() || it->second.held < n) fatal("more bytes given back to a budget than were taken");
    Source& s = it->second;
    s.held -= n;
    held -= n;
    serve(b, s);
    serve_waiting(b);
    forget_if_idle(key);
  }

  // Whether `n` more bytes for `s` stay within its share, or within the budget's open part.
  bool within_share(const SourceBudget& b, const Source& s, std::size_t n) const {
    return s.held + n <= b.share_ || held + n <= b.open_part_;
  }

  void grant(Source& s, Claim& c) {
    s.held += c.n;
    held += c.n;
    c.granted = true;
    // Posts the holder's task (never runs it here), so it may be called under this lock.
    std::exchange(c.waker, async::Waker{}).wake();
  }

  // Grants the claims waiting in `s`'s line, oldest first, while they fit; `s` is starved after
  // it when its first claim fits its share but not the budget, and over when the first is past its
  // share in a budget with an open part.
  void serve(const SourceBudget& b, Source& s) {
    bool starve = false;
    bool past_share = false;
    while (!s.line.empty()) {
      Claim& c = s.line.front();
      if (!within_share(b, s, c.n)) {
        past_share = b.open_part_ > 0;
        break;
      }
      // Room in the budget goes to the sources starved before this one first.
      const bool ahead = !starved.empty() && &starved.front() != &s;
      if (held + c.n > b.capacity_ || ahead) {
        starve = true;
        break;
      }
      s.line.pop_front();
      --waiting;
      grant(s, c);
    }
    if (starve && !s.in_starved.is_linked()) starved.push_back(s);
    if (!starve && s.in_starved.is_linked()) starved.erase(starved.iterator_to(s));
    if (past_share && !s.in_over.is_linked()) over.push_back(s);
    if (!past_share && s.in_over.is_linked()) over.erase(over.iterator_to(s));
  }

  // Grants what the starved sources wait for, in the order they came, while the budget has room.
  void serve_starved(const SourceBudget& b) {
    while (!starved.empty()) {
      Source& s = starved.front();
      serve(b, s);
      if (s.in_starved.is_linked()) return;  // its first claim still waits for room
      forget_if_idle(s.key);
    }
  }

  // Grants what the sources past their share wait for, in the order they came, while the open
  // part has room for it.
  void serve_over(const SourceBudget& b) {
    while (!over.empty()) {
      Source& s = over.front();
      serve(b, s);
      if (s.in_over.is_linked() || s.in_starved.is_linked()) return;  // still waits
      forget_if_idle(s.key);
    }
  }

  // After bytes went back: the starved sources first (they wait within their shares), then those
  // past them.
  void serve_waiting(const SourceBudget& b) {
    serve_starved(b);
    serve_over(b);
  }

  void forget_if_idle(const IpAddr& key) {
    auto it = sources.find(key);
    if (it == sources.end()) return;
    const Source& s = it->second;
    if (s.held == 0 && s.line.empty() && !s.in_starved.is_linked() && !s.in_over.is_linked()) sources.erase(it);
  }
};

SourceBudget::SourceBudget(std::size_t capacity, std::size_t share, std::size_t open_part)
    : capacity_(capacity), share_(share), open_part_(open_part), state_(std::make_unique<State>()) {}

SourceBudget::~SourceBudget() = default;

std::size_t SourceBudget::held() const {
  std::lock_guard lk(state_->mu);
  return state_->held;
}

std::size_t SourceBudget::held_by(const IpAddr& source) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->sources.find(source.source_network());
  return it == state_->sources.end() ? 0 : it->second.held;
}

std::size_t SourceBudget::waiting() const {
  std::lock_guard lk(state_->mu);
  return state_->waiting;
}

bool SourceBudget::fits(const IpAddr& source, std::size_t n) const {
  if (n == 0) return true;
  const IpAddr key = source.source_network();
  std::lock_guard lk(state_->mu);
  return state_->room(*this, key, n) == n;
}

bool SourceBudget::take_now(const IpAddr& source, std::size_t n) {
  if (n == 0) return true;
  const IpAddr key = source.source_network();
  std::lock_guard lk(state_->mu);
  if (state_->room(*this, key, n) < n) return false;
  state_->add(key, n);
  return true;
}

std::size_t SourceBudget::take_up_to(const IpAddr& source, std::size_t n) {
  const IpAddr key = source.source_network();
  std::lock_guard lk(state_->mu);
  n = state_->room(*this, key, n);
  if (n > 0) state_->add(key, n);
  return n;
}

void SourceBudget::take_forced(const IpAddr& source, std::size_t n) {
  if (n == 0) return;
  std::lock_guard lk(state_->mu);
  state_->add(source.source_network(), n);
}

void SourceBudget::give_back(const IpAddr& source, std::size_t n) {
  if (n == 0) return;
  std::lock_guard lk(state_->mu);
  state_->remove(*this, source.source_network(), n);
}

BudgetClaim::BudgetClaim() = default;
BudgetClaim::BudgetClaim(BudgetClaim&&) noexcept = default;
BudgetClaim& BudgetClaim::operator=(BudgetClaim&& o) noexcept {
  if (this != &o) {
    release();
    claim_ = std::move(o.claim_);
  }
  return *this;
}
BudgetClaim::~BudgetClaim() { release(); }

bool BudgetClaim::holds(std::size_t n) const { return claim_ && claim_->seen && claim_->n == n; }

bool BudgetClaim::acquire(SourceBudget& budget, const IpAddr& source, std::size_t n, const async::Waker& waker, bool force) {
  const IpAddr key = source.source_network();
  if (n == 0) {
    release();
    return true;
  }
  if (claim_ && (claim_->budget != &budget || claim_->n != n || claim_->source != key)) release_held();
  if (claim_ && claim_->seen) return true;
  SourceBudget::State& st = *budget.state_;
  std::lock_guard lk(st.mu);
  if (claim_) {
    // Asked before and waiting, unless the grant came since.
    SourceBudget::Claim& c = *claim_;
    Source& s = st.sources.at(key);
    if (!c.granted && force) {
      const bool first = &s.line.front() == &c;
      s.line.erase(s.line.iterator_to(c));
      --st.waiting;
      st.grant(s, c);
      if (first) st.serve(budget, s);
    }
    if (!c.granted) {
      c.waker = waker;
      return false;
    }
    c.seen = true;
    return true;
  }
  claim_ = std::make_unique<SourceBudget::Claim>();
  SourceBudget::Claim& c = *claim_;
  c.budget = &budget;
  c.source = key;
  c.n = n;
  auto [it, fresh] = st.sources.try_emplace(key);
  Source& s = it->second;
  if (fresh) s.key = key;
  const bool fits = s.line.empty() && st.starved.empty() && st.within_share(budget, s, n) && st.held + n <= budget.capacity_;
  if (force || fits) {
    st.grant(s, c);
    c.seen = true;
    return true;
  }
  c.waker = waker;
  s.line.push_back(c);
  ++st.waiting;
  if (s.line.size() == 1) st.serve(budget, s);  // marks it starved when the budget, not its share, holds it back
  return false;
}

SourceCredit::SourceCredit(SourceBudget& budget, const IpAddr& source)
    : budget_(&budget), source_(source.source_network()) {}

SourceCredit::SourceCredit(SourceCredit&& o) noexcept
    : budget_(o.budget_), source_(o.source_), held_(std::exchange(o.held_, 0)) {}

SourceCredit& SourceCredit::operator=(SourceCredit&& o) noexcept {
  if (this != &o) {
    give(held_);
    budget_ = o.budget_;
    source_ = o.source_;
    held_ = std::exchange(o.held_, 0);
  }
  return *this;
}

std::size_t SourceCredit::take_up_to(std::size_t n) {
  if (n == 0 || !budget_) return 0;
  const std::size_t took = budget_->take_up_to(source_, n);
  held_ += took;
  return took;
}

bool SourceCredit::take_now(std::size_t n) {
  if (n == 0) return true;
  if (!budget_ || !budget_->take_now(source_, n)) return false;
  held_ += n;
  return true;
}

void SourceCredit::take_forced(std::size_t n) {
  if (n == 0 || !budget_) return;
  budget_->take_forced(source_, n);
  held_ += n;
}

void SourceCredit::give(std::size_t n) {
  n = std::min(n, held_);
  if (n == 0) return;
  held_ -= n;
  budget_->give_back(source_, n);
}

void BudgetClaim::release_held() {
  std::unique_ptr<SourceBudget::Claim> owned = std::move(claim_);
  SourceBudget::Claim& c = *owned;
  SourceBudget& budget = *c.budget;
  SourceBudget::State& st = *budget.state_;
  std::lock_guard lk(st.mu);
  if (c.granted) {
    st.remove(budget, c.source, c.n);
    return;
  }
  Source& s = st.sources.at(c.source);
  const bool first = &s.line.front() == &c;
  s.line.erase(s.line.iterator_to(c));
  --st.waiting;
  if (first) {
    st.serve(budget, s);
    st.serve_waiting(budget);
  }
  st.forget_if_idle(c.source);
}

}  // namespace common
