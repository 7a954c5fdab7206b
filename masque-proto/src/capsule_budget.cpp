#include "masque-proto/capsule_budget.hpp"

#include <algorithm>

namespace masque_proto {

CapsuleDecodeResult<BegunCapsule::Step> BegunCapsule::complete(common::Bytes& chunk, const CapsuleGate& gate) {
  auto h = read_capsule_header(bytes.span(), chunk.span());
  if (!h) {
    clear();
    return std::unexpected(h.error());
  }
  if (!*h) {
    // Still only part of the header (16 bytes at most in all): nothing to ask for yet.
    bytes.extend(chunk.span());
    chunk = common::Bytes{};
    return Step{};
  }
  const std::size_t total = (*h)->header_len + (*h)->length;
  // A capsule this chunk completes is handed on at once: only one the chunk ends inside is held,
  // and it alone asks the budget (so all of a chunk held back belongs to its capsule).
  if (bytes.size() + chunk.size() < total && !gate.admit(claim, total)) return Step{.held_back = true};
  const bool counted = total > kCapsuleBytesGuaranteed;
  if (counted && bytes.capacity() < total) {
    // What the budget counts is what a large capsule takes: its own size, not a doubling.
    common::BytesMut exact = common::BytesMut::with_capacity(total);
    exact.extend(bytes.span());
    bytes = std::move(exact);
  }
  const std::size_t take = std::min(total - bytes.size(), chunk.size());
  bytes.extend(chunk.span().first(take));
  chunk.advance(take);
  if (bytes.size() < total) return Step{};
  Completed done{**h, bytes.split_to(total).freeze()};
  if (counted) {
    // Nothing of its storage stays here once it is complete.
    bytes = common::BytesMut{};
    claim.release();
  }
  return Step{.capsule = std::move(done)};
}

bool BegunCapsule::may_read_on(const CapsuleGate& gate) {
  if (bytes.empty()) return true;
  auto h = read_capsule_header(bytes.span());
  // Part of a header, or a bad one (the decoder reports it with the next bytes).
  if (!h) return true;
  return gate.admit(claim, h->header_len + h->length);
}

bool BegunCapsule::begin(common::Bytes& tail, const CapsuleGate& gate) {
  if (tail.empty()) return true;
  auto h = read_capsule_header(tail.span());
  return begin(tail, h ? h->header_len + h->length : 0, gate);
}

bool BegunCapsule::begin(common::Bytes& tail, std::size_t total, const CapsuleGate& gate) {
  if (tail.empty()) return true;
  if (total > kCapsuleBytesGuaranteed) {
    if (!gate.admit(claim, total)) return false;
    if (bytes.capacity() < total) bytes = common::BytesMut::with_capacity(total);
  }
  bytes.extend(tail.span());
  tail = common::Bytes{};
  return true;
}

}  // namespace masque_proto
