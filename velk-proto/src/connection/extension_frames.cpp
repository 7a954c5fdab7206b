// Frames of the multipath, address-discovery and zq NAT-traversal extensions, and PATH_CHALLENGE /
// PATH_RESPONSE: each gated on its negotiation, checked against our limits and applied.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/ack_processing.hpp"
#include "velk-proto/connection/connection.hpp"

namespace velk_proto::connection {

namespace {
using common::log::kv;
constexpr std::string_view kExtensionFramesTarget = Connection::kTarget;

std::unexpected<TransportError> violation(std::string reason) {
  return std::unexpected(TransportError::protocol_violation(std::move(reason)));
}

// Stays at 2^32 - 1 instead of wrapping to 0, which would turn the highest path id into the
// lowest.
uint32_t saturating_next(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

std::string nat_error(std::string_view frame, const ZqNatTraversalError& e) {
  return fmt::format("Nat traversal({}): {}", frame, e.display());
}

}  // namespace

// NeedIdentifiers for every PathId above those already supplied, up to `top`. A 64-bit counter:
// a PathId loop must not wrap at 2^32 - 1.
void Connection::request_cids_up_to(Instant now, uint32_t top) {
  // At most 12 identifiers are requested per path, however many the peer would hold.
  const uint64_t count = std::min<uint64_t>(peer_params.active_connection_id_limit.into_inner(), 12);
  // With identifiers supplied up to 3 and a top of 5, this requests them for paths 4 and 5. Once
  // the mark is 2^32 - 1, saturating_next returns the mark itself, and the second condition ends
  // the loop before that path is requested again.
  for (uint64_t id = saturating_next(max_path_id_with_cids); id <= top && id > max_path_id_with_cids; ++id)
    endpoint_events.push(EndpointEvent::NeedIdentifiers{now, count, PathId{uint32_t(id)}});
  // A top below the mark leaves it alone, so no path is supplied twice.
  max_path_id_with_cids = std::max(max_path_id_with_cids, top);
}

// A frame for the client role of NAT traversal.
ZqNatTraversalError Connection::client_only_error() const {
  // This end holds NAT traversal state only for the other role, so its presence means the frame
  // came to the wrong side, and its absence that nothing was negotiated.
  return nat_traversal ? ZqNatTraversalError::Kind::WrongConnectionSide : ZqNatTraversalError::Kind::NotNegotiated;
}

void Connection::on_path_status(PathId path_id, PathStatus status, uint64_t seq) {
  if (auto it = paths.find(path_id); it != paths.end()) {
    // A repeat (its acknowledgement lost) or a status overtaken by a newer one changes nothing
    // and is not reported again.
    if (!it->second.data.on_path_status(status, seq)) return;
  } else {
    ORV_DEBUG(kExtensionFramesTarget, fmt::format("PATH_STATUS_AVAILABLE received unknown path {}", path_id));
  }
  // Reached for an unknown path too: it has no stored sequence number to compare with, so its
  // status is reported as it comes.
  events.emplace_back(app_event::Path{path_event::RemoteStatus{path_id, status}});
}

// Raises our own path limit, never lowers it, and marks a MAX_PATH_ID frame to be sent.
// Identifiers are requested only up to the smaller of the two limits, since a path beyond either
// one cannot be used yet.
void Connection::on_max_path_id(Instant now, PathId max) {
  if (max.value <= local_max_path_id) return;
  local_max_path_id = max.value;
  space(spaces, SpaceId::Data).pending.max_path_id = true;
  if (is_multipath_negotiated()) request_cids_up_to(now, std::min(max.value, remote_max_path_id));
}

std::expected<void, TransportError> Connection::check_path_new_cid(const frame::NewConnectionId& f) const {
  if (!is_multipath_negotiated())
    return violation("received PATH_NEW_CONNECTION_ID frame when multipath was not negotiated");
  // A frame without a path id has no limit to check and passes.
  if (f.path_id && f.path_id->value > local_max_path_id)
    return violation("PATH_NEW_CONNECTION_ID contains path_id exceeding current max");
  return {};
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival& at, const frame::PathAck& a) {
  if (!is_multipath_negotiated()) return violation("received PATH_ACK frame when multipath was not negotiated");
  // The acknowledged path is the one named in the frame, which may differ from the path the packet
  // arrived on.
  return handle_ack(at.now, SpaceId::Data, a.path_id, AckView::of(a));
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival& at, const frame::PathAbandon& a) {
  const PathId q = a.path_id;
  // An error code too large for a variable-length integer is recorded as the largest one instead
  // of failing the frame.
  const wire::VarInt code = wire::VarInt::from_u64(a.error_code.value).value_or(wire::VarInt::max());
  const PathAbandonReason reason{PathAbandonReason::Kind::RemoteAbandoned, code};
  auto closed = close_path_inner(at.now, q, reason);
  if (!closed) {
    switch (closed.error().kind) {
      case ClosePathError::Kind::MultipathNotNegotiated:
        return violation("received PATH_ABANDON frame when multipath was not negotiated");
      case ClosePathError::Kind::LastOpenPath:
        // The peer took its last path away and opened no other (one it had opened, even
        // unvalidated, would carry on): nothing is left to carry the connection. Abandoning is
        // the peer's right, so the code is RFC 9000's for a connection without a usable path.
        return std::unexpected(TransportError::no_viable_path("last path abandoned, no new path opened"));
      // Both ends may abandon the same path independently, so a path that is already closed is no
      // error, and the steps below still run.
      case ClosePathError::Kind::ClosedPath:
        break;
    }
    ORV_TRACE(kExtensionFramesTarget, "peer abandoned already closed path");
  } else {
    ORV_TRACE(kExtensionFramesTarget, "peer abandoned path");
  }
  // Also when we had abandoned the path first (idle timeout): the peer's abandon frees a PathId
  // for a replacement, which the path limit would otherwise never allow.
  if (paths.contains(q) && abandoned_paths.mark_peer_abandoned(q)) {
    // The path state is kept for three probe timeouts so that late packets can still be matched to
    // it. With a base of 100 ms and an acknowledgement delay of 25 ms, it drains after 375 ms.
    const Duration pto = checked_add(path_data(q).rtt.pto_base(), ack_delay.max_ack_delay());
    timers.set(Timer::path(q, PathTimer::PathDrained), checked_add(at.now, checked_mul(pto, 3)));
    // Raises the limit by one for the path that went away, for example from 7 to 8. At 2^32 - 1
    // the value does not change and on_max_path_id returns at once.
    on_max_path_id(at.now, PathId{saturating_next(local_max_path_id)});
  }
  return {};
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival&, const frame::PathStatusAvailable& s) {
  if (!is_multipath_negotiated()) return violation("received PATH_STATUS_AVAILABLE frame when multipath was not negotiated");
  // Available and backup frames go through the same sequence check, so the newer status wins
  // whichever frame carries it.
  on_path_status(s.path_id, PathStatus::Available, s.status_seq_no.into_inner());
  return {};
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival&, const frame::PathStatusBackup& s) {
  if (!is_multipath_negotiated()) return violation("received PATH_STATUS_BACKUP frame when multipath was not negotiated");
  on_path_status(s.path_id, PathStatus::Backup, s.status_seq_no.into_inner());
  return {};
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival& at, const frame::MaxPathId& m) {
  if (!is_multipath_negotiated()) return violation("received MAX_PATH_ID frame when multipath was not negotiated");
  // Limits only grow: a repeated or reordered frame with an equal or lower value is accepted
  // without effect.
  if (m.value.value <= remote_max_path_id) return {};
  // Stored before the two calls below, so that both work with the raised limit.
  remote_max_path_id = m.value.value;
  request_cids_up_to(at.now, std::min(local_max_path_id, remote_max_path_id));
  open_nat_traversal_paths(at.now);
  return {};
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival&, const frame::PathsBlocked& b) {
  if (!is_multipath_negotiated()) return violation("received PATHS_BLOCKED frame when not multipath was not negotiated");
  // The peer can only be blocked at a limit we have announced, so a larger value is a protocol
  // error. Otherwise the frame is informational and changes no state.
  if (b.value.value > local_max_path_id)
    return violation("PATHS_BLOCKED maximum path identifier was larger than local maximum");
  return {};
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival&, const frame::PathCidsBlocked& b) {
  if (!is_multipath_negotiated()) return violation("received PATH_CIDS_BLOCKED frame when not multipath was not negotiated");
  if (b.path_id.value > local_max_path_id)
    return violation("PATH_CIDS_BLOCKED path identifier was larger than local maximum");
  const uint64_t next = b.next_seq.into_inner();
  if (auto it = local_cid_state.find(b.path_id); it != local_cid_state.end()) {
    const uint64_t largest = it->second.active_seq_bounds().second;
    // The peer may at most be waiting for the identifier right after the last one issued: with 5
    // as the largest, 6 is valid and 7 is a violation. The test for the maximum keeps largest + 1
    // from wrapping to 0. A path without local identifier state skips this check.
    if (largest == std::numeric_limits<uint64_t>::max() ? false : next > largest + 1)
      return violation("PATH_CIDS_BLOCKED next sequence number larger than in local state");
  }
  ORV_DEBUG(kExtensionFramesTarget, "received PATH_CIDS_BLOCKED", kv("path_id", b.path_id), kv("next_seq", next));
  return {};
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival& at, const frame::ObservedAddr& o) {
  ORV_TRACE(kExtensionFramesTarget, "", kv("seq_no", o.seq_no.into_inner()), kv("ip", o.ip), kv("port", o.port));
  if (!observed_address_accepted()) return violation("received OBSERVED_ADDRESS frame when not negotiated");
  // Set by the first successful PATH_RESPONSE on this path, whose handler then publishes an
  // address stored here earlier.
  const bool opened = space(spaces, SpaceId::Data).lookup(at.path_id).opened_reported;
  PathData& data = path_data_expect(at.path_id);
  if (at.network_path.remote == data.network_path.remote) {
    // Before its first validation a path's address is only stored; validation publishes it.
    if (auto addr = data.observed_address_update(o.seq_no.into_inner(), o.socket_addr()); addr && opened)
      events.emplace_back(app_event::Path{path_event::ObservedAddr{at.path_id, *addr}});
  } else {
    // The packet came from a different remote than the path's current one, so the report is set
    // aside rather than attributed to the current address.
    pending_observed_address = o;
  }
  return {};
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival&, const frame::AddAddress&) {
  // Rejected in every case; only the reason in the message depends on whether NAT traversal was
  // negotiated.
  return violation(nat_error("ADD_ADDRESS", client_only_error()));
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival&, const frame::RemoveAddress&) {
  return violation(nat_error("REMOVE_ADDRESS", client_only_error()));
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival& at, const frame::ReachOut& r) {
  // Whether some path already has an IPv6 remote, passed on to the traversal state along with the
  // frame.
  const bool ipv6 = std::any_of(paths.begin(), paths.end(),
                                [](const auto& p) { return p.second.data.network_path.remote.is_v6(); });
  if (!nat_traversal) return violation(nat_error("REACH_OUT", ZqNatTraversalError::Kind::NotNegotiated));
  // Remembered so the retry timer is armed only when this frame starts a new round. Further
  // REACH_OUT frames of the same round leave the running timer as it is.
  const uint64_t round_before = nat_traversal->current_round();
  if (auto ok = nat_traversal->on_reach_out(r, ipv6); !ok) return violation(nat_error("REACH_OUT", ok.error()));
  if (nat_traversal->current_round() > round_before)
    if (auto delay = nat_traversal->retry_delay(config->initial_rtt))
      timers.set(Timer::conn(ConnTimer::NatTraversalProbeRetry), checked_add(at.now, *delay));
  return {};
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival& at, const frame::PathChallenge& c) {
  PacketNumberSpace& pns = space(spaces, SpaceId::Data).lookup(at.path_id);
  // The credit is handed over once and zeroed, so a second challenge gets 0 until the credit is
  // set again.
  PathData::on_path_challenge(pns.path_responses, at.number, c.token, at.network_path,
                              std::exchange(rx_challenge_credit, 0));
  auto it = paths.find(at.path_id);
  if (it == paths.end()) common::fatal("payload is processed only after the path becomes known");
  // From the current peer address the answer should leave soon, in a non-probing packet.
  if (at.network_path.remote == it->second.data.network_path.remote) {
    // A peer that advertised min_ack_delay understands IMMEDIATE_ACK; for others a PING serves as
    // the non-probing frame. A challenge from another address gets neither.
    if (peer_params.min_ack_delay) {
      pns.send_immediate_ack = true;
    } else if (PacketNumberSpace* hs = space(spaces, highest_space).find(at.path_id)) {
      hs->send_ping = true;
    }
  }
  return {};
}

Connection::FrameResult Connection::on_path_frame(const FrameArrival& at, const frame::PathResponse& r) {
  // NAT traversal probes are matched first: their tokens belong to no path's challenges, and would
  // otherwise be treated as an invalid response below.
  if (nat_traversal && nat_traversal->on_probe_response(at.network_path, r.token)) {
    open_nat_traversal_paths(at.now);
    return {};
  }
  auto it = paths.find(at.path_id);
  if (it == paths.end()) common::fatal("payload is processed only after the path becomes known");
  PathState& ps = it->second;
  const OnPathResponse outcome = ps.data.on_path_response(at.now, r.token);
  if (std::holds_alternative<PathResponseValidated>(outcome)) {
    // The challenge has been answered, but an abandoned path must not be reported as opened or
    // have its timers armed again.
    if (abandoned_paths.contains(at.path_id)) {
      ORV_TRACE(kExtensionFramesTarget, "ignoring PATH_RESPONSE received after path is abandoned", kv("response", r.token));
      return {};
    }
    timers.stop(Timer::path(at.path_id, PathTimer::PathValidationFailed));
    std::optional<Instant> retry;
    // If challenges are still outstanding, the loss timer moves to the next deadline plus the
    // acknowledgement delay; if none are, it is stopped.
    if (auto next = ps.data.next_challenge_deadline()) retry = checked_add(*next, ack_delay.max_ack_delay());
    timers.set_or_stop(Timer::path(at.path_id, PathTimer::PathChallengeLost), retry);
    PacketNumberSpace& pns = space(spaces, SpaceId::Data).lookup(at.path_id);
    // Opening is reported once per path, before any observed address, so the application learns of
    // the path first. The flag is set without multipath as well, since it also lets later address
    // reports through.
    if (!pns.opened_reported) {
      if (is_multipath_negotiated()) events.emplace_back(app_event::Path{path_event::Opened{at.path_id}});
      pns.opened_reported = true;
      if (ps.data.observed_address)
        events.emplace_back(app_event::Path{path_event::ObservedAddr{at.path_id, ps.data.observed_address->second}});
    }
    if (ps.prev) ps.prev->first.clear_challenges();
  } else if (const auto* other = std::get_if<PathResponseOtherNetworkPath>(&outcome)) {
    // The token was valid but its challenge was sent on another network path, so it does not
    // validate the current one and no timer changes.
    ORV_DEBUG(kExtensionFramesTarget, "ignoring valid PATH_RESPONSE", kv("sent_on", other->sent_on),
              kv("current_path", other->current), kv("response", r.token));
  } else {
    ORV_DEBUG(kExtensionFramesTarget, "ignoring invalid PATH_RESPONSE", kv("response", r.token));
  }
  return {};
}

}  // namespace velk_proto::connection
