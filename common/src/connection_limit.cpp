/*
 * Counts connections against a budget kept per source network. Taking a slot charges one unit, and
 * the slot gives it back when released, destroyed or assigned over. A refused connection gets an
 * empty slot, whose release does nothing.
 */
#include "common/connection_limit.hpp"

#include <algorithm>
#include <utility>

namespace common {

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionLimit> limit, const IpAddr& source)
    : limit_(std::move(limit)), source_(source) {}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& o) noexcept : limit_(std::move(o.limit_)), source_(o.source_) {}

ConnectionSlot::~ConnectionSlot() { release(); }

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& o) noexcept {
  // Without this check a self-move would release the slot it is meant to keep.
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

std::shared_ptr<ConnectionLimit> ConnectionLimit::create(std::size_t max, HoldBackWarnings warnings) {
  return std::make_shared<ConnectionLimit>(max, warnings);
}

ConnectionLimit::ConnectionLimit(std::size_t max, HoldBackWarnings warnings)
    : ConnectionLimit(max, std::max<std::size_t>(1, max / kShareDivisor), max - max / 2, warnings) {}

ConnectionLimit::ConnectionLimit(std::size_t max, std::size_t share, std::size_t open_part, HoldBackWarnings warnings)
    : budget_(max, share, open_part, warnings) {}

ConnectionLimit::~ConnectionLimit() = default;

ConnectionSlot ConnectionLimit::take(const SocketAddr& remote) {
  const IpAddr source = remote.ip.source_network();
  if (!budget_.take_now(source, 1)) return {};
  return ConnectionSlot(shared_from_this(), source);
}

}  // namespace common
