#include "orvanta-p2p/server/connection/signal_queue.hpp"

#include "common/log.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "wire/codec.hpp"

namespace orvanta_p2p::server::connection {

namespace {
constexpr std::string_view kLogTarget = "orvanta_p2p::server::connection";

// What a source holds of the bound that ran out: its part of the count or of the bytes, or the
// larger of the two when both ran out, each scaled by the other bound so that they compare as
// whole numbers.
uint64_t held_part(SignalBound bound, std::size_t entries, std::size_t bytes) {
  const uint64_t of_entries = bound == SignalBound::Bytes ? 0 : uint64_t(entries) * SignalQueue::MAX_BYTES;
  const uint64_t of_bytes = bound == SignalBound::Entries ? 0 : uint64_t(bytes) * SignalQueue::MAX_ENTRIES;
  return std::max(of_entries, of_bytes);
}

// The key an Offer or Answer names as its sender (the server checked it against the sender's
// connection), read from its head; none for the server's own capsules.
std::optional<orvanta_p2p_proto::PubKey> sender_key(const common::Bytes& capsule) {
  wire::Reader r(capsule.span());
  const auto type = r.var_u64();
  if (!type || (*type != orvanta_p2p_proto::OFFER_CAPSULE_TYPE && *type != orvanta_p2p_proto::ANSWER_CAPSULE_TYPE))
    return std::nullopt;
  if (!r.var_u64() || !r.skip(8)) return std::nullopt;  // the length, the session id
  const auto src = r.array<orvanta_p2p_proto::PubKey::LEN>();
  if (!src) return std::nullopt;
  return orvanta_p2p_proto::PubKey{*src};
}

}  // namespace

// An entry names its sender's place in one byte.
static_assert(SignalQueue::MAX_ENTRIES + 1 < 256);
// The queue's own part lies within both bounds, so a capsule taken into it never pushes another out,
// and leaves room in both for senders' capsules.
static_assert(kSignalBytesGuaranteed <= SignalQueue::MAX_BYTES / 2 && SignalQueue::OWN_ENTRIES <= SignalQueue::MAX_ENTRIES / 2);
// An idle connection's queue is two pointers, however it was used.
static_assert(sizeof(SignalQueue) == 2 * sizeof(void*));

std::string_view to_string(SignalBound b) {
  switch (b) {
    case SignalBound::Entries: return "entries";
    case SignalBound::Bytes: return "bytes";
    case SignalBound::Both: return "both";
    case SignalBound::Share: return "share";
  }
  return "?";
}

const SignalSender* SignalQueue::find(const common::IpAddr& source) const {
  if (!books_) return nullptr;
  const common::IpAddr key = source.source_network();
  for (const SignalSender& s : books_->senders)
    if (s.entries > 0 && s.source == key) return &s;
  return nullptr;
}

std::size_t SignalQueue::entries_of(const common::IpAddr& source) const {
  const SignalSender* s = find(source);
  return s ? s->entries : 0;
}

std::size_t SignalQueue::bytes_of(const common::IpAddr& source) const {
  const SignalSender* s = find(source);
  return s ? s->credit.held() : 0;
}

uint8_t SignalQueue::sender_place(common::SourceBudget& budget, const common::IpAddr& source) {
  std::vector<SignalSender>& senders = books_->senders;
  const common::IpAddr key = source.source_network();
  std::size_t free = senders.size();
  for (std::size_t i = 0; i < senders.size(); ++i) {
    if (senders[i].source == key) return uint8_t(i + 1);
    if (senders[i].entries == 0 && free == senders.size()) free = i;
  }
  if (free == senders.size()) senders.emplace_back();
  SignalSender& s = senders[free];
  s.source = key;
  // The one place the queue reaches its budget.
  s.credit = common::SourceCredit(budget, key);
  return uint8_t(free + 1);
}

std::optional<std::size_t> SignalQueue::giving_way(uint8_t place, SignalBound bound) const {
  const std::vector<SignalSender>& senders = books_->senders;
  auto part = [&](uint8_t p) {
    const SignalSender& s = senders[p - 1];
    return held_part(bound, s.entries + (p == place ? 1 : 0), s.credit.held());
  };
  uint64_t most = part(place);
  for (std::size_t p = 1; p <= senders.size(); ++p)
    if (senders[p - 1].entries > 0) most = std::max(most, part(uint8_t(p)));
  // The oldest capsule of a source that holds most: the arriving one is the newest of all.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const uint8_t p = entries_[i].sender;
    if (p != 0 && part(p) == most) return i;
  }
  return std::nullopt;
}

