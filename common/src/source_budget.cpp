#include "common/source_budget.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/intrusive/list.hpp>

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
};

using Starved = bi::list<Source, bi::member_hook<Source, bi::list_member_hook<>, &Source::in_starved>>;

}  // namespace

struct SourceBudget::State {
  mutable SmallMutex mu;
  std::size_t held = 0;
  std::size_t waiting = 0;
  // Every source that holds, waits or is starved; its node stays in place while it is here.
  std::unordered_map<IpAddr, Source, IpAddrHash> sources;
  // The sources whose first claim waits for room in the whole budget, in the order they came to.
  Starved starved;

  void grant(Source& s, Claim& c) {
    s.held += c.n;
    held += c.n;
    c.granted = true;
    // Posts the holder's task (never runs it here), so it may be called under this lock.
    std::exchange(c.waker, async::Waker{}).wake();
  }

  // Grants the claims waiting in `s`'s line, oldest first, while they fit; `s` is starved after
  // it when its first claim fits its share but not the budget.
  void serve(const SourceBudget& b, Source& s) {
    bool starve = false;
    while (!s.line.empty()) {
      Claim& c = s.line.front();
      if (s.held + c.n > b.share_) break;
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

  void forget_if_idle(const IpAddr& key) {
    auto it = sources.find(key);
    if (it == sources.end()) return;
    const Source& s = it->second;
    if (s.held == 0 && s.line.empty() && !s.in_starved.is_linked()) sources.erase(it);
  }
};

SourceBudget::SourceBudget(std::size_t capacity, std::size_t share)
    : capacity_(capacity), share_(share), state_(std::make_unique<State>()) {}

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
  const bool fits = s.line.empty() && st.starved.empty() && s.held + n <= budget.share_ && st.held + n <= budget.capacity_;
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
  SourceBudget::State& st = *budget_->state_;
  std::lock_guard lk(st.mu);
  auto it = st.sources.find(source_);
  const std::size_t source_held = it == st.sources.end() ? 0 : it->second.held;
  if (it != st.sources.end() && !it->second.line.empty()) return 0;
  if (!st.starved.empty()) return 0;
  const std::size_t room = std::min(budget_->share_ - std::min(budget_->share_, source_held),
                                    budget_->capacity_ - std::min(budget_->capacity_, st.held));
  const std::size_t take = std::min(n, room);
  if (take == 0) return 0;
  if (it == st.sources.end()) {
    it = st.sources.try_emplace(source_).first;
    it->second.key = source_;
  }
  it->second.held += take;
  st.held += take;
  held_ += take;
  return take;
}

void SourceCredit::take_forced(std::size_t n) {
  if (n == 0 || !budget_) return;
  SourceBudget::State& st = *budget_->state_;
  std::lock_guard lk(st.mu);
  auto [it, fresh] = st.sources.try_emplace(source_);
  if (fresh) it->second.key = source_;
  it->second.held += n;
  st.held += n;
  held_ += n;
}

void SourceCredit::give(std::size_t n) {
  n = std::min(n, held_);
  if (n == 0) return;
  held_ -= n;
  SourceBudget::State& st = *budget_->state_;
  std::lock_guard lk(st.mu);
  Source& s = st.sources.at(source_);
  s.held -= n;
  st.held -= n;
  st.serve(*budget_, s);
  st.serve_starved(*budget_);
  st.forget_if_idle(source_);
}

void BudgetClaim::release_held() {
  std::unique_ptr<SourceBudget::Claim> owned = std::move(claim_);
  SourceBudget::Claim& c = *owned;
  SourceBudget& budget = *c.budget;
  SourceBudget::State& st = *budget.state_;
  std::lock_guard lk(st.mu);
  Source& s = st.sources.at(c.source);
  if (c.granted) {
    s.held -= c.n;
    st.held -= c.n;
    st.serve(budget, s);
    st.serve_starved(budget);
  } else {
    const bool first = &s.line.front() == &c;
    s.line.erase(s.line.iterator_to(c));
    --st.waiting;
    if (first) {
      st.serve(budget, s);
      st.serve_starved(budget);
    }
  }
  st.forget_if_idle(c.source);
}

}  // namespace common
