#pragma once
// Packet-number spaces: per `SpaceId` the frames waiting to be sent, and per path the packet
// numbers, the sent-packet records and the acknowledgement state of received packets. Also the
// connection's keys (`ConnectionKeys`), which packet protection reads and rotates.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/boxed_optional.hpp"
#include "common/time.hpp"
#include "velk-proto/connection/assembler.hpp"
#include "velk-proto/connection/path_data.hpp"
#include "velk-proto/connection/retransmits.hpp"
#include "velk-proto/connection/space_id.hpp"
#include "velk-proto/crypto/session.hpp"
#include "velk-proto/encodable_frame.hpp"
#include "velk-proto/frame.hpp"
#include "velk-proto/path_id.hpp"
#include "velk-proto/path_map.hpp"
#include "velk-proto/range_set.hpp"
#include "velk-proto/rng.hpp"
#include "common/slim_optional.hpp"

namespace velk_proto::connection {

namespace streams {
struct StreamsState;
}

using common::Instant;

// Packet numbers stay below this.
inline constexpr uint64_t kMaxPacketNumber = uint64_t(1) << 62;
// Received ranges kept for acknowledgement; the lowest goes first.
inline constexpr std::size_t kMaxAckRanges = 64;
// Non-ack-eliciting packets tracked after the last ack-eliciting one.
inline constexpr uint64_t kMaxNonAckElicitingTail = 1000;

// One skipped packet number per interval [2^e, 2^(e+1)): an ACK of a number never sent exposes a
// peer that acknowledges blindly.
struct PnSkipState {
  uint64_t next_skip = 0;
  common::SlimOptional<uint64_t> last_skipped;
  uint32_t exponent = 6;
  constexpr bool operator==(const PnSkipState&) const = default;
};

}  // namespace velk_proto::connection

// No skip state reaches this one: the exponent grows by one per skip and the skips stop (the next
// one saturating at 2^64 - 1) once it passes 63, far below 2^32 - 1.
template <>
struct common::SlimNone<velk_proto::connection::PnSkipState> {
  using Value = velk_proto::connection::PnSkipState;
  static constexpr Value value{UINT64_MAX, common::SlimOptional<uint64_t>(), UINT32_MAX};
  static constexpr bool is_none(const Value& v) noexcept { return v.exponent == UINT32_MAX; }
};

namespace velk_proto::connection {

// The window's bits, aligned as two words rather than as one 16-byte value: the 16-byte alignment
// would pass on to the number space, the packet space and the connection that hold them, and pad
// each of them.
typedef unsigned __int128 DuplicateWindowBits __attribute__((aligned(8)));

// The 128 packet numbers below `end`: bit i stands for end - 1 - i. Kept by the receive side for
// duplicate detection and read by the reordering test.
struct DuplicateWindow {
  DuplicateWindowBits bits = 0;
  uint64_t end = 0;

  // True when `n` is recorded as received; numbers below the window are not known.
  bool contains(uint64_t n) const {
    if (n >= end || end - n > 128) return false;
    return (bits >> (end - 1 - n)) & 1;
  }
  // Whether `n` lies below what the window remembers.
  bool below(uint64_t n) const { return end > 128 && n < end - 128; }
  // Records `n`; false when it was already there (a duplicate) or too old to tell. Asked for
  // every packet received, so inline.
  bool insert(uint64_t n) {
    if (n >= end) {
      const uint64_t shift = n + 1 - end;
      bits = shift >= 128 ? 0 : bits << shift;
      bits |= 1;
      end = n + 1;
      return true;
    }
    const uint64_t dist = end - 1 - n;
    if (dist >= 128) return false;
    const DuplicateWindowBits bit = DuplicateWindowBits(1) << dist;
    if (bits & bit) return false;
    bits |= bit;
    return true;
  }
};

// What we know about the packets received in one space on one path, for the ACKs we send.
struct AckState {
  ArrayRangeSet ranges;
  common::SlimOptional<uint64_t> largest_ack_eliciting;
  common::SlimOptional<uint64_t> largest_acked_by_last_ack;  // set by the transmit side
  common::SlimOptional<Instant> earliest_unacked_ack_eliciting;
  common::SlimOptional<std::pair<uint64_t, Instant>> largest_received;
  uint64_t ack_eliciting_since_last_ack = 0;
  uint64_t non_ack_eliciting_since_last_ack = 0;
  uint64_t ack_eliciting_threshold = 1;
  uint64_t reordering_threshold = 1;
  bool ack_now = false;