void SignalQueue::uncount(const SignalQueueEntry& e, std::size_t weight) {
  if (e.sender == 0) return;
  SignalSender& s = books_->senders[e.sender - 1];
  --s.entries;
  s.credit.give(weight);
}

void SignalQueue::remove(std::size_t i) {
  const std::size_t w = weight(entries_[i].capsule);
  const std::size_t total = bytes() - w;
  uncount(entries_[i], w);
  entries_.erase(i);
  if (!entries_.empty()) entries_.back().total = uint32_t(total);
}

void SignalQueue::push_counted(common::Bytes capsule, common::Instant now, common::SourceBudget& budget,
                               const common::IpAddr& sender, const orvanta_p2p_proto::PubKey& to) {
  if (!books_) books_.emplace();
  const std::size_t w = weight(capsule);
  if (w > MAX_BYTES) {
    note_dropped(SignalBound::Bytes, capsule, sender.source_network(), to);
    return;
  }
  const uint8_t place = sender_place(budget, sender);
  // Asked before anything gives way: a capsule its sender cannot pay for pushes nothing out.
  if (!books_->senders[place - 1].credit.take_now(w)) {
    note_dropped(SignalBound::Share, capsule, books_->senders[place - 1].source, to);
    return;
  }
  while (!has_room(w)) {
    const bool no_entry = entries_.size() >= MAX_ENTRIES, no_bytes = bytes() + w > MAX_BYTES;
    const SignalBound bound = !no_bytes ? SignalBound::Entries : no_entry ? SignalBound::Both : SignalBound::Bytes;
    const auto victim = giving_way(place, bound);
    if (!victim) {
      books_->senders[place - 1].credit.give(w);
      note_dropped(bound, capsule, books_->senders[place - 1].source, to);
      return;
    }
    const SignalQueueEntry& v = entries_[*victim];
    note_dropped(bound, v.capsule, books_->senders[v.sender - 1].source, to);
    remove(*victim);
  }
  ++books_->senders[place - 1].entries;
  const std::size_t total = bytes() + w;
  entries_.push_back(SignalQueueEntry{now, std::move(capsule), uint32_t(total), place});
}

void SignalQueue::note_dropped(SignalBound bound, const common::Bytes& capsule, const common::IpAddr& source,
                               const orvanta_p2p_proto::PubKey& to) {
  if (books_->dropped++ == 0) {
    using common::log::kv;
    ORV_WARN(kLogTarget, "discarding signalling capsules: the peer's control channel is not keeping up",
             kv("queued", len()), kv("bytes", bytes()), kv("bound", to_string(bound)), kv("to_peer", to),
             kv("src_pk", sender_key(capsule)), kv("sender", source));
  }
}


std::optional<SignalQueueEntry> SignalQueue::pop_front() {
  if (entries_.empty()) return std::nullopt;
  SignalQueueEntry& front = entries_.front();
  const std::size_t w = weight(front.capsule);
  const std::size_t total = bytes() - w;
  uncount(front, w);
  SignalQueueEntry e{front.queued_at, std::move(front.capsule), 0, 0};
  entries_.pop_front();
  if (!entries_.empty()) entries_.back().total = uint32_t(total);
  return e;
}

void SignalQueue::clear() {
  entries_.clear();
  if (!books_) return;
  books_->senders.clear();
}

void SignalQueue::release_idle() {
  entries_.release_idle();
  if (!books_ || !entries_.empty()) return;
  if (books_->dropped == 0) {
    books_.reset();
  } else {
    books_->senders.clear();
    books_->senders.shrink_to_fit();
  }
}

std::optional<common::Duration> SignalQueue::front_age(common::Instant now) const {
  if (entries_.empty()) return std::nullopt;
  return now.saturating_since(entries_.front().queued_at);
}

}  // namespace orvanta_p2p::server::connection
