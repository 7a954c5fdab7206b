#pragma once
// Frames waiting to be sent (or sent again) in one packet-number space. The same record is the
// copy a sent packet keeps of its re-sendable frames; a lost packet's copy is merged back.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "common/boxed_optional.hpp"
#include "common/socket_addr.hpp"
#include "velk-proto/connection/paths.hpp"
#include "velk-proto/error.hpp"
#include "velk-proto/frame.hpp"
#include "common/ring_queue.hpp"
#include "velk-proto/path_id.hpp"
#include "common/slim_vec.hpp"
#include "velk-proto/stream_id.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto::connection {

namespace streams {
struct StreamsState;
}

struct StreamCode {
  StreamId id;
  wire::VarInt error_code;
  bool operator==(const StreamCode&) const = default;
};

struct AddressEntry {
  uint64_t seq_no = 0;
  common::IpAddr ip;
  uint16_t port = 0;
  auto operator<=>(const AddressEntry&) const = default;
};

struct ReachOutEntry {
  uint64_t round = 0;
  common::IpAddr ip;
  uint16_t port = 0;
  bool operator==(const ReachOutEntry&) const = default;
};

// The multipath and NAT-traversal frames waiting: kept in a box of their own, made by the first
// of them, since nearly every connection (and nearly every sent packet's copy) has none.
struct ExtRetransmits {
  std::map<PathId, TransportErrorCode> path_abandon;
  std::set<PathId> path_status;
  std::map<PathId, uint64_t> path_cids_blocked;
  std::optional<PathId> paths_blocked;
  std::set<AddressEntry> add_address;
  std::set<uint64_t> remove_address;
  uint64_t reach_out_round = 0;
  std::vector<ReachOutEntry> reach_out;

  bool empty() const {
    return path_abandon.empty() && path_status.empty() && path_cids_blocked.empty() && !paths_blocked &&
           add_address.empty() && remove_address.empty() && reach_out.empty();
  }
  void merge(ExtRetransmits&& o);
};

struct Retransmits {
  bool max_data = false;
  bool max_bi_streams = false;
  bool max_uni_streams = false;
  bool bi_streams_blocked = false;
  bool uni_streams_blocked = false;
  bool ack_frequency = false;
  bool handshake_done = false;
  bool max_path_id = false;
  // The lists are a word each while empty, as they nearly always are.
  common::SlimVec<StreamCode> reset_stream;
  common::SlimVec<StreamCode> stop_sending;
  common::SlimSet<StreamId> max_stream_data;
  // In offset order, taken from the front; no memory while empty, as most of these records are.
  common::RingQueue<frame::Crypto> crypto;
  common::SlimVec<frame::NewConnectionId> new_cids;
  common::SlimVec<std::pair<PathId, uint64_t>> retire_cids;
  common::SlimVec<NetworkPath> new_tokens;
  common::BoxedOptional<ExtRetransmits> ext;

  // The box, created empty on demand.
  ExtRetransmits& ext_mut() {
    if (!ext) ext.emplace();
    return *ext;
  }
  // What is waiting there; an empty record when there is no box.
  const ExtRetransmits& ext_view() const;

  // True when nothing is waiting that is worth a packet of its own. MAX_DATA and MAX_STREAM_DATA
  // count only while the peer runs short of credit (StreamsState::credit_running_short): until
  // then they go out with the next packet sent for another reason.
  bool is_empty(const streams::StreamsState& streams) const;
  // Moves a lost packet's copy into this pending set.
  void merge(Retransmits&& lost);
  // Gives back the room of the lists that are empty (a burst of new CIDs or tokens leaves it), and
  // the box of extension frames once nothing is waiting there and it holds no REACH_OUT round.
  void release_idle();
};

}  // namespace velk_proto::connection
