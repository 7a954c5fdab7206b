/*
 * Merges, tests and shrinks the set of frames still owed to the peer, held partly as flags and
 * partly as queues and sets of entries. merge() folds one set into another and leaves the source
 * empty. is_empty() consults the stream state about credit updates, so its answer can change while
 * the set does not.
 */
#include "velk-proto/connection/retransmits.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "velk-proto/connection/streams/state.hpp"

namespace velk_proto::connection {

// True when nothing is worth sending now, even if some field is set. max_data and the stream ids
// count only while the matching credit runs short, so a set holding just max_data reports empty
// while there is ample credit.
bool Retransmits::is_empty(const streams::StreamsState& streams) const {
  bool flags = max_bi_streams || max_uni_streams || bi_streams_blocked || uni_streams_blocked || ack_frequency ||
               handshake_done || max_path_id;
  if (flags) return false;
  if (!reset_stream.empty() || !stop_sending.empty() || !crypto.empty() || !new_cids.empty() ||
      !retire_cids.empty() || !new_tokens.empty() || (ext && !ext->empty()))
    return false;
  if (max_data && streams.credit_running_short()) return false;
  return std::none_of(max_stream_data.begin(), max_stream_data.end(),
                      [&](StreamId id) { return streams.stream_credit_running_short(id); });
}

void Retransmits::release_idle() {
  auto shrink = [](auto& v) {
    // A fresh object gives the storage back, where clear() may keep the capacity.
    if (v.empty()) v = std::remove_reference_t<decltype(v)>();
  };
  shrink(reset_stream);
  shrink(stop_sending);
  shrink(new_cids);
  shrink(retire_cids);
  shrink(new_tokens);
  crypto.release_idle();
  if (ext) {
    // The newest REACH_OUT round stays known, so that a lost copy of an older one is not sent again.
    if (ext->empty() && ext->reach_out_round == 0) ext.reset();
    else shrink(ext->reach_out);
  }
}

void Retransmits::merge(Retransmits&& o) {
  max_data |= o.max_data;
  max_bi_streams |= o.max_bi_streams;
  max_uni_streams |= o.max_uni_streams;
  bi_streams_blocked |= o.bi_streams_blocked;
  uni_streams_blocked |= o.uni_streams_blocked;
  ack_frequency |= o.ack_frequency;
  handshake_done |= o.handshake_done;
  max_path_id |= o.max_path_id;
  reset_stream.insert(reset_stream.end(), o.reset_stream.begin(), o.reset_stream.end());
  stop_sending.insert(stop_sending.end(), o.stop_sending.begin(), o.stop_sending.end());
  max_stream_data.merge(o.max_stream_data);
  // Lost crypto data goes first, in its own order.
  for (auto it = o.crypto.rbegin(); it != o.crypto.rend(); ++it) crypto.push_front(std::move(*it));
  new_cids.insert(new_cids.end(), std::make_move_iterator(o.new_cids.begin()), std::make_move_iterator(o.new_cids.end()));
  retire_cids.insert(retire_cids.end(), o.retire_cids.begin(), o.retire_cids.end());
  new_tokens.insert(new_tokens.end(), o.new_tokens.begin(), o.new_tokens.end());
  if (o.ext) {
    if (ext) ext->merge(std::move(*o.ext));
    else ext = std::move(o.ext);
  }
  // Moved-from entries, and set entries that both sides held, may still sit in o; the reset keeps
  // them from being queued again.
  o = Retransmits{};
}

void ExtRetransmits::merge(ExtRetransmits&& o) {
  path_abandon.merge(o.path_abandon);
  path_status.merge(o.path_status);
  path_cids_blocked.merge(o.path_cids_blocked);
  if (o.paths_blocked && (!paths_blocked || *o.paths_blocked > *paths_blocked)) paths_blocked = o.paths_blocked;
  add_address.merge(o.add_address);
  remove_address.merge(o.remove_address);
  // Only the newest round counts. With round 3 held, entries of round 4 replace the list, those of
  // round 3 join it and those of round 2 are dropped.
  if (o.reach_out_round > reach_out_round) {
    reach_out.clear();
    reach_out_round = o.reach_out_round;
    reach_out.insert(reach_out.end(), o.reach_out.begin(), o.reach_out.end());
  } else if (o.reach_out_round == reach_out_round) {
    reach_out.insert(reach_out.end(), o.reach_out.begin(), o.reach_out.end());
  }
}

const ExtRetransmits& Retransmits::ext_view() const {
  // One shared empty value spares readers the null check without allocating an ext.
  static const ExtRetransmits kNone;
  return ext ? *ext : kNone;
}

}  // namespace velk_proto::connection
