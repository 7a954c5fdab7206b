#include "orvanta-p2p/server/connection/signal_queue.hpp"

#include "common/log.hpp"

namespace orvanta_p2p::server::connection {

namespace {
constexpr std::string_view kLogTarget = "orvanta_p2p::server::connection";
}

common::SourceBudget& signal_budget() {
  // Never destroyed: a record that outlives the process's static objects still gives its bytes back.
  static common::SourceBudget* const budget = new common::SourceBudget(kSignalBudgetCapacity, kSignalBudgetShare);
  return *budget;
}

std::optional<common::SourceCredit> SignalQueue::grant_for(std::size_t weight, const common::IpAddr& sender) const {
  const std::size_t held = bytes();
  const std::size_t outside = held < kSignalBytesGuaranteed ? std::min(weight, kSignalBytesGuaranteed - held) : 0;
  const std::size_t charged = weight - outside;
  if (charged == 0) return common::SourceCredit();
  common::SourceCredit grant(signal_budget(), sender);
  if (!grant.take_now(charged)) return std::nullopt;
  return grant;
}

void SignalQueue::drop_front() {
  const std::size_t total = bytes() - weight(entries_.front().capsule);
  entries_.pop_front();
  if (!entries_.empty()) entries_.back().total = uint32_t(total);
  note_dropped();
}

// The allowance fits within the byte bound, so a capsule within it never pushes another out.
static_assert(kSignalBytesGuaranteed <= SignalQueue::MAX_BYTES);

void SignalQueue::push_back(common::Bytes capsule, common::Instant now, const common::IpAddr& sender) {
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
  if (w <= MAX_BYTES) grant = grant_for(w, sender);
  if (!grant) {
    note_dropped();
    return;
  }
  while (!entries_.empty() && !has_room(w)) drop_front();
  const std::size_t total = bytes() + w;
  entries_.push_back(SignalQueueEntry{now, std::move(capsule), std::move(*grant), uint32_t(total)});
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