  // Adds a received number (the lowest range goes once 64 are held) and keeps the largest.
  void insert_received(uint64_t n, Instant now);
  // After a packet's frames were applied: true when the caller must arm MaxAckDelay.
  bool on_packet_received(Instant now, uint64_t n, bool ack_eliciting, const DuplicateWindow& window);
  // An ACK went out covering everything received so far.
  void on_ack_sent();

 private:
  bool reordering(uint64_t n, std::optional<uint64_t> prev_largest, const DuplicateWindow& window) const;
};

// The largest packet number an ACK or PATH_ACK of a sent packet acknowledged on a path.
struct AckedLargest {
  PathId path;
  uint64_t largest = 0;
  bool operator==(const AckedLargest&) const = default;
};

struct SentPacketRecord {
  // Provided, so that a record made in its slot for every packet sent is not zero-filled before
  // its members are set.
  SentPacketRecord() {}

  Instant time_sent;
  uint16_t size = 0;  // bytes counted in flight
  bool ack_eliciting = false;
  // It carried an OBSERVED_ADDRESS report: its loss makes the path report again.
  bool observed_address = false;
  uint64_t path_generation = 0;
  std::unique_ptr<Retransmits> retransmits;
  boost::container::small_vector<StreamMeta, 1> stream_frames;
  // Largest number acknowledged by each ACK or PATH_ACK this packet carried.
  boost::container::small_vector<AckedLargest, 1> largest_acked;

  // The box, created empty on demand.
  Retransmits& retransmits_mut() {
    if (!retransmits) retransmits = std::make_unique<Retransmits>();
    return *retransmits;
  }
};

// Sent-packet records in packet-number order; slots are emptied in place and empty slots at the
// ends are dropped. The slots sit in a ring of power-of-two size: sending appends at one end and
// acknowledgements in order release at the other, with no block bookkeeping per packet.
class SentPackets {
 public:
  using Slot = std::optional<SentPacketRecord>;
  // A ring grown by a burst is given back when the connection goes quiet.
  using Ring = std::vector<Slot>;

  SentPackets() = default;
  // A moved-from ring is empty, and so must its bookkeeping be (the kept capacity most of all).
  SentPackets(SentPackets&& o) noexcept { *this = std::move(o); }
  SentPackets& operator=(SentPackets&& o) noexcept {
    if (this == &o) return *this;
    ring_ = std::move(o.ring_);
    cap_ = std::exchange(o.cap_, 0);
    head_ = std::exchange(o.head_, 0);
    len_ = std::exchange(o.len_, 0);
    base_ = std::exchange(o.base_, 0);
    count_ = std::exchange(o.count_, 0);
    o.ring_.clear();
    return *this;
  }
  SentPackets(const SentPackets&) = delete;
  SentPackets& operator=(const SentPackets&) = delete;

