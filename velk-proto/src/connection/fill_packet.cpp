// The frames of one ordinary packet, in their fixed order, under the path's permissions and the
// frame space each needs.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "transmit_detail.hpp"
#include "velk-proto/token.hpp"

namespace velk_proto::connection {

using common::log::kv;

namespace {
// 34 bytes, the longest form. Asking for it up front means a sequence number is drawn from
// ack_delay only when the frame is sure to fit.
constexpr std::size_t kMaxAckFrequencyLen = 2 + 4 * 8;
}  // namespace

// Returns false, with nothing written, when the path has no number space, has no ranges to report,
// or the frame doesn't fit. It leaves the acknowledgement state alone; fill_packet settles that at
// its end from what the builder recorded.
bool Connection::write_ack(Instant now, SpaceId space, PathId path_id, bool path_ack, PacketBuilder& builder) {
  const PacketNumberSpace* pns = spaces[std::size_t(space)].find(path_id);
  if (!pns || pns->ack.ranges.empty()) return false;
  uint64_t delay = 0;
  if (pns->ack.largest_received) {
    const Instant received = pns->ack.largest_received->second;
    // If now isn't past the receipt time, delay stays 0 instead of a negative count becoming a
    // huge unsigned one. The shift divides microseconds by 8, the scaling of QUIC's default
    // ack_delay_exponent of 3: 25000 us goes out as 3125.
    if (now > received)
      delay = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - received).count()) >> 3;
  }
  std::optional<EcnCounts> ecn;
  if (receiving_ecn) ecn = pns->ecn_counters;
  // The frame holds a pointer to the ranges, so they must not change until it has been encoded.
  EncodableFrame frame = path_ack ? EncodableFrame(EncodableFrame::PathAck{path_id, &pns->ack.ranges, delay, ecn})
                                  : EncodableFrame(EncodableFrame::Ack{&pns->ack.ranges, delay, ecn});
  // At most 64 ranges: the frame is small, but a coalesced packet may have less room.
  const std::size_t bound = 1 + 5 + 4 * 8 + pns->ack.ranges.size() * 16 + 3 * 8;
  // The bound is cheap but loose: 62 bytes plus 16 per range, so 110 for three ranges. Only when
  // it exceeds the room left is the frame encoded into scratch to learn its true length, which may
  // still fit.
  if (bound > builder.frame_space()) {
    std::array<uint8_t, 1 + 5 + 4 * 8 + kMaxAckRanges * 16 + 3 * 8> scratch;
    // More than kMaxAckRanges ranges would make the span below run past the end of scratch.
    if (bound > scratch.size()) return false;
    wire::SliceWriter w(std::span<uint8_t>(scratch.data(), bound));
    frame.encode(w);
    if (w.written() > builder.frame_space()) return false;
  }
  builder.write_frame(std::move(frame));
  return true;
}

