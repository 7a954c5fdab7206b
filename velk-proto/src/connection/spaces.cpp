/*
 * Tracks packet numbers for each encryption level and path: which received numbers call for an ACK
 * and when, and which sent packets are still held. A sent packet gets its number, is counted and
 * is stored in a ring indexed by that number, so lookups need no search. take_sent_packet()
 * removes it again and keeps the tail counter right. Initial and Handshake state lives in separate
 * blocks that are freed once both levels are discarded.
 */
#include "velk-proto/connection/spaces.hpp"

#include <algorithm>
#include <limits>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/streams/state.hpp"

namespace velk_proto::connection {

namespace {
constexpr std::string_view kSpacesTarget = "velk_proto::connection::spaces";

uint64_t pow2_saturating(uint32_t e) {
  return e >= 64 ? std::numeric_limits<uint64_t>::max() : uint64_t(1) << e;
}
}  // namespace

// ---- AckState ----

void AckState::insert_received(uint64_t n, Instant now) {
  ranges.insert_one(n);
  if (ranges.len() > kMaxAckRanges) ranges.pop_min();
  // The time belongs to the largest number: a late or repeated packet leaves it unchanged.
  if (!largest_received || n > largest_received->first) largest_received = std::pair{n, now};
}

// Decides whether packet n shows enough reordering to call for an ACK at once. A threshold of 0
// turns this off, 1 reacts to a single gap, and higher values need a gap at least that far below
// the largest number. prev_largest must be the value from before n was counted.
bool AckState::reordering(uint64_t n, std::optional<uint64_t> prev_largest, const DuplicateWindow& window) const {
  if (reordering_threshold == 0) return false;
  if (reordering_threshold == 1) {
    uint64_t p = prev_largest.value_or(0);
    if (n < p) return true;
    // Missing numbers between the previous largest and this one; only the window is known.
    uint64_t lo = p + 1;
    if (window.end > 128) lo = std::max(lo, window.end - 128);
    // With 5 as the previous largest and 8 arriving, 6 and 7 are looked up; either one missing
    // gives true.
    for (uint64_t x = lo; x < n && x < window.end; ++x)
      if (!window.contains(x)) return true;
    return false;
  }
  const uint64_t t = reordering_threshold;
  // This check also keeps the subtraction below from wrapping.
  if (!largest_acked_by_last_ack || *largest_acked_by_last_ack < t) return false;
  uint64_t largest = std::max(n, prev_largest.value_or(0));
  if (largest_received) largest = std::max(largest, largest_received->first);
  if (largest == 0) return false;
  // Highest missing number m in (acked - t + 1, largest - 1].
  uint64_t floor_excl = *largest_acked_by_last_ack - t + 1;
  uint64_t lo = floor_excl + 1;
  if (window.end > 128) lo = std::max(lo, window.end - 128);
  // Walks down to the highest gap, which alone decides. With t = 3, last acknowledged 10 and
  // largest 14, the walk covers 13 down to 9; if just 11 is missing, 14 - 11 = 3 reaches the
  // threshold.
  for (uint64_t m = largest - 1; m >= lo && m + 1 > 0; --m) {
    if (m < window.end && !window.contains(m)) return largest - m >= t;
    if (m == 0) break;
  }
  return false;
}

// Returns true only when this packet starts the wait for a delayed ACK. With a threshold of 1 and
// packets in order, the first ack-eliciting one starts the wait; the second makes the count 2 and
// sets ack_now. Other packets are counted but never ask for an ACK.
bool AckState::on_packet_received(Instant now, uint64_t n, bool ack_eliciting, const DuplicateWindow& window) {
  if (!ack_eliciting) {
    ++non_ack_eliciting_since_last_ack;
    return false;
  }
  std::optional<uint64_t> prev = largest_ack_eliciting;
  largest_ack_eliciting = std::max(prev.value_or(0), n);
  ++ack_eliciting_since_last_ack;
  bool due = ack_eliciting_since_last_ack > ack_eliciting_threshold || ack_now || reordering(n, prev, window);
  ack_now = due;
  if (earliest_unacked_ack_eliciting) return false;
  // A due ACK need not wait, so no start time is recorded; with no ranges there is nothing to
  // report yet and the wait starts.
  if (due && !ranges.empty()) return false;
  earliest_unacked_ack_eliciting = now;
  return true;
}

void AckState::on_ack_sent() {
  ack_now = false;
  ack_eliciting_since_last_ack = 0;
  non_ack_eliciting_since_last_ack = 0;
  earliest_unacked_ack_eliciting.reset();
  largest_acked_by_last_ack = largest_ack_eliciting;
}

// ---- SentPackets ----

std::optional<SentPacketRecord> SentPackets::insert(uint64_t n, SentPacketRecord&& rec) {
  if (len_ == 0) base_ = n;
  if (n >= base_ && n - base_ == len_) {
    // The usual case: the next number after the last one held.
    reserve(len_ + 1);
    at(len_).emplace(std::move(rec));
    ++len_;
    ++count_;
    return std::nullopt;
  }
  if (n < base_) {
    const std::size_t d = std::size_t(base_ - n);
    reserve(len_ + d);
    // With base 10 and n = 7, the head steps back three slots, wrapping by the mask, which needs a
    // power-of-two capacity. Numbers 8 and 9 become empty slots.
    head_ = uint32_t((head_ - d) & (cap_ - 1));  // the slots before the base are empty
    base_ = n;
    len_ += uint32_t(d);
  }
  const std::size_t idx = std::size_t(n - base_);
  if (idx >= len_) {
    reserve(idx + 1);
    len_ = uint32_t(idx + 1);
  }
  Slot& s = at(idx);
  std::optional<SentPacketRecord> displaced = std::move(s);
  if (!displaced) ++count_;
  s = std::move(rec);
  return displaced;
}

void SentPackets::reserve(std::size_t slots) {
  if (slots <= cap_) return;
  // Starts at two slots (an idle connection has a packet or two in flight) and doubles; a busy
  // connection keeps what it grew to.
  std::size_t cap = std::max<std::size_t>(cap_ * 2, 2);
  while (cap < slots) cap *= 2;
  Ring next(cap);
  // Moves the records in packet order, so the ring starts at slot 0 again; pointers from get() are
  // invalid afterwards.
  for (std::size_t i = 0; i < len_; ++i) next[i] = std::move(at(i));
  ring_ = std::move(next);
  cap_ = uint32_t(cap);
  head_ = 0;
}

void SentPackets::release_idle() {
  if (count_ == 0) {
    ring_ = Ring();
    cap_ = 0;
    head_ = 0;
    len_ = 0;
    return;
  }
  // Finds the smallest power of two that holds the span, gaps included: a span of 5 in 64 slots
  // shrinks to 8.
  std::size_t cap = 2;
  while (cap < len_) cap *= 2;
  if (cap >= cap_) return;
  Ring next(cap);
  for (std::size_t i = 0; i < len_; ++i) next[i] = std::move(at(i));
  ring_ = std::move(next);
  cap_ = uint32_t(cap);
  head_ = 0;
}

SentPacketRecord* SentPackets::get(uint64_t n) {
  if (n < base_ || n - base_ >= len_) return nullptr;
  Slot& s = at(std::size_t(n - base_));
  return s ? &*s : nullptr;
}

const SentPacketRecord* SentPackets::get(uint64_t n) const { return const_cast<SentPackets*>(this)->get(n); }

std::optional<SentPacketRecord> SentPackets::take(uint64_t n) {
  if (n < base_ || n - base_ >= len_) return std::nullopt;
  Slot& s = at(std::size_t(n - base_));
  if (!s) return std::nullopt;
  std::optional<SentPacketRecord> out = std::move(s);
  // Moving the record out need not empty the slot. The reset does, and trim() relies on it when it
  // tests the ends.
  s.reset();
  --count_;
  trim();
  return out;
}

std::optional<uint64_t> SentPackets::first() const {
  if (len_ == 0) return std::nullopt;
  return base_;  // trimmed: the front slot is occupied
}

// Keeps both ends of the span occupied, which first() relies on; gaps inside stay. Holding 5, 6
// and 7, taking 6 changes nothing here, and taking 5 then moves the base to 7.
void SentPackets::trim() {
  while (len_ && !at(0)) {
    head_ = (head_ + 1) & (cap_ - 1);
    ++base_;
    --len_;
  }
  while (len_ && !at(len_ - 1)) --len_;
  // An empty ring is kept: a busy connection empties it at every acknowledgement that catches up
  // with what it sent, and giving it back there had it grow again (2, 4, ... slots, a move and a
  // freed block each) for the next packets, burst after burst. An idle connection gives it back
  // in `release_idle`.
}

// ---- PacketNumberSpace ----

PacketNumberSpace PacketNumberSpace::create(Instant, SpaceId space, ChaChaRng& rng) {
  PacketNumberSpace s;
  // The shift leaves a value from 0 to 63. Spaces other than Data get no pn_skip and hand out
  // numbers in order.
  if (space == SpaceId::Data) s.pn_skip = PnSkipState{rng.next_u32() >> 26, std::nullopt, 6};
  return s;
}

// Now and then leaves a number unused: an ACK that names it shows that the peer acknowledges
// packets it never got. If 40 is to be skipped and the exponent is 6, the call returns 41, sets
// the next number to 42, draws the next skip from 64 upward over a span of 64, and raises the
// exponent to 7.
uint64_t PacketNumberSpace::next_tx_number_skipping(ChaChaRng& rng) {
  const uint64_t n = next_packet_number;
  if (n >= kMaxPacketNumber) common::fatal("packet number of 2^62 or more");
  next_packet_number = n + 1;
  if (!pn_skip || n != pn_skip->next_skip) return n;
  if (n + 1 >= kMaxPacketNumber) common::fatal("packet number of 2^62 or more");

  ORV_TRACE(kSpacesTarget, fmt::format("skipping pn {}", n));
  pn_skip->last_skipped = n;
  const uint64_t lo = pow2_saturating(pn_skip->exponent);
  const uint64_t hi = pn_skip->exponent >= 63 ? std::numeric_limits<uint64_t>::max()
                                              : pow2_saturating(pn_skip->exponent + 1);
  pn_skip->next_skip = hi > lo ? lo + rng.below(hi - lo) : lo;
  if (pn_skip->exponent < std::numeric_limits<uint32_t>::max()) ++pn_skip->exponent;
  next_packet_number = n + 2;
  return n + 1;
}

void PacketNumberSpace::on_packet_sent(PathState& path, uint64_t n, SentPacketRecord&& packet) {
  on_packet_sent_with(path, n, packet.size, packet.ack_eliciting,
                      [&](SentPacketRecord& slot) { slot = std::move(packet); });
}

// Counts a sent packet and may return an old record pushed out by the bound below. That record's
// bytes are not taken off in_flight_bytes here.
std::optional<SentPacketRecord> PacketNumberSpace::count_sent(PathData& pd, uint64_t n, uint16_t size,
                                                              bool ack_eliciting) {
  pd.in_flight_bytes += size;
  pd.in_flight_ack_eliciting += ack_eliciting ? 1 : 0;
  if (!pd.first_packet_number) pd.first_packet_number = n;

  if (ack_eliciting) {
    non_ack_eliciting_tail = 0;
    last_ack_eliciting_sent = n;
    return std::nullopt;
  }
  if (non_ack_eliciting_tail <= kMaxNonAckElicitingTail) {
    ++non_ack_eliciting_tail;
    return std::nullopt;
  }
  // A peer that only ever receives ACK-only packets never acknowledges them: bound the store.
  std::optional<uint64_t> oldest;
  sent_packets.for_each([&](uint64_t pn, const SentPacketRecord&) {
    if (pn > last_ack_eliciting_sent) {
      oldest = pn;
      return false;
    }
    return true;
  });
  if (!oldest) common::fatal("no packet in flight to take the oldest of");
  // The tail counter stays put, as one packet leaves the tail and the new one joins.
  // take_sent_packet() would lower it and break that balance.
  return sent_packets.take(*oldest);
}

std::optional<SentPacketRecord> PacketNumberSpace::take_sent_packet(uint64_t n) {
  auto rec = sent_packets.take(n);
  if (rec) note_taken(n, *rec);
  return rec;
}

void PacketNumberSpace::note_taken(uint64_t n, const SentPacketRecord& rec) {
  // An ack-eliciting packet sets the tail to zero, so older ACK-only packets are no longer in it.
  // With 1 and 2 ACK-only and 3 ack-eliciting, taking 1 must not lower the counter.
  if (!rec.ack_eliciting && n > last_ack_eliciting_sent) {
    if (non_ack_eliciting_tail == 0) common::fatal("no packet counted in the non-ack-eliciting tail");
    --non_ack_eliciting_tail;
  }
}

// ---- PacketSpace ----

PacketSpace PacketSpace::create(Instant now, SpaceId id, ChaChaRng& rng) {
  PacketSpace s;
  s.id = id;
  s.number_spaces.emplace(PathId::ZERO, PacketNumberSpace::create(now, id, rng));
  return s;
}

PacketSpaces make_packet_spaces(Instant now, ChaChaRng& rng) {
  PacketSpace i = PacketSpace::create(now, SpaceId::Initial, rng);
  PacketSpace h = PacketSpace::create(now, SpaceId::Handshake, rng);
  PacketSpace d = PacketSpace::create(now, SpaceId::Data, rng);
  return PacketSpaces(std::move(i), std::move(h), std::move(d));
}

// ---- PacketSpaces ----

const ConnectionId PacketSpaces::kNoCid{};

PacketSpaces::PacketSpaces(PacketSpace initial, PacketSpace handshake, PacketSpace data)
    : early_(std::make_unique<Early>(Early{{std::move(initial), std::move(handshake)}, {}, {}})),
      data_(std::move(data)) {}

void PacketSpaces::set_long_header_cids(const ConnectionId& local, const ConnectionId& remote) {
  if (!early_) return;
  early_->local_cid = local;
  early_->remote_cid = remote;
}

void PacketSpaces::on_discarded(SpaceId id) {
  if (id == SpaceId::Data) return;
  discarded_[std::size_t(id)] = true;
  if (discarded_[0] && discarded_[1]) early_.reset();
}

PacketSpace& PacketSpaces::early_mut(std::size_t i) {
  // Only a caller that writes into a discarded space gets here: it gets an empty space as the
  // discard left it, which goes again once the connection is idle. Nothing on a packet's path does.
  if (!early_) {
    early_ = std::make_unique<Early>();
    early_->spaces[0].id = SpaceId::Initial;
    early_->spaces[1].id = SpaceId::Handshake;
  }
  return early_->spaces[i];
}

const PacketSpace& PacketSpaces::empty(std::size_t i) {
  // Built once and shared, so reading a discarded space allocates nothing.
  static const std::array<PacketSpace, 2> kEmpty = [] {
    std::array<PacketSpace, 2> a;
    a[0].id = SpaceId::Initial;
    a[1].id = SpaceId::Handshake;
    return a;
  }();
  return kEmpty[i];
}

void PacketSpace::missing(PathId path) { common::fatal(fmt::format("PacketNumberSpace missing for {}", path.value)); }

// Gives a probe something that draws an ACK. Data already pending is enough; otherwise the first
// sent packet found with frames worth repeating gives them up, and a PING is the last resort.
void PacketSpace::prepare_probe(PathId path, bool request_immediate_ack, const streams::StreamsState& streams) {
  if (request_immediate_ack) lookup(path).send_immediate_ack = true;
  if (!pending.is_empty(streams)) return;
  for (auto& [id, pns] : number_spaces) {
    bool moved = false;
    pns.sent_packets.for_each([&](uint64_t, SentPacketRecord& rec) {
      if (!rec.retransmits || rec.retransmits->is_empty(streams)) return true;
      // The probe resends these; the packet keeps none so a third copy never goes out.
      pending.merge(std::move(*rec.retransmits));
      rec.retransmits.reset();
      moved = true;
      return false;
    });
    if (moved) return;
  }
  PacketNumberSpace& pns = lookup(path);
  if (!pns.send_immediate_ack) pns.send_ping = true;
}

std::optional<std::pair<Instant, SpaceId>> earliest_loss_time(const PacketSpaces& spaces, std::span<const SpaceId> ids,
                                                              PathId path,
                                                              std::optional<std::pair<Instant, SpaceId>> candidate) {
  for (SpaceId id : ids) {
    const PacketNumberSpace* pns = space(spaces, id).find(path);
    if (!pns || !pns->loss_time) continue;
    // Only a strictly earlier time wins, so on a tie the candidate passed in, or the space listed
    // first, is kept.
    if (!candidate || *pns->loss_time < candidate->first) candidate.emplace(*pns->loss_time, id);
  }
  return candidate;
}

// ---- ConnectionKeys ----

void ConnectionKeys::release_idle() {
  auto pair = [](auto& p) {
    for (auto* k : {&p.local, &p.remote})
      if (*k) (*k)->release_idle();
  };
  auto keys = [&](std::optional<crypto::Keys>& k) {
    if (!k) return;
    pair(k->header);
    pair(k->packet);
  };
  keys(data);
  if (handshake_levels)
    for (auto& k : *handshake_levels) keys(k);
  if (zero_rtt) {
    if (zero_rtt->first) zero_rtt->first->release_idle();
    if (zero_rtt->second) zero_rtt->second->release_idle();
  }
  if (prev) pair(prev->crypto);
  if (next) pair(*next);
}

const std::optional<crypto::Keys> ConnectionKeys::kNoKeys;

// id must be Initial or Handshake, as it indexes an array of two.
const std::optional<crypto::Keys>& ConnectionKeys::early(SpaceId id) const {
  if (!handshake_levels) return kNoKeys;
  return (*handshake_levels)[std::size_t(id)];
}

std::optional<crypto::Keys>& ConnectionKeys::slot(SpaceId id) {
  if (id == SpaceId::Data) return data;
  // Creates the array on demand, even for a caller that only looks; early() reads without
  // allocating.
  if (!handshake_levels) handshake_levels = std::make_unique<std::array<std::optional<crypto::Keys>, 2>>();
  return (*handshake_levels)[std::size_t(id)];
}

void ConnectionKeys::discard(SpaceId id) {
  if (id == SpaceId::Data) {
    data.reset();
    return;
  }
  if (!handshake_levels) return;
  (*handshake_levels)[std::size_t(id)].reset();
  if (!(*handshake_levels)[0] && !(*handshake_levels)[1]) handshake_levels.reset();
}

ConnectionKeys ConnectionKeys::create(std::unique_ptr<crypto::CryptoSession> session, const ConnectionId& init_dcid,
                                      Side side, ChaChaRng& rng, std::optional<crypto::Keys> initial) {
  ConnectionKeys k;
  // Keys passed in are used as they are; otherwise the session derives them, which must happen
  // before it is moved below.
  if (initial) k.slot(SpaceId::Initial) = std::move(initial);
  else k.slot(SpaceId::Initial) = session->initial_keys(init_dcid, side);
  k.session = std::move(session);
  k.key_phase_size = 10 + rng.below(990);
  return k;
}

}  // namespace velk_proto::connection
