/*
 * Holds what a peer connection's requests and capsules may change: headers are checked and claim
 * the connection's single signal slot, and decoded capsules are turned into entries of `events`.
 * `accept_signal_request` takes the client description from the headers before it decides, so both
 * share that field. `handle_capsule` lets an Offer or Answer through only when its source key
 * equals `pk`; the stream id it receives serves the log lines alone.
 */
#include "orvanta-p2p/proto/server/connection/peer_protocol_state.hpp"

#include <algorithm>

#include "common/debug_fmt.hpp"
#include "common/log.hpp"
#include "common/peer_text.hpp"
#include "common/text.hpp"

namespace orvanta_p2p::proto::server::connection {

using common::log::kv;
using orvanta_p2p_proto::AnswerCapsule;
using orvanta_p2p_proto::OfferCapsule;
using orvanta_p2p_proto::SignalingCapsulePayload;

namespace {

// The candidates' addresses as far as one log value holds them (a peer may send thousands; `n`
// tells how many), then "…".
std::string candidate_list(const SignalingCapsulePayload& p) {
  std::string out = "[";
  for (std::size_t i = 0; i < p.candidates.size(); ++i) {
    if (i) out += ", ";
    // The length is tested before an address is added, so the text can pass the limit by one entry
    // and is never cut inside an address. A shortened list reads like "[a, b, …]".
    if (out.size() >= common::log::kPeerTextMax) {
      out += "\u2026";
      break;
    }
    fmt::format_to(std::back_inserter(out), "{}", p.candidates[i].socket_addr);
  }
  out += ']';
  return out;
}

}  // namespace

std::string_view PeerEvent::name() const {
  static constexpr std::string_view kNames[] = {"Closed", "SignalOpened", "SignalClosed", "Offer", "Answer"};
  // The variant's index picks the name, so the table must keep the order of the alternatives of
  // `Kind`, and a new alternative needs its entry at the same position.
  return kNames[kind.index()];
}

ResponseHead signal_ok_response() { return ResponseHead{200, common::HeaderMap{{"capsule-protocol", "?1"}}}; }

void PeerProtocolState::apply_client_description(const common::HeaderMap& headers) {
  // The first usable description stays for the connection. A missing or unusable one leaves the
  // field unset, so a later request can still supply it.
  if (client_description) return;
  auto ua = headers.first("user-agent");
  if (!ua) return;
  // Only tab and printable ASCII pass; a single other byte, such as the 0xc3 that begins "é" in
  // UTF-8, discards the whole value.
  bool usable = std::all_of(ua->begin(), ua->end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x7e);
  });
  if (!usable) return;
  std::string_view trimmed = common::trim_unicode(*ua);
  if (trimmed.empty()) return;
  // Trimming comes first so that leading blanks do not use up the limit. The cut counts bytes,
  // which cannot split a character because the value is plain ASCII by now.
  client_description = std::string(trimmed.substr(0, MAX_CLIENT_DESCRIPTION_LEN));
}

std::expected<void, SignalRefusal> PeerProtocolState::accept_signal_request(const common::HeaderMap& headers, uint64_t stream_id) {
  apply_client_description(headers);
  auto cp = headers.first("capsule-protocol");
  // Checked before the claim: a malformed request gets 400 even when the slot is taken, and does
  // not use the slot up.
  if (!cp || *cp != "?1") {
    ORV_TRACE(kLogTarget, "CONNECT /signal missing or invalid capsule-protocol, respond with 400", kv("stream_id", stream_id));
    return std::unexpected(SignalRefusal::BadRequest);
  }
  if (signal_claimed) {
    ORV_TRACE(kLogTarget, "CONNECT /signal already used on this connection, respond with 409", kv("stream_id", stream_id));
    return std::unexpected(SignalRefusal::Conflict);
  }
  // No method here resets the claim, so a second valid request on the same connection ends in the
  // 409 branch above.
  signal_claimed = true;
  signal_stream_id = stream_id;
  ORV_DEBUG(kLogTarget, "Signal channel accepted", kv("stream_id", stream_id));
  return {};
}

void PeerProtocolState::handle_capsule(uint64_t stream_id, orvanta_p2p_proto::DecodedPeerCapsule decoded) {
  // Offer and Answer differ only in their texts and the event they become.
  auto signaling = [&](const SignalingCapsulePayload& p, std::string_view seen, std::string_view dropping, auto make_event) {
    ORV_DEBUG(kLogTarget, seen, kv("stream_id", stream_id), kv("session_id", p.session_id), kv("src_pk", p.src_pk),
              kv("dst_pk", p.dst_pk), kv("n", p.candidates.size()), kv("candidates", candidate_list(p)));
    // `pk` is the key of this connection; without the comparison a peer could send offers and
    // answers in another peer's name. The debug line above is written before it and so shows
    // dropped capsules too.
    if (p.src_pk != pk) {
      // `admit` decides only whether the warning is written; the capsule is dropped either way.
      if (!forged_log.admit(common::log::Level::Warn, kLogTarget, dropping, common::Instant::now())) return;
      ORV_WARN(kLogTarget, dropping, kv("stream_id", stream_id), kv("session_id", p.session_id), kv("src_pk", p.src_pk),
               kv("connection_pk", pk));
      return;
    }
    // The undecoded bytes move into the event. `p` points into `decoded.capsule`, which the move
    // leaves intact.
    events.push_back(PeerEvent{make_event(p.session_id, p.src_pk, p.dst_pk, std::move(decoded.wire))});
  };

  if (auto* offer = std::get_if<OfferCapsule>(&decoded.capsule)) {
    signaling(offer->payload, "signal stream: Offer capsule",
              "Dropping Offer capsule: claimed source does not match the authenticated connection",
              [](uint64_t s, PubKey src, PubKey dst, common::Bytes wire) { return PeerEvent::Kind(PeerEvent::Offer{s, src, dst, std::move(wire)}); });
  } else if (auto* answer = std::get_if<AnswerCapsule>(&decoded.capsule)) {
    signaling(answer->payload, "signal stream: Answer capsule",
              "Dropping Answer capsule: claimed source does not match the authenticated connection",
              [](uint64_t s, PubKey src, PubKey dst, common::Bytes wire) { return PeerEvent::Kind(PeerEvent::Answer{s, src, dst, std::move(wire)}); });
  } else {
    ORV_DEBUG(kLogTarget, "signal stream: unexpected capsule type", kv("stream_id", stream_id),
              kv("capsule", common::log::peer_text(orvanta_p2p_proto::debug(decoded.capsule))));
  }
}

}  // namespace orvanta_p2p::proto::server::connection