  // Stores the record; returns one it displaced.
  std::optional<SentPacketRecord> insert(uint64_t n, SentPacketRecord&& rec);
  // The same with the record written by `fill(SentPacketRecord&)`: the usual case, the next number
  // after the last one held, writes it straight into its slot.
  template <typename Fill>
  std::optional<SentPacketRecord> insert_with(uint64_t n, Fill&& fill) {
    if (len_ == 0) base_ = n;
    if (n >= base_ && n - base_ == len_) {
      if (len_ == cap_) reserve(len_ + 1);  // the ring is full: it doubles
      fill(at(len_).emplace());
      ++len_;
      ++count_;
      return std::nullopt;
    }
    SentPacketRecord rec;
    fill(rec);
    return insert(n, std::move(rec));
  }
  std::optional<SentPacketRecord> take(uint64_t n);
  // Hands the record to `f` where it lies, then drops it: `take` without moving it out. `f` must
  // not change this store. False when there is none.
  template <typename F>
  bool consume(uint64_t n, F&& f) {
    if (n < base_ || n - base_ >= len_) return false;
    Slot& s = at(std::size_t(n - base_));
    if (!s) return false;
    f(*s);
    s.reset();
    --count_;
    trim();
    return true;
  }
  SentPacketRecord* get(uint64_t n);
  const SentPacketRecord* get(uint64_t n) const;
  bool contains(uint64_t n) const { return get(n) != nullptr; }
  // The lowest stored number.
  std::optional<uint64_t> first() const;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Visits records in ascending number; stops when `f` returns false.
  template <typename F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < len_; ++i)
      if (Slot& s = at(i); s && !f(base_ + i, *s)) return;
  }
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < len_; ++i)
      if (const Slot& s = at(i); s && !f(base_ + i, *s)) return;
  }
  // Gives back what a burst grew the ring to: all of it with nothing in flight, else the part
  // beyond the smallest ring that holds the records (an idle connection keeps an ACK-only packet
  // or two that nobody acknowledges). Only for an idle connection: per burst it would allocate
  // the ring again for the next packets.
  void release_idle();
  std::size_t capacity() const { return cap_; }
  // Releases every record (a discarded space), in no particular order.
  Ring take_all() {
    count_ = 0;
    base_ = 0;
    head_ = 0;
    len_ = 0;
    cap_ = 0;
    return std::exchange(ring_, Ring());
  }

 private:
  Slot& at(std::size_t i) { return ring_[(head_ + i) & (cap_ - 1)]; }
  const Slot& at(std::size_t i) const { return ring_[(head_ + i) & (cap_ - 1)]; }
  // Room for `slots` slots from the base on.
  void reserve(std::size_t slots);
  void trim();
  Ring ring_;  // empty, or a power of two in size; slots outside the span are empty
  uint64_t base_ = 0;
  // The counts in slots are 32-bit: a ring holds the packets in flight, far fewer than 2^32 (their
  // records alone would fill the memory first), and every connection keeps one per number space.
  // ring_.size(), kept beside it: the vector's size is a division by the slot size, and every
  // access to a slot (several per packet sent and acknowledged) would pay it.
  uint32_t cap_ = 0;
  uint32_t head_ = 0;   // ring index of the base
  uint32_t len_ = 0;    // slots from the base to the last occupied one
  uint32_t count_ = 0;
};

struct LostPacket {
  Instant time_sent;
  // The path's congestion episode the loss counted in (0: none, it carried no counted bytes).
  uint64_t episode = 0;
  bool operator==(const LostPacket&) const = default;
};

struct PacketNumberSpace {
  // First: its 16-byte alignment anywhere else left a hole before it and padding at the end.
  DuplicateWindow dedup;
  uint64_t next_packet_number = 0;
  common::SlimOptional<PnSkipState> pn_skip;  // Data space only
  SentPackets sent_packets;
  uint64_t last_ack_eliciting_sent = 0;
  uint64_t non_ack_eliciting_tail = 0;
  common::SlimOptional<Instant> loss_time;
  bool send_ping = false;
  bool send_immediate_ack = false;
  // Set once the path's opening was reported to the application.
  bool opened_reported = false;
  // Beside the flags, in the word they pad.
  uint32_t loss_probes = 0;
  AckState ack;
  PathResponses path_responses;  // Data space only

