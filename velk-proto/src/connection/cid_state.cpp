/*
 * Keeps account of the connection IDs issued to the peer, by sequence number. add_issued marks a
 * batch active, and push_timeline gives the whole batch one expiry entry under its highest number.
 * next_expiry reads the time of the front entry, and retire_expired consumes that entry to raise
 * retire_prior_to_, the bound below which the peer is to retire. Numbers leave active_ only when
 * the peer names them in on_retire_connection_id. active_ stays sorted, which the binary searches
 * depend on.
 */
#include "velk-proto/connection/cid_state.hpp"

#include <limits>

#include "common/log.hpp"

namespace velk_proto::connection {

namespace {
constexpr std::string_view kCidStateTarget = "velk_proto::connection::cid_state";

// now + d, none when the instant would overflow.
std::optional<Instant> add_or_none(Instant now, Duration d) {
  Duration::rep r;
  if (__builtin_add_overflow(now.tp.time_since_epoch().count(), d.count(), &r)) return std::nullopt;
  return Instant{common::Clock::time_point{Duration{r}}};
}
}  // namespace

CidState::CidState(uint64_t cid_len, std::optional<Duration> lifetime, Instant now, uint64_t initial_count)
    : lifetime_(lifetime), issued_(initial_count), cid_len_(cid_len) {
  active_.reserve(initial_count);
  for (uint64_t s = 0; s < initial_count; ++s) active_.push_back(s);
  if (initial_count > 0) push_timeline(initial_count - 1, now);
}

void CidState::push_timeline(uint64_t seq, Instant now) {
  if (!lifetime_) return;
  auto at = add_or_none(now, *lifetime_);
  if (!at) return;
  // Batches that expire at the same instant share one entry; the later number stands for both,
  // since expiry retires everything up to it.
  if (!timeline_.empty() && timeline_.back().second == *at) {
    timeline_.back().first = seq;
    return;
  }
  timeline_.emplace_back(seq, *at);
}

void CidState::add_issued(std::span<const IssuedCid> ids, Instant now) {
  if (ids.empty()) return;
  issued_ += ids.size();
  for (const auto& c : ids) {
    // Issued in ascending order: nearly always an append.
    auto at = std::lower_bound(active_.begin(), active_.end(), c.sequence);
    if (at == active_.end() || *at != c.sequence) active_.insert(at, c.sequence);
  }
  push_timeline(ids.back().sequence, now);
}

std::optional<Instant> CidState::next_expiry() const {
  if (timeline_.empty()) return std::nullopt;
  const auto& [seq, at] = timeline_.front();
  ORV_TRACE(kCidStateTarget, fmt::format("CID {} will expire at {}", seq, at.tp.time_since_epoch().count()));
  return at;
}

bool CidState::any_active_in(uint64_t start, uint64_t end) const {
  if (start >= end) return false;
  auto at = std::lower_bound(active_.begin(), active_.end(), start);
  return at != active_.end() && *at < end;
}

// Raises the bound past the expired batch and tells whether the peer still has something to retire
// below it. With retire_prior_to_ at 0 and a front entry of 3, the bound becomes 4 and the result
// is true if one of 0 to 3 is active.
bool CidState::retire_expired() {
  const uint64_t a = window_start_;
  const uint64_t b = retire_prior_to_;
  if (a < b && any_active_in(a, b)) {
    // The peer has not retired what the last raise asked for; do not raise again yet.
    if (!timeline_.empty()) timeline_.pop_front();
    return false;
  }
  if (timeline_.empty()) {
    window_start_ = b;
    return false;
  }
  uint64_t q = timeline_.front().first;
  timeline_.pop_front();
  window_start_ = b;
  retire_prior_to_ = q + 1;
  return any_active_in(b, q + 1);
}

std::expected<bool, TransportError> CidState::on_retire_connection_id(uint64_t sequence, uint64_t limit) {
  if (cid_len_ == 0)
    return std::unexpected(TransportError::protocol_violation("RETIRE_CONNECTION_ID when CIDs aren't in use"));
  if (sequence >= issued_) {
    ORV_DEBUG(kCidStateTarget, "got RETIRE_CONNECTION_ID for unissued sequence number", common::log::kv("sequence", sequence));
    return std::unexpected(TransportError::protocol_violation("RETIRE_CONNECTION_ID for unissued sequence number"));
  }
  // A number already erased, as when the frame is repeated, changes nothing; the result tells
  // whether fewer than limit remain active.
  if (auto at = std::lower_bound(active_.begin(), active_.end(), sequence); at != active_.end() && *at == sequence)
    active_.erase(at);
  return active_.size() < limit;
}

std::pair<uint64_t, uint64_t> CidState::active_seq_bounds() const {
  // With nothing active the bounds are inverted, so no number lies between them.
  if (active_.empty()) return {std::numeric_limits<uint64_t>::max(), 0};
  return {active_.front(), active_.back()};
}

}  // namespace velk_proto::connection
