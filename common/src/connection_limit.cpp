#include "common/connection_limit.hpp"

#include <algorithm>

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
  limit_->budget_.give_back(source_, 1);
  limit_.reset();
}

std::shared_ptr<ConnectionLimit> ConnectionLimit::create(std::size_t max) {
  return std::make_shared<ConnectionLimit>(max);
}

ConnectionLimit::ConnectionLimit(std::size_t max)
    : budget_(max, std::max<std::size_t>(1, max / kShareDivisor), max - max / 2) {}

ConnectionSlot ConnectionLimit::take(const SocketAddr& remote) {
  const IpAddr source = remote.ip.source_network();
  if (!budget_.take_now(source, 1)) return {};
  return ConnectionSlot(shared_from_this(), source);
}

}  // namespace common
