/*
 * Records what a packet carried, so that its frames can be acted on once its fate is known. push()
 * takes one frame at a time and sorts it by kind: acknowledged ranges shrink to their largest
 * number per path, stream data to its range, and frames to be repeated go into the set behind
 * resend_mut(). Other frames leave a flag or nothing.
 */
#include "velk-proto/connection/sent_frames.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace velk_proto::connection {

namespace {

// Keeps one entry per path: a later ACK for the same path overwrites the number, and absent or
// empty ranges leave the list alone.
void set_ack_largest(SentFrames& s, PathId id, const ArrayRangeSet* ranges) {
  if (!ranges) return;
  auto largest = ranges->max();
  if (!largest) return;
  for (auto& [p, n] : s.ack_largest_by_path)
    if (p == id) {
      n = *largest;
      return;
    }
  s.ack_largest_by_path.emplace_back(id, *largest);
}

}  // namespace

std::optional<uint64_t> SentFrames::ack_largest(PathId id) const {
  for (const auto& [p, n] : ack_largest_by_path)
    if (p == id) return n;
  return std::nullopt;
}

void SentFrames::push(EncodableFrame frame) {
  using F = EncodableFrame;
  std::visit(
      [&](auto&& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, F::PathAck>) {
          set_ack_largest(*this, f.path_id, f.ranges);
        } else if constexpr (std::is_same_v<T, F::Ack>) {
          // A plain ACK names no path, so it shares the entry of path zero.
          set_ack_largest(*this, PathId::ZERO, f.ranges);
        } else if constexpr (std::is_same_v<T, F::Close> || std::is_same_v<T, F::NewToken>) {
          // A close is never re-sent as such; a lost NEW_TOKEN is re-queued by its writer.
        } else if constexpr (std::is_same_v<T, F::PathResponse> || std::is_same_v<T, F::Ping> ||
                             std::is_same_v<T, F::ImmediateAck> || std::is_same_v<T, F::PathChallenge> ||
                             std::is_same_v<T, F::Datagram>) {
          // Just their presence is kept: no content is queued, so losing the packet does not bring
          // these frames back.
          unrepeated_frames = true;
        } else if constexpr (std::is_same_v<T, F::HandshakeDone>) {
          resend_mut().handshake_done = true;
        } else if constexpr (std::is_same_v<T, F::ReachOut>) {
          ExtRetransmits& r = resend_mut().ext_mut();
          const uint64_t round = f.round.into_inner();
          if (round < r.reach_out_round) return;  // a newer round already replaced this one
          // The list holds entries of one round. After round 2, a frame of round 3 clears it
          // first; another of round 3 is then appended.
          if (round > r.reach_out_round) {
            r.reach_out.clear();
            r.reach_out_round = round;
          }
          r.reach_out.push_back(ReachOutEntry{round, f.ip, f.port});
        } else if constexpr (std::is_same_v<T, F::ObservedAddr>) {
          observed_address = true;
        } else if constexpr (std::is_same_v<T, F::AckFrequency>) {
          resend_mut().ack_frequency = true;
        } else if constexpr (std::is_same_v<T, F::Crypto>) {
          resend_mut().crypto.push_back(std::move(f));
        } else if constexpr (std::is_same_v<T, F::PathAbandon>) {
          // try_emplace keeps the first error code if the path is already noted.
          resend_mut().ext_mut().path_abandon.try_emplace(f.path_id, f.error_code);
        } else if constexpr (std::is_same_v<T, F::PathStatusAvailable> || std::is_same_v<T, F::PathStatusBackup>) {
          // Both status kinds store just the path id, so the set does not tell which was sent.
          resend_mut().ext_mut().path_status.insert(f.path_id);
        } else if constexpr (std::is_same_v<T, F::MaxPathId>) {
          resend_mut().max_path_id = true;
        } else if constexpr (std::is_same_v<T, F::PathsBlocked>) {
          auto& v = resend_mut().ext_mut().paths_blocked;
          // The highest value wins: 4 then 6 leaves 6, and so does 6 then 4.
          if (!v || f.value.value > v->value) v = f.value;
        } else if constexpr (std::is_same_v<T, F::PathCidsBlocked>) {
          auto [it, inserted] = resend_mut().ext_mut().path_cids_blocked.try_emplace(f.path_id, f.next_seq.into_inner());
          // try_emplace changes nothing for a path already noted, so the higher sequence number is
          // kept by hand.
          if (!inserted) it->second = std::max(it->second, f.next_seq.into_inner());
        } else if constexpr (std::is_same_v<T, F::ResetStream>) {
          resend_mut().reset_stream.push_back(StreamCode{f.id, f.error_code});
        } else if constexpr (std::is_same_v<T, F::StopSending>) {
          resend_mut().stop_sending.push_back(StreamCode{f.id, f.error_code});
        } else if constexpr (std::is_same_v<T, F::NewConnectionId>) {
          frame::NewConnectionId c = std::move(f);
          // Queued ids carry an explicit path, so readers need no case for the form without one.
          if (!c.path_id) c.path_id = PathId::ZERO;
          resend_mut().new_cids.push_back(std::move(c));
        } else if constexpr (std::is_same_v<T, F::RetireConnectionId>) {
          resend_mut().retire_cids.emplace_back(f.path_id.value_or(PathId::ZERO), f.sequence);
        } else if constexpr (std::is_same_v<T, F::AddAddress>) {
          resend_mut().ext_mut().add_address.insert(AddressEntry{f.seq_no.into_inner(), f.ip, f.port});
        } else if constexpr (std::is_same_v<T, F::RemoveAddress>) {
          resend_mut().ext_mut().remove_address.insert(f.seq_no.into_inner());
        } else if constexpr (std::is_same_v<T, F::Stream>) {
          stream_ranges.push_back(f.meta);
        } else if constexpr (std::is_same_v<T, F::MaxData>) {
          // Only the need is noted, without the limit that was sent; Retransmits::is_empty()
          // weighs it against the current credit.
          resend_mut().max_data = true;
        } else if constexpr (std::is_same_v<T, F::MaxStreamData>) {
          resend_mut().max_stream_data.insert(f.id);
        } else if constexpr (std::is_same_v<T, F::MaxStreams>) {
          (f.dir == Dir::Bi ? resend_mut().max_bi_streams : resend_mut().max_uni_streams) = true;
        } else if constexpr (std::is_same_v<T, F::StreamsBlocked>) {
          (f.dir == Dir::Bi ? resend_mut().bi_streams_blocked : resend_mut().uni_streams_blocked) = true;
        } else {
          // sizeof(T) makes the condition depend on T, so the build stops only if a frame kind
          // reaches this branch.
          static_assert(!sizeof(T), "every frame kind has its record rule");
        }
      },
      frame.value);
}

}  // namespace velk_proto::connection
