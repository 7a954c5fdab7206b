#include "orvanta-p2p/server/connection/signal_queue.hpp"

#include "common/log.hpp"

namespace orvanta_p2p::server::connection {

namespace {
constexpr std::string_view kLogTarget = "orvanta_p2p::server::connection";
}

void SignalQueue::push_back(common::Bytes capsule, common::Instant now) {
  if (entries_.size() >= MAX_ENTRIES) {
    entries_.pop_front();
    note_dropped();
  }
  entries_.push_back(SignalQueueEntry{now, std::move(capsule)});
}

void SignalQueue::push_front(common::Bytes capsule, common::Instant now) {
  if (entries_.size() >= MAX_ENTRIES) {
    entries_.pop_back();
    note_dropped();
  }
  entries_.push_front(SignalQueueEntry{now, std::move(capsule)});
}

void SignalQueue::note_dropped() {
  if (dropped_ == 0) {
    ORV_WARN(kLogTarget, "discarding signalling capsules: the peer's control channel is not keeping up",
             common::log::kv("queued", MAX_ENTRIES));
  }
  ++dropped_;
}

std::optional<SignalQueueEntry> SignalQueue::pop_front() {
  if (entries_.empty()) return std::nullopt;
  SignalQueueEntry e = std::move(entries_.front());
  entries_.pop_front();
  return e;
}

std::optional<common::Duration> SignalQueue::front_age(common::Instant now) const {
  if (entries_.empty()) return std::nullopt;
  return now.saturating_since(entries_.front().queued_at);
}

}  // namespace orvanta_p2p::server::connection