// Each step takes its entry off the queue, or clears its flag, as it writes; whatever doesn't fit
// or isn't permitted waits for a later packet. The path must already exist. Returns true when a
// PATH_CHALLENGE or PATH_RESPONSE went in, so the caller can tell such a packet from the rest.
bool Connection::fill_packet(Instant now, SpaceId space_id, PathId path_id, PacketBuilder& builder,
                             PathSendPermissions perms) {
  PathState* path_ptr = path_find(path_id);
  if (!path_ptr) common::fatal("known path");
  PathState& path = *path_ptr;
  PacketSpace& sp = spaces[std::size_t(space_id)];
  Retransmits& pending = sp.pending;
  // The multipath and NAT-traversal frames, when any were queued.
  ExtRetransmits* ext = pending.ext ? &*pending.ext : nullptr;
  PacketNumberSpace& pns = sp.lookup(path_id);

  const bool is_data = space_id == SpaceId::Data;
  // 0-RTT and 1-RTT packets share the Data space, so is_data can't tell them apart; the frames
  // barred from 0-RTT test the level instead.
  const bool zero_rtt = builder.level() == crypto::EncryptionLevel::ZeroRtt;
  // Stricter than the bare is_abandoned test below: PING, IMMEDIATE_ACK, challenges and responses
  // may still go out on a path that may not send data yet.
  const bool permitted = !perms.is_abandoned && perms.may_send_data;
  const bool multipath = is_multipath_negotiated();
  const std::size_t segment_size = builder.buf().segment_size();
  bool sent_challenge_or_response = false;

  // 0: lazy ACK after many packets that did not ask for one.
  if (pns.ack.non_ack_eliciting_since_last_ack > 10) pns.ack.ack_now = true;

  // 1: HANDSHAKE_DONE. The small frames below check their room too: a datagram to an address
  // not yet validated may be cut short by what that address has sent.
  if (permitted && !zero_rtt && pending.handshake_done && builder.frame_space() >= 1) {
    pending.handshake_done = false;
    builder.write_frame(frame::HandshakeDone{});
  }

  if (!perms.is_abandoned) {
    // 2, 3: requests of the path.
    if (pns.send_ping && builder.frame_space() >= 1) {
      pns.send_ping = false;
      builder.write_frame(frame::Ping{});
    }
    if (pns.send_immediate_ack && builder.frame_space() >= 1) {
      pns.send_immediate_ack = false;
      builder.write_frame(frame::ImmediateAck{});
    }

    // 4: ACK / PATH_ACK for every path that owes one.
    if (perms.may_send_data) {
      // A plain ACK names no path, and DataFrameIntake applies one to path zero. With multipath,
      // Data packets therefore need the form that carries the path ID.
      const bool path_ack = is_data && multipath;
      // Covers every path of this space, so one path's packet can carry another's acknowledgement.
      // A false result needs no handling: the path isn't recorded by the builder, so its state and
      // timer stay as they were.
      for (auto& [id, other] : sp.number_spaces)
        if (other.ack.ack_now && !other.ack.ranges.empty()) write_ack(now, space_id, id, path_ack, builder);
    }

    // 5: ACK_FREQUENCY (at most a 2-byte type and four 8-byte values).
    if (perms.may_send_data && pending.ack_frequency && builder.frame_space() >= kMaxAckFrequencyLen) {
      if (!config->ack_frequency) common::fatal("ACK_FREQUENCY pending without ack-frequency settings");
      pending.ack_frequency = false;
      const AckFrequencyConfig& afc = *config->ack_frequency;
      std::optional<uint64_t> peer_min;
      if (peer_params.min_ack_delay) peer_min = peer_params.min_ack_delay->into_inner();
      const Duration requested = ack_delay.desired_delay(path.data.rtt.get(), afc.max_ack_delay, peer_min);
      auto seq = ack_delay.on_frame_sent(requested);
      if (!seq) common::fatal("ACK_FREQUENCY sequence number of 2^62 or more");
      // Its acknowledgement makes the requested delay the peer's max_ack_delay.
      ack_frequency_in_flight = AckFrequencyInFlight{builder.pn(), path_id, requested};
      // Capped because from_u64_unchecked below does no range check of its own.
      const uint64_t us = std::min<uint64_t>(
          uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(requested).count()), wire::VarInt::MAX_VALUE);
      builder.write_frame(frame::AckFrequency{wire::VarInt::from_u64_unchecked(*seq), afc.ack_eliciting_threshold,
                                              wire::VarInt::from_u64_unchecked(us), afc.reordering_threshold});
    }

    // 6: PATH_CHALLENGE; its datagram is then padded to 1200 bytes.
    if (is_data && path.data.send_new_challenge && (state.is_handshake() || state.is_established()) &&
        segment_size >= MIN_INITIAL_SIZE && builder.frame_space() >= 10) {
      // Cleared only here, so the request outlives packets whose segment size is below
      // MIN_INITIAL_SIZE, which couldn't be padded far enough.
      path.data.send_new_challenge = false;
      const uint64_t token = rng.next_u64();
      // Appended, so earlier challenges keep their own token, send time and network path.
      path.data.challenges.push_back(SentChallenge{token, now, path.data.network_path});
      timers.set(Timer::path(path_id, PathTimer::PathChallengeLost),
                 checked_add(now, path.data.challenge_retry_interval()));
      // Step 13 runs later in this same call, so the address report can share the packet with the
      // challenge. The flag is overwritten, not merely raised: with send_observed_address off, a
      // pending report is cancelled.
      path.data.observed_address_report_pending = send_observed_address;
      builder.write_frame(frame::PathChallenge{token});
      sent_challenge_or_response = true;
    }

    // 7: PATH_RESPONSE owed on this network path (others go out off-path).
    if (is_data && !pns.path_responses.empty() && segment_size >= MIN_INITIAL_SIZE && builder.frame_space() >= 10) {
      // At most one response per packet; an empty result means that none is owed on this network
      // path.
      if (auto resp = pns.path_responses.pop_on_path(path.data.network_path)) {
        path.data.observed_address_report_pending = send_observed_address;
        builder.write_frame(frame::PathResponse{resp->token});
        sent_challenge_or_response = true;
      }
    }

    // 8, 9: address announcements.
    while (is_data && permitted && ext && !ext->add_address.empty() && builder.frame_space() >= 30) {
      // Copied, because the erase would leave a reference into the container dangling.
      AddressEntry e = *ext->add_address.begin();
      ext->add_address.erase(ext->add_address.begin());
      builder.write_frame(frame::AddAddress{wire::VarInt::from_u64_unchecked(e.seq_no), e.ip, e.port});
    }
    while (is_data && permitted && ext && !ext->remove_address.empty() && builder.frame_space() >= 12) {
      const uint64_t seq = *ext->remove_address.begin();
      ext->remove_address.erase(ext->remove_address.begin());
      builder.write_frame(frame::RemoveAddress{wire::VarInt::from_u64_unchecked(seq)});
    }

    // 10: REACH_OUT, newest first.
    while (permitted && ext && !ext->reach_out.empty()) {
      const ReachOutEntry& e = ext->reach_out.back();
      auto round = wire::VarInt::from_u64(e.round);
      if (!round) common::fatal("malformed VarInt");
      // A round of 5 takes one byte, so an IPv4 entry needs 4 + 1 + 6 = 11 bytes and an IPv6 one
      // 23. The first entry that doesn't fit ends the loop and stays queued, even if a shorter one
      // lies behind it.
      if (builder.frame_space() < 4 + round->size() + (e.ip.is_v4() ? 6 : 18)) break;
      // e refers into reach_out and dangles after pop_back, hence the copy.
      ReachOutEntry taken = e;
      ext->reach_out.pop_back();
      builder.write_frame(frame::ReachOut{*round, taken.ip, taken.port});
    }
  }

  // 11: the abandoned path's own PATH_ABANDON.
  if (perms.is_abandoned && is_data && perms.may_send_own_abandon && ext && builder.frame_space() >= 18) {
    auto it = ext->path_abandon.find(path_id);
    if (it != ext->path_abandon.end()) {
      const TransportErrorCode code = it->second;
      ext->path_abandon.erase(it);
      builder.write_frame(frame::PathAbandon{path_id, code});
      // The peer's connection IDs for this path go once the abandon is written.
      // on_new_connection_id ignores new ones for paths in abandoned_paths, so it won't rebuild
      // the queue for those.
      remote_cids.erase(path_id);
    }
  }
  // 12: the other PATH_ABANDONs.
  while (is_data && perms.may_send_data && ext && !ext->path_abandon.empty() && builder.frame_space() >= 18) {
    auto it = ext->path_abandon.begin();
    const PathId id = it->first;
    const TransportErrorCode code = it->second;
    ext->path_abandon.erase(it);
    builder.write_frame(frame::PathAbandon{id, code});
    remote_cids.erase(id);
  }

  // 13: OBSERVED_ADDRESS.
  if (is_data && !perms.is_abandoned && path.data.observed_address_report_pending) {
    auto seq = wire::VarInt::from_u64(observed_addr_seq);
    if (!seq) common::fatal("malformed VarInt");
    const common::SocketAddr& remote = path.data.network_path.remote;
    // When the room is short, the flag stays set and the sequence number remains unused for the
    // next packet.
    if (builder.frame_space() > 4 + seq->size() + (remote.is_v4() ? 6 : 18)) {
      builder.write_frame(frame::ObservedAddr{*seq, remote.ip, remote.port});
      // Held at the varint maximum, since one more would trip the fatal check above on the next
      // report.
      observed_addr_seq = std::min<uint64_t>(observed_addr_seq + 1, wire::VarInt::MAX_VALUE);
      path.data.observed_address_report_pending = false;
    }
  }

  // 14: CRYPTO, a chunk at a time; a remainder goes back to the front.
  while (permitted && !zero_rtt && !pending.crypto.empty() && builder.frame_space() >= 18) {
    frame::Crypto chunk = std::move(pending.crypto.front());
    pending.crypto.pop_front();
    auto off = wire::VarInt::from_u64(chunk.offset);
    if (!off) common::fatal("malformed VarInt");
    // The loop's 18-byte minimum keeps this from wrapping below zero: even an 8-byte offset leaves
    // 18 - 1 - 8 - 2 = 7.
    const std::size_t room = builder.frame_space() - 1 - off->size() - 2;
    // 16383 is the largest length a 2-byte varint holds, matching the 2 subtracted above. With 100
    // bytes free and 3000 bytes at offset 1200, room is 100 - 1 - 2 - 2 = 95; the remaining 2905
    // bytes are requeued at offset 1295.
    const std::size_t len = std::min<std::size_t>({chunk.data.size(), 16383, room});
    if (len < chunk.data.size())
      pending.crypto.push_front(frame::Crypto{chunk.offset + len, chunk.data.slice_from(len)});
    builder.write_frame(frame::Crypto{chunk.offset, chunk.data.slice(0, len)});
  }

  if (is_data && permitted) {
    // 15: PATH_STATUS.
    while (ext && !ext->path_status.empty() && builder.frame_space() >= 18) {
      const PathId id = *ext->path_status.begin();
      ext->path_status.erase(ext->path_status.begin());
      auto it = paths.find(id);
      if (it == paths.end()) {
        ORV_TRACE(kTarget, "discarding queued path status for unknown path", kv("path_id", id.value));
        continue;
      }
      // The queue holds only path IDs. Status and sequence number are read here, so the peer gets
      // the values current at sending, not those at queueing.
      const PathData& pd = it->second.data;
      const wire::VarInt seq = wire::VarInt::from_u64_unchecked(std::min<uint64_t>(pd.local_status_seq, wire::VarInt::MAX_VALUE));
      if (pd.local_status == PathStatus::Backup)
        builder.write_frame(frame::PathStatusBackup{id, seq});
      else
        builder.write_frame(frame::PathStatusAvailable{id, seq});
    }
    // 16: MAX_PATH_ID.
    if (pending.max_path_id && builder.frame_space() >= 10) {
      pending.max_path_id = false;
      builder.write_frame(frame::MaxPathId{PathId(local_max_path_id)});
    }
    // 17: PATHS_BLOCKED.
    if (ext && ext->paths_blocked && builder.frame_space() >= 10) {
      const PathId max = *ext->paths_blocked;
      ext->paths_blocked.reset();
      builder.write_frame(frame::PathsBlocked{max});
    }
    // 18: PATH_CIDS_BLOCKED.
    while (ext && !ext->path_cids_blocked.empty() && builder.frame_space() >= 18) {
      auto it = ext->path_cids_blocked.begin();
      const PathId id = it->first;
      const uint64_t next = it->second;
      ext->path_cids_blocked.erase(it);
      builder.write_frame(frame::PathCidsBlocked{id, wire::VarInt::from_u64_unchecked(std::min(next, wire::VarInt::MAX_VALUE))});
    }
    // 19: stream control frames.
    if (streams.has_control_frames(pending)) streams.write_control_frames(builder, pending);
  }

  // 20: NEW_CONNECTION_ID, in ascending (PathId, sequence): sorted descending, taken from the end.
  if (permitted && !pending.new_cids.empty()) {
    if (local_cid_state.empty()) common::fatal("some local CID state must exist");
    uint64_t longest = 0;
    // The longest ID over all paths, so that one room check covers whichever path's frame comes
    // next.
    for (const auto& [id, st] : local_cid_state) longest = std::max(longest, st.cid_len());
    // A frame without a path ID sorts as path zero.
    auto key = [](const frame::NewConnectionId& f) {
      return std::pair(f.path_id.value_or(PathId::ZERO).value, f.sequence);
    };
    auto desc = [&](const frame::NewConnectionId& a, const frame::NewConnectionId& b) { return key(a) > key(b); };
    if (!std::is_sorted(pending.new_cids.begin(), pending.new_cids.end(), desc))
      std::stable_sort(pending.new_cids.begin(), pending.new_cids.end(), desc);
    // With 8-byte IDs this is 42, or 51 under multipath, and the loop wants strictly more.
    const std::size_t need = 34 + longest + (multipath ? 9 : 0);
    while (!pending.new_cids.empty() && builder.frame_space() > need) {
      frame::NewConnectionId f = std::move(pending.new_cids.back());
      pending.new_cids.pop_back();
      const PathId id = f.path_id.value_or(PathId::ZERO);
      auto st = local_cid_state.find(id);
      if (st == local_cid_state.end()) {
        ORV_DEBUG(kTarget, "dropping queued NEW_CONNECTION_ID for discarded path", kv("path", id.value),
                  kv("seq", f.sequence));
        continue;
      }
      // Refreshed at sending, as the value may have advanced while the frame was queued.
      f.retire_prior_to = st->second.retire_prior_to();
      // The wire form follows the negotiation, whatever form the frame was queued in.
      f.path_id = multipath ? std::optional(id) : std::nullopt;
      builder.write_frame(std::move(f));
    }
  }

  // 21: RETIRE_CONNECTION_ID, newest first.
  while (permitted && !pending.retire_cids.empty() && builder.frame_space() > (multipath ? 18u : 9u)) {
    auto [id, seq] = pending.retire_cids.back();
    pending.retire_cids.pop_back();
    // A nonzero path must be named, because on_retire_connection_id reads a missing path ID as
    // path zero.
    const bool path_form = id != PathId::ZERO || multipath;
    builder.write_frame(frame::RetireConnectionId{path_form ? std::optional(id) : std::nullopt, seq});
  }

  // 22: DATAGRAM.
  if (is_data && permitted && datagrams_waiting()) {
    bool sent = false;
    while (!datagrams->outgoing.empty() && builder.frame_space() >= 10 && datagrams->encode_one(builder)) sent = true;
    // One event however many datagrams left, and none if the application wasn't blocked.
    if (sent && datagrams->send_blocked) {
      datagrams->send_blocked = false;
      events.push_back(app_event::DatagramsUnblocked{});
    }
  }

  // 23: NEW_TOKEN (server only), newest first; a stale destination is dropped.
  while (permitted && !pending.new_tokens.empty()) {
    NetworkPath dest = pending.new_tokens.back();
    pending.new_tokens.pop_back();
    if (!(dest == path.data.network_path)) continue;
    if (!server_config) common::fatal("NEW_TOKEN frames should not be enqueued by clients");
    if (!server_config->token_key) {
      // A server set up without a token key cannot issue tokens: the entries are dropped.
      ORV_DEBUG(kTarget, "no token key: NEW_TOKEN dropped");
      continue;
    }
    Token token;
    // The token is built at sending, with a fresh time and nonce. Queue and resend record hold
    // only the destination, so a token that doesn't fit or gets lost is made anew.
    token.payload = ValidationTokenPayload{dest.remote.ip, server_config->time_source->now()};
    rng.fill(token.nonce);
    std::vector<uint8_t> sealed = token.encode(*server_config->token_key);
    auto len = wire::VarInt::from_u64(sealed.size());
    if (!len) common::fatal("malformed VarInt");
    // The size is known only after sealing: 80 sealed bytes need a 2-byte length and the type, 83
    // in all. If that's too much, the destination goes back and the loop stops.
    if (builder.frame_space() < sealed.size() + len->size() + 1) {
      pending.new_tokens.push_back(std::move(dest));
      break;
    }
    builder.write_frame(frame::NewToken{common::Bytes::copy_from(std::span<const uint8_t>(sealed))});
    // Recorded so that a lost token goes out again.
    builder.frames_mut().resend_mut().new_tokens.push_back(std::move(dest));
  }

  // 24: STREAM.
  if (is_data && permitted) streams.write_stream_frames(builder, config->send_fairness);

  // Acknowledgement bookkeeping of every path whose ACK went in.
  for (const auto& [id, largest] : builder.frames().ack_largest_by_path) {
    // The timer is stopped even if the number space is gone, so it can't fire for an
    // acknowledgement already sent.
    if (PacketNumberSpace* other = sp.find(id)) other->ack.on_ack_sent();
    timers.stop(Timer::path(id, PathTimer::MaxAckDelay));
  }
  return sent_challenge_or_response;
}

}  // namespace velk_proto::connection
