#include "orvanta-p2p/server/connection/signal_queue.hpp"

#include "common/log.hpp"

namespace orvanta_p2p::server::connection {

namespace {
constexpr std::string_view kLogTarget = "orvanta_p2p::server::connection";
}

std::optional<common::SourceCredit> SignalQueue::grant_for(std::size_t weight, common::SourceBudget& budget,
                                                           const common::IpAddr& sender) const {
  const std::size_t held = bytes();
  const std::size_t outside = held < kSignalBytesGuaranteed ? std::min(weight, kSignalBytesGuaranteed - held) : 0;
  const std::size_t charged = weight - outside;
  if (charged == 0) return common::SourceCredit();
  common::SourceCredit grant(budget, sender);
  if (!grant.take_now(charged)) return std::nullopt;
  return grant;
}

void SignalQueue::drop_front() {
  const std::size_t total = bytes() - weight(entries_.front().capsule);
  entries_.pop_front();
  if (!entries_.empty()) entries_.back().total = uint32_t(total);
  note_dropped();
}

void SignalQueue::drop_back() {
  const std::size_t total = bytes() - weight(entries_.back().capsule);
  entries_.pop_back();
  if (!entries_.empty()) entries_.back().total = uint32_t(total);
  note_dropped();
}

// The allowance fits within the byte bound, so a capsule within it never pushes another out.
static_assert(kSignalBytesGuaranteed <= SignalQueue::MAX_BYTES);

void SignalQueue::push_back(common::Bytes capsule, common::Instant now, common::SourceBudget& budget,
                            const common::IpAddr& sender) {
  const std::size_t w = weight(capsule);
  // The way of a peer that reads: within the queue's own allowance nothing is asked of the budget
  // and nothing gives way.
  if (bytes() + w <= kSignalBytesGuaranteed && entries_.size() < MAX_ENTRIES) {
    const std::size_t total = bytes() + w;
    entries_.push_back(SignalQueueEntry{now, std::move(capsule), common::SourceCredit(), uint32_t(total)});
    return;
  }
  // Asked before anything gives way: a capsule its sender cannot pay for pushes nothing out. What
  // leaves after the grant only lowers what the allowance already covers.
  std::optional<common::SourceCredit> grant;
  if (w <= MAX_BYTES) grant = grant_for(w, budget, sender);
  if (!grant) {
    note_dropped();
    return;
  }
  while (!entries_.empty() && !has_room(w)) drop_front();
  const std::size_t total = bytes() + w;
  entries_.push_back(SignalQueueEntry{now, std::move(capsule), std::move(*grant), uint32_t(total)});
}

void SignalQueue::push_front(common::Bytes capsule, common::Instant now, common::SourceBudget& budget,
                             const common::IpAddr& sender) {
  const std::size_t w = weight(capsule);
  std::optional<common::SourceCredit> grant;
  if (w <= MAX_BYTES) grant = grant_for(w, budget, sender);
  if (!grant) {
    note_dropped();
    return;
  }
  put_front(SignalQueueEntry{now, std::move(capsule), std::move(*grant), 0}, now);
}

void SignalQueue::push_front(SignalQueueEntry entry, common::Instant now) { put_front(std::move(entry), now); }

void SignalQueue::put_front(SignalQueueEntry entry, common::Instant now) {
  const std::size_t w = weight(entry.capsule);
  while (!entries_.empty() && !has_room(w)) drop_back();
  entry.queued_at = now;
  if (entries_.empty()) {
    entry.total = uint32_t(w);
  } else {
    entries_.back().total += uint32_t(w);
    entry.total = 0;
  }
  entries_.push_front(std::move(entry));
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
  const std::size_t total = bytes() - weight(entries_.front().capsule);
  SignalQueueEntry e = std::move(entries_.front());
  entries_.pop_front();
  if (!entries_.empty()) entries_.back().total = uint32_t(total);
  e.total = 0;
  return e;
}

std::optional<common::Duration> SignalQueue::front_age(common::Instant now) const {
  if (entries_.empty()) return std::nullopt;
  return now.saturating_since(entries_.front().queued_at);
}

}  // namespace orvanta_p2p::server::connection
