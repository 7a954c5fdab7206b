#include "velk-proto/connection/cid_queue.hpp"

#include <algorithm>

#include "common/fatal.hpp"

namespace velk_proto::connection {

std::string_view display(CidQueue::InsertError e) {
  switch (e) {
    case CidQueue::InsertError::Retired: return "already retired";
    case CidQueue::InsertError::ExceedsLimit: return "exceeds limit";
    case CidQueue::InsertError::Conflict: return "conflicts with the stored CID";
  }
  return "exceeds limit";
}

CidQueue::CidQueue(const ConnectionId& initial) { put(0, initial, std::nullopt); }

ConnectionId CidQueue::active() const {
  if (!filled(cursor_)) common::fatal("no active CID in the queue");
  return slots_[cursor_].id;
}

std::optional<ResetToken> CidQueue::active_reset_token() const {
  if (!has_token(cursor_)) return std::nullopt;
  return slots_[cursor_].token;
}

bool CidQueue::has_next() const {
  for (std::size_t i = 1; i < LEN; ++i)
    if (filled((cursor_ + i) % LEN)) return true;
  return false;
}

std::expected<std::optional<CidQueue::Retired>, CidQueue::InsertError> CidQueue::insert(
    const frame::NewConnectionId& f) {
  const uint64_t s = f.sequence;
  const uint64_t r = f.retire_prior_to;
  if (s < offset_) return std::unexpected(InsertError::Retired);
  const uint64_t d = r > offset_ ? r - offset_ : 0;
  if (s - offset_ >= d + LEN) return std::unexpected(InsertError::ExceedsLimit);

  // A frame sent again (its acknowledgement lost) finds its own CID stored; one that pairs the
  // sequence number with another CID or token is the peer's error, and taking it would silently
  // swap a CID (perhaps the active one) or the token that authenticates a reset. Within the
  // window the slot holds this sequence number or nothing (retire_prior_to <= sequence keeps it
  // out of what the frame retires). A slot without a token was never filled by such a frame: it
  // is the handshake CID, or the stand-in a new path's queue starts with when its first frame
  // overtook sequence 0, which the real one replaces.
  const std::size_t slot = (cursor_ + (s - offset_) % LEN) % LEN;
  if (s - offset_ < LEN && has_token(slot) && (slots_[slot].id != f.id || slots_[slot].token != f.reset_token))
    return std::unexpected(InsertError::Conflict);

  if (offset_ < r)
    for (uint64_t i = 0; i < std::min<uint64_t>(d, LEN); ++i) clear((cursor_ + i) % LEN);
  put(slot, f.id, f.reset_token);
  if (offset_ >= r) return std::optional<Retired>{};

  const uint64_t old_offset = offset_;
  const std::size_t start = (cursor_ + d % LEN) % LEN;
  std::optional<std::size_t> h;
  for (std::size_t i = 0; i < LEN; ++i) {
    if (filled((start + i) % LEN)) {
      h = i;
      break;
    }
  }
  if (!h) common::fatal("it is impossible to retire a CID without supplying a new one");
  cursor_ = uint8_t((start + *h) % LEN);
  cursor_reserved_ = cursor_;
  offset_ = r + *h;
  if (!has_token(cursor_)) common::fatal("non-initial CID missing reset token");
  return std::optional<Retired>(Retired{old_offset, std::min(old_offset + LEN, offset_), slots_[cursor_].token});
}

std::optional<CidQueue::Retired> CidQueue::next() {
  for (std::size_t i = 1; i < LEN; ++i) {
    std::size_t idx = (cursor_ + i) % LEN;
    if (!filled(idx)) continue;
    if (!has_token(idx)) common::fatal("non-initial CID missing reset token");
    for (std::size_t j = 0; j < i; ++j) clear((cursor_ + j) % LEN);
    uint64_t old_offset = offset_;
    cursor_ = uint8_t(idx);
    offset_ += i;
    return Retired{old_offset, offset_, slots_[idx].token};
  }
  return std::nullopt;
}

}  // namespace velk_proto::connection