  // Loss recovery (transmit side).
  common::SlimOptional<Instant> time_of_last_ack_eliciting_packet;
  common::SlimOptional<uint64_t> largest_acked_packet;
  common::SlimOptional<Instant> largest_acked_packet_sent;
  common::SlimOptional<uint64_t> largest_received_spin;  // highest number seen, for the spin bit
  EcnCounts ecn_counters;                          // received codepoints
  EcnCounts ecn_feedback;                          // last counts the peer reported
  // Packets declared lost lately (number → when sent, and the congestion episode they belong to):
  // an acknowledgement of one of them shows a spurious loss. Boxed, and none while empty, as it
  // is nearly always.
  std::unique_ptr<std::map<uint64_t, LostPacket>> lost_packets;

  static PacketNumberSpace create(Instant now, SpaceId space, ChaChaRng& rng);

  // The number for the next packet, skipping the chosen one in the Data space. Inline for every
  // packet but the rare one that skips.
  uint64_t next_tx_number(ChaChaRng& rng) {
    const uint64_t n = next_packet_number;
    if (n >= kMaxPacketNumber || (pn_skip && n == pn_skip->next_skip)) return next_tx_number_skipping(rng);
    next_packet_number = n + 1;
    return n;
  }
  // The same where the number is the one to skip (or beyond the limit).
  uint64_t next_tx_number_skipping(ChaChaRng& rng);
  // Records a sent packet and its in-flight accounting on the path.
  void on_packet_sent(PathState& path, uint64_t n, SentPacketRecord&& packet);
  // The same with the record of `size` bytes written in place by `fill(SentPacketRecord&)`.
  template <typename Fill>
  void on_packet_sent_with(PathState& path, uint64_t n, uint16_t size, bool ack_eliciting, Fill&& fill) {
    std::optional<SentPacketRecord> forgotten = count_sent(path.data, n, size, ack_eliciting);
    std::optional<SentPacketRecord> displaced = sent_packets.insert_with(n, std::forward<Fill>(fill));
    for (auto* old : {&forgotten, &displaced})
      if (*old) path.remove_in_flight((*old)->path_generation, (*old)->size, (*old)->ack_eliciting);
  }
  // In-flight accounting of a packet about to be stored; returns an ACK-only record it pushed out.
  std::optional<SentPacketRecord> count_sent(PathData& pd, uint64_t n, uint16_t size, bool ack_eliciting);
  std::optional<SentPacketRecord> take_sent_packet(uint64_t n);
  // The same for a record that is only read before it goes (an acknowledged packet).
  template <typename F>
  bool consume_sent_packet(uint64_t n, F&& f) {
    return sent_packets.consume(n, [&](const SentPacketRecord& rec) {
      note_taken(n, rec);
      f(rec);
    });
  }
  // The tail of ACK-only packets shrinks when one of them goes.
  void note_taken(uint64_t n, const SentPacketRecord& rec);
  // PATH_RESPONSE owed for a challenge that arrived on another network path.
  std::optional<PathResponses::Entry> pop_off_path_response(const NetworkPath& current) {
    return path_responses.pop_off_path(current);
  }
};

// Which kinds of frames a space has waiting for one path.
struct SpacePending {
  bool acks = false;     // some path of the space owes an ACK
  bool on_path = false;  // PING, IMMEDIATE_ACK or PATH_RESPONSE on this path
  bool data = false;     // the space's pending frames
  bool any() const { return acks || on_path || data; }
  bool operator==(const SpacePending&) const = default;
};

struct PacketSpace {
  SpaceId id = SpaceId::Initial;
  Retransmits pending;
  // The CRYPTO stream received, reassembled for the TLS session. Boxed and made by the first
  // CRYPTO frame: the Data space of an established connection nearly never sees one.
  common::BoxedOptional<ReassemblyBuffer> crypto_recv;
  // The send offset of the CRYPTO stream. Kept here rather than by the connection: the Initial and
  // Handshake spaces' counts go with their box.
  uint64_t crypto_send_offset = 0;
  // Initial and Handshake: the packets protected with the space's keys, against their
  // confidentiality limit (the 1-RTT count is `keys.sent_with_keys`). Transmit side.
  uint64_t long_header_packets_sent = 0;
  PathMap<PacketNumberSpace> number_spaces;

