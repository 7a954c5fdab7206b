#include "common/connection_limit.hpp"

#include <algorithm>

#include "common/fatal.hpp"

namespace common {

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& o) noexcept {
  if (this != &o) {
    release();
    limit_ = std::move(o.limit_);
    source_ = o.source_;
  }
  return *this;
}

void ConnectionSlot::release() {
  if (!limit_) return;
  limit_->give_back(source_);
  limit_.reset();
}

std::shared_ptr<ConnectionLimit> ConnectionLimit::create(std::size_t max) {
  return std::make_shared<ConnectionLimit>(max);
}

ConnectionLimit::ConnectionLimit(std::size_t max)
    : max_(max), pressure_(max - max / 2), share_(std::max<std::size_t>(1, max / kShareDivisor)) {}

bool ConnectionLimit::admits_locked(const IpAddr& source) const {
  if (in_use_ >= max_) return false;
  if (in_use_ < pressure_) return true;
  auto it = by_source_.find(source);
  return it == by_source_.end() || it->second < share_;
}

ConnectionSlot ConnectionLimit::take(const SocketAddr& remote) {
  const IpAddr source = remote.ip.source_network();
  {
    std::lock_guard lock(mu_);
    if (!admits_locked(source)) return {};
    ++in_use_;
    ++by_source_[source];
  }
  return ConnectionSlot(shared_from_this(), source);
}

bool ConnectionLimit::admits(const SocketAddr& remote) const {
  const IpAddr source = remote.ip.source_network();
  std::lock_guard lock(mu_);
  return admits_locked(source);
}

std::size_t ConnectionLimit::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

std::size_t ConnectionLimit::held_by(const SocketAddr& remote) const {
  const IpAddr source = remote.ip.source_network();
  std::lock_guard lock(mu_);
  auto it = by_source_.find(source);
  return it == by_source_.end() ? 0 : it->second;
}

void ConnectionLimit::give_back(const IpAddr& source) {
  std::lock_guard lock(mu_);
  auto it = by_source_.find(source);
  if (it == by_source_.end() || in_use_ == 0) fatal("a connection slot given back twice");
  --in_use_;
  if (--it->second == 0) by_source_.erase(it);
}

}  // namespace common
