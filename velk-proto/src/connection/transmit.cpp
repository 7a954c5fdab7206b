// The transmit entry: one UDP transmit per call, for one path. Off-path datagrams first (a
// challenge to the previous network path, a PATH_RESPONSE owed elsewhere, a NAT-traversal probe),
// then the packets of each space path by path, then an MTU probe.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "transmit_detail.hpp"

namespace velk_proto::connection {

using common::log::kv;

namespace {

Transmit single_datagram(const common::SocketAddr& dst, std::optional<common::IpAddr> src, std::size_t len) {
  Transmit t;
  t.destination = dst;
  t.src_ip = src;
  t.size = len;
  return t;
}

}  // namespace

void Connection::count_datagram(PathId path_id, std::size_t len) {
  UdpCounts& tx = path_stats_mut(path_id).udp_tx;
  ++tx.datagrams;
  tx.bytes += len;
}

uint16_t Connection::current_mtu() const {
  std::optional<uint16_t> mtu;
  for (const auto& [id, path] : paths) {
    if (abandoned_paths.contains(id)) continue;
    const uint16_t m = path.data.current_mtu();
    mtu = mtu ? std::min(*mtu, m) : m;
  }
  return mtu.value_or(uint16_t(MIN_INITIAL_SIZE));
}

Transmit Connection::finish_transmit(const TransmitBuf& buf, PathId path_id) {
  PathData* pd_ptr = path_data_find(path_id);
  if (!pd_ptr) common::fatal("known path");
  PathData& pd = *pd_ptr;
  const std::size_t len = buf.len();
  const std::size_t segment = buf.segment_size();
  ORV_TRACE(kTarget, fmt::format("sending {} bytes in {} datagrams", len, buf.num_datagrams()),
            kv("segment_size", segment), kv("last_datagram_len", segment ? len % segment : len),
            kv("network_path", pd.network_path.to_string()));
  pd.decrease_amplification_budget(len);
  UdpCounts& tx = path_stats_mut(path_id).udp_tx;
  tx.datagrams += buf.num_datagrams();
  tx.bytes += len;
  Transmit t;
  t.destination = pd.network_path.remote;
  t.src_ip = pd.network_path.local_ip;
  t.size = len;
  if (pd.sending_ecn) t.ecn = EcnCodepoint::Ect0;
  if (buf.num_datagrams() > 1) t.segment_size = segment;
  return t;
}

std::optional<Transmit> Connection::next_transmit(Instant now, std::size_t max_datagrams, std::vector<uint8_t>& buf) {
  buf.clear();
  if (!config->enable_segmentation_offload || max_datagrams == 0) max_datagrams = 1;

  // 1. Closing states.
  bool closing = false;
  if (state.is_drained() || ((state.is_closed() || state.is_draining()) && !close_pending)) {
    for (auto& [id, path] : paths) path.data.app_limited = true;
    return std::nullopt;
  }
  if (state.is_closed() || state.is_draining()) closing = true;

  // 2. Whether an ACK_FREQUENCY frame is due, recomputed every time.
  if (config->ack_frequency) {
    if (paths.empty()) common::fatal("one path exists");
    Duration min_rtt = paths.begin()->second.data.rtt.get();
    for (const auto& [id, path] : paths) min_rtt = std::min(min_rtt, path.data.rtt.get());
    std::optional<uint64_t> peer_min;
    if (peer_params.min_ack_delay) peer_min = peer_params.min_ack_delay->into_inner();
    spaces[std::size_t(SpaceId::Data)].pending.ack_frequency =
        ack_delay.should_send(min_rtt, config->ack_frequency->max_ack_delay, peer_min) &&
        highest_space == SpaceId::Data && peer_min.has_value();
  }

  // 3. Path by path, in ascending PathId.
  if (paths.empty()) return std::nullopt;
  const bool have_1rtt = keys.of(SpaceId::Data).has_value();
  for (auto path_it = paths.begin(); path_it != paths.end(); ++path_it) {
    const PathId path_id = path_it->first;
    PathState& path = path_it->second;
    auto rc = remote_cids.find(path_id);
    const bool has_cids = rc != remote_cids.end();

    // 4. A challenge to the network path used before a migration.
    if (!closing && have_1rtt && path.prev && path.prev->first.send_new_challenge) {
      PathData& prev = path.prev->first;
      prev.send_new_challenge = false;
      const uint64_t token = rng.next_u64();
      prev.challenges.push_back(SentChallenge{token, now, prev.network_path});
      buf.clear();
      TransmitBuf tb(buf, 1, MIN_INITIAL_SIZE);
      tb.start_new_datagram_with_size(MIN_INITIAL_SIZE);
      const ConnectionId prev_cid = path.prev->second;
      if (auto b = PacketBuilder::create(now, SpaceId::Data, path_id, prev_cid, tb, *this)) {
        b->write_frame(frame::PathChallenge{token}, "validating previous path");
        b->pad_datagram_to(MIN_INITIAL_SIZE);
        std::move(*b).finish(*this);  // not recorded: no loss detection, no re-send
        // The builder may have ended the connection; the path record is looked up again.
        auto again = paths.find(path_id);
        if (again == paths.end() || !again->second.prev) common::fatal("a path iterated above is gone");
        const NetworkPath& np = again->second.prev->first.network_path;
        count_datagram(path_id, buf.size());
        ORV_TRACE(kTarget, "sending prev_path off-path challenge", kv("dst", np.remote.to_string()),
                  kv("src", np.local_ip), kv("len", buf.size()));
        return single_datagram(np.remote, np.local_ip, buf.size());
      }
    }

    // 5. A PATH_RESPONSE owed on another network path.
    if (!closing && have_1rtt && has_cids) {
      PacketNumberSpace* pns = spaces[std::size_t(SpaceId::Data)].find(path_id);
      if (!pns) common::fatal(fmt::format("PacketNumberSpace missing for {}", path_id.value));
      if (auto resp = pns->pop_off_path_response(path.data.network_path)) {
        // The address is not validated: the answer is at most three times what its challenges
        // came in, and goes out unpadded when 1200 bytes would be more. One that cannot even be
        // that small is not sent.
        const uint64_t allowed = resp->received > MIN_INITIAL_SIZE / 3 ? MIN_INITIAL_SIZE : 3 * resp->received;
        const std::size_t tag = keys.of(SpaceId::Data)->packet.local->tag_len();
        const std::size_t smallest = 1 + rc->second.active().size() + 4 + 9 + tag + 4;
        buf.clear();
        TransmitBuf tb(buf, 1, MIN_INITIAL_SIZE);
        tb.start_new_datagram_with_size(std::size_t(allowed));
        if (allowed < smallest) {
          ORV_TRACE(kTarget, "off-path PATH_RESPONSE dropped by anti-amplification",
                    kv("dst", resp->network_path.remote.to_string()), kv("received", resp->received));
        } else if (auto b = PacketBuilder::create(now, SpaceId::Data, path_id, rc->second.active(), tb, *this)) {
          b->write_frame(frame::PathResponse{resp->token}, "(off-path)");
          // The client side of NAT traversal would add a challenge of its own here; a server
          // never holds that role.
          b->pad_datagram_to(MIN_INITIAL_SIZE);
          std::move(*b).finish(*this);
          count_datagram(path_id, buf.size());
          const NetworkPath& np = resp->network_path;
          ORV_TRACE(kTarget, "sending off-path PATH_RESPONSE", kv("dst", np.remote.to_string()),
                    kv("src", np.local_ip), kv("len", buf.size()));
          return single_datagram(np.remote, np.local_ip, buf.size());
        }
      }
    }

    // 6. A NAT-traversal probe.
    if (!closing && have_1rtt && nat_traversal && !nat_traversal->pending_probes().empty()) {
      const common::SocketAddr addr = *nat_traversal->pending_probes().begin();
      if (!path.data.validated) {
        // Probes go out only over a validated path.
      } else if (!has_cids) {
        ORV_TRACE(kTarget, "Not sending NAT traversal probe for path with no CIDs", kv("path_id", path_id.value));
      } else {
        const uint64_t token = rng.next_u64();
        buf.clear();
        TransmitBuf tb(buf, 1, MIN_INITIAL_SIZE);
        tb.start_new_datagram();
        if (auto b = PacketBuilder::create(now, SpaceId::Data, path_id, rc->second.active(), tb, *this)) {
          b->write_frame(frame::PathChallenge{token}, "(nat-traversal)");
          std::move(*b).finish(*this);
          if (nat_traversal) nat_traversal->mark_probe_sent(addr, token);
          count_datagram(path_id, buf.size());
          ORV_TRACE(kTarget, "sending off-path NAT probe", kv("dst", addr.to_string()), kv("len", buf.size()));
          return single_datagram(addr, std::nullopt, buf.size());
        }
      }
    }

    // 7. What this path may send.
    // The other paths are looked at only when the answer depends on them (a backup or
    // unvalidated path, or an abandoned one): not for the usual validated, available path.
    PathSendPermissions perms;
    perms.is_abandoned = abandoned_paths.contains(path_id);
    const bool validated = path.data.validated;
    const bool backup = path.data.local_status == PathStatus::Backup;
    const bool others_matter = has_cids && (perms.is_abandoned ? validated : (!validated || backup));
    bool available_exists = false;
    bool other_usable = false;
    if (others_matter) {
      for (const auto& [id, p] : paths) {
        const bool usable = p.data.validated && !abandoned_paths.contains(id) && remote_cids.contains(id);
        if (usable && p.data.local_status == PathStatus::Available) available_exists = true;
        if (usable && id != path_id) other_usable = true;
      }
    }
    perms.may_send_data = !perms.is_abandoned && has_cids &&
                          (state.is_handshake() || (validated && !(backup && available_exists)));
    perms.may_send_close = !perms.is_abandoned && has_cids && (validated || !available_exists);
    perms.may_send_own_abandon = perms.is_abandoned && has_cids && validated && !other_usable;
    if (!has_cids) {
      if (!perms.is_abandoned) ORV_DEBUG(kTarget, "no remote CIDs for path", kv("path_id", path_id.value));
      continue;
    }

    // 8. The spaces of this path.
    buf.clear();
    TransmitBuf tb(buf, max_datagrams, path.data.current_mtu());
    const ConnectionId remote_cid = rc->second.active();
    bool wrote = false;
    bool blocked = false;
    uint64_t last_pn = 0;
    PadRequirement pad_req = PadRequirement::None;
    uint16_t pad_size = 0;
    defer_loss_timer = true;
    // Once the Initial and Handshake keys are gone (with their box) only the Data space is left.
    const bool early_keys = path_id == PathId::ZERO && keys.handshake_levels;
    for (SpaceId space_id : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
      if (space_id != SpaceId::Data && !early_keys) continue;
      // A space without keys (the Initial and Handshake ones once discarded) has nothing to send.
      if (!keys.of(space_id)) continue;
      const SpaceTransmitOutcome out =
          transmit_space(now, tb, space_id, path_id, remote_cid, perms, closing, pad_req, pad_size);
      if (out.code == SpaceTransmitOutcome::kNothing) {
        blocked |= out.blocked();
        continue;
      }
      wrote = true;
      last_pn = out.last_pn;
      if (out.code == SpaceTransmitOutcome::kEndBatch) break;
      pad_req = PadRequirement(out.code);
      pad_size = out.pad_size;
    }
    defer_loss_timer = false;
    if (std::exchange(loss_timer_deferred, false)) set_loss_detection_timer(now, path_id);
    auto again = paths.find(path_id);
    if (again == paths.end()) common::fatal("a path iterated above is gone");
    PathData& pd = again->second.data;
    pd.app_limited = !(wrote || blocked);
    if (wrote) {
      pd.controller->on_transmit(now, buf.size(), last_pn);
      return finish_transmit(tb, path_id);
    }
    path_it = again;
  }

  // 10. An MTU probe.
  if (!state.is_established()) return std::nullopt;
  for (auto& [path_id, path] : paths) {
    auto rc = remote_cids.find(path_id);
    PathData& pd = path.data;
    if (rc == remote_cids.end() || !pd.validated || !pd.challenges.empty() || pd.send_new_challenge ||
        abandoned_paths.contains(path_id))
      continue;
    PacketNumberSpace* pns = spaces[std::size_t(SpaceId::Data)].find(path_id);
    if (!pns) common::fatal(fmt::format("PacketNumberSpace missing for {}", path_id.value));
    uint64_t pn = pns->next_packet_number;
    if (pns->pn_skip && pns->pn_skip->next_skip == pn) ++pn;
    const std::optional<uint16_t> probe_size = pd.mtud.poll_probe(now, pn);
    if (!probe_size) continue;
    buf.clear();
    TransmitBuf tb(buf, 1, *probe_size);
    tb.start_new_datagram_with_size(*probe_size);
    auto b = PacketBuilder::create(now, SpaceId::Data, path_id, rc->second.active(), tb, *this);
    if (!b) continue;
    ORV_TRACE(kTarget, "writing MTUD probe", kv("probe_size", *probe_size));
    b->write_frame(frame::Ping{});
    if (peer_params.min_ack_delay) b->write_frame(frame::ImmediateAck{});
    std::move(*b).pad_and_finish(now, *this, path_id, PadRequirement::ToSize, *probe_size);
    ++path_stats_mut(path_id).sent_plpmtud_probes;
    return finish_transmit(tb, path_id);
  }
  return std::nullopt;
}

}  // namespace velk_proto::connection