  static PacketSpace create(Instant now, SpaceId space, ChaChaRng& rng);

  // The path's number space; a missing one is a broken invariant. Several lookups per packet name
  // the first path, which the map keeps inline: that case is answered inline.
  PacketNumberSpace& lookup(PathId path) {
    if (PacketNumberSpace* s = find(path)) return *s;
    missing(path);
  }
  const PacketNumberSpace& lookup(PathId path) const { return const_cast<PacketSpace*>(this)->lookup(path); }
  PacketNumberSpace* find(PathId path) { return number_spaces.find_value(path); }
  const PacketNumberSpace* find(PathId path) const { return const_cast<PacketSpace*>(this)->find(path); }

  // Makes sure a probe has something to carry.
  void prepare_probe(PathId path, bool request_immediate_ack, const streams::StreamsState& streams);
  // `data_known`: the caller already knows the space has frames to send, so the pending frames
  // (the costliest check) are not looked at. Inline: asked before every packet.
  SpacePending has_pending(PathId path, const streams::StreamsState& streams, bool data_known = false) const {
    SpacePending p;
    for (const auto& [id, pns] : number_spaces)
      if (pns.ack.ack_now && !pns.ack.ranges.empty()) p.acks = true;
    if (const auto* pns = find(path))
      p.on_path = pns->send_ping || pns->send_immediate_ack || !pns->path_responses.empty();
    p.data = data_known || !pending.is_empty(streams);
    return p;
  }

 private:
  [[noreturn]] static void missing(PathId path);
};

// The three spaces of a connection. The Initial and Handshake spaces live in a box of their own
// that goes once both are discarded, so that an established connection's record holds only the
// Data space. A discarded space reads as an empty one: nothing is ever sent or received in it
// again, and the code that asks (loss times, probes) finds no number space there. The box also
// holds the connection IDs of the long headers, which only those two spaces' packets carry.
class PacketSpaces {
 public:
  PacketSpaces(PacketSpace initial, PacketSpace handshake, PacketSpace data);

  PacketSpace& operator[](std::size_t i) {
    if (i == std::size_t(SpaceId::Data)) return data_;
    return early_mut(i);
  }
  const PacketSpace& operator[](std::size_t i) const {
    if (i == std::size_t(SpaceId::Data)) return data_;
    return early_ ? early_->spaces[i] : empty(i);
  }
  // After the space's state was cleared: the box goes when both its spaces are discarded.
  void on_discarded(SpaceId id);
  // Whether the Initial and Handshake spaces are still held.
  bool early_held() const { return early_ != nullptr; }
  // An idle connection's discarded spaces go, should a late writer have brought them back.
  void release_idle() {
    if (discarded_[0] && discarded_[1]) early_.reset();
  }
  // Visits the spaces that are held, Data last.
  template <typename F>
  void for_each(F&& f) {
    if (early_)
      for (PacketSpace& sp : early_->spaces) f(sp);
    f(data_);
  }

  // Our source and the peer's source CID of the Initial and Handshake packets; empty once both
  // spaces are discarded.
  void set_long_header_cids(const ConnectionId& local, const ConnectionId& remote);
  const ConnectionId& long_header_local_cid() const { return early_ ? early_->local_cid : kNoCid; }
  const ConnectionId& long_header_remote_cid() const { return early_ ? early_->remote_cid : kNoCid; }

 private:
  struct Early {
    std::array<PacketSpace, 2> spaces;
    ConnectionId local_cid;
    ConnectionId remote_cid;
  };
  PacketSpace& early_mut(std::size_t i);
  static const PacketSpace& empty(std::size_t i);
  static const ConnectionId kNoCid;
  std::unique_ptr<Early> early_;
  std::array<bool, 2> discarded_{};
  PacketSpace data_;
};

inline PacketSpace& space(PacketSpaces& s, SpaceId id) { return s[std::size_t(id)]; }
inline const PacketSpace& space(const PacketSpaces& s, SpaceId id) { return s[std::size_t(id)]; }
// Initial, Handshake, Data from one generator.
PacketSpaces make_packet_spaces(Instant now, ChaChaRng& rng);

// The earliest loss time of `path` over `ids` (in that order; ties keep the earlier candidate).
std::optional<std::pair<Instant, SpaceId>> earliest_loss_time(const PacketSpaces& spaces, std::span<const SpaceId> ids,
                                                              PathId path,
                                                              std::optional<std::pair<Instant, SpaceId>> candidate);

// The previous 1-RTT packet keys after a key update.
struct PrevKeys {
  crypto::KeyPair<std::unique_ptr<crypto::PacketKey>> crypto;
  // The packet number and instant at which the new keys were first seen in use.
  std::optional<std::pair<uint64_t, Instant>> end_packet;
  // The peer started the update and we have not had it acknowledged.
  bool update_unacked = false;
};

// The next key phase's packet keys, or none: a pair without keys, so that none costs no flag
// beside the two pointers. Read and assigned as an optional.
class NextPacketKeys {
 public:
  using Pair = crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>;
  NextPacketKeys& operator=(std::optional<Pair> k) {
    pair_ = k ? std::move(*k) : Pair{};
    return *this;
  }
  explicit operator bool() const { return pair_.local != nullptr; }
  Pair* operator->() { return &pair_; }
  const Pair* operator->() const { return &pair_; }
  Pair& operator*() { return pair_; }
  void reset() { pair_ = Pair{}; }

 private:
  Pair pair_;
};

struct ConnectionKeys {
  std::unique_ptr<crypto::CryptoSession> session;
  // The Data space's keys: the current 1-RTT keys.
  std::optional<crypto::Keys> data;
  // The Initial and Handshake keys, boxed: both are discarded once the handshake is confirmed, and
  // an established connection would otherwise keep their two empty slots for the rest of its life.
  // The box goes with the last of them.
  std::unique_ptr<std::array<std::optional<crypto::Keys>, 2>> handshake_levels;
  // Boxed: held only from the peer's 0-RTT to the key-discard timer.
  common::BoxedOptional<std::pair<std::unique_ptr<crypto::HeaderKey>, std::unique_ptr<crypto::PacketKey>>> zero_rtt;
  // Boxed: held only for a while after each key update, and most connections are idle between.
  common::BoxedOptional<PrevKeys> prev;
  // The next key phase's packet keys, from their first use (a packet in that phase, or our own
  // update) on; the session derives them when asked.
  NextPacketKeys next;
  bool key_phase = false;
  // Packets sent in one key phase before a routine update.
  uint64_t key_phase_size = 0;
  uint64_t sent_with_keys = 0;

  // Initial keys for the client's first destination CID; the first key-phase length is uniform
  // in [10, 1000).
  // Initial keys already at hand (the endpoint's) are taken over instead of derived again.
  static ConnectionKeys create(std::unique_ptr<crypto::CryptoSession> session, const ConnectionId& init_dcid,
                               Side side, ChaChaRng& rng, std::optional<crypto::Keys> initial = std::nullopt);

  // The keys of a space, to read. Inline for the Data space, asked for several times per packet;
  // the early levels out of line, which also keeps the compiler from computing both ways.
  const std::optional<crypto::Keys>& of(SpaceId id) const {
    if (id == SpaceId::Data) [[likely]]
      return data;
    return early(id);
  }
  // The keys of a space, to set or change; makes the box of the handshake levels when needed.
  std::optional<crypto::Keys>& slot(SpaceId id);
  // Drops the keys of a space, and the box of the handshake levels with the last of them.
  void discard(SpaceId id);
  // Every key held gives back its expanded cipher state until its next use.
  void release_idle();

 private:
  const std::optional<crypto::Keys>& early(SpaceId id) const;
  static const std::optional<crypto::Keys> kNoKeys;
};

}  // namespace velk_proto::connection
