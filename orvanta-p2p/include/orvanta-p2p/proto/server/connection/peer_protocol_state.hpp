#pragma once
// The transport-independent part of a peer connection: whether its /signal channel is claimed,
// the peer's client description, the check of every signalling capsule, and the events for the
// server endpoint. Runs under the mutex of the connection record that embeds it; no I/O.
//
// The rules it enforces: one signalling channel per connection for its whole life; Offer and
// Answer only in the peer's own name (the key it authenticated with), forwarded as the very bytes
// the peer sent; every other capsule on the channel is ignored.

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/bytes.hpp"
#include "common/header_map.hpp"
#include "common/log_budget.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p-proto/pub_key.hpp"
#include "orvanta-p2p/server/config.hpp"
#include "common/ring_queue.hpp"

namespace orvanta_p2p::proto::server::connection {

using orvanta_p2p_proto::PubKey;

inline constexpr std::string_view kLogTarget = "orvanta_p2p::proto::server::connection";
inline constexpr std::size_t MAX_CLIENT_DESCRIPTION_LEN = 128;

// What a connection reports to the server endpoint.
struct PeerEvent {
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  struct SignalOpened {
    bool operator==(const SignalOpened&) const = default;
  };
  struct SignalClosed {
    bool operator==(const SignalClosed&) const = default;
  };
  // An accepted Offer or Answer; `wire` is the capsule exactly as the peer sent it.
  struct Offer {
    uint64_t session_id = 0;
    PubKey src_pk;
    PubKey dst_pk;
    common::Bytes wire;
    bool operator==(const Offer&) const = default;
  };
  struct Answer {
    uint64_t session_id = 0;
    PubKey src_pk;
    PubKey dst_pk;
    common::Bytes wire;
    bool operator==(const Answer&) const = default;
  };
  using Kind = std::variant<Closed, SignalOpened, SignalClosed, Offer, Answer>;
  Kind kind;

  bool operator==(const PeerEvent&) const = default;
  // "Closed", "SignalOpened", "SignalClosed", "Offer", "Answer".
  std::string_view name() const;
};

// The HTTP status a refused CONNECT /signal is answered with.
enum class SignalRefusal : uint16_t {
  BadRequest = 400,  // missing or invalid capsule-protocol
  Conflict = 409,    // the connection's channel was claimed before
};
constexpr uint16_t status(SignalRefusal r) { return static_cast<uint16_t>(r); }

// A response head without body.
struct ResponseHead {
  uint16_t status = 200;
  common::HeaderMap headers;
  bool operator==(const ResponseHead&) const = default;
};

// 200 with "capsule-protocol: ?1"; the stream stays open after it.
ResponseHead signal_ok_response();

struct PeerProtocolState {
  bool signal_claimed = false;
  bool closed_queued = false;  // beside the other flag rather than padded out on its own
  uint64_t signal_stream_id = 0;  // meaningful once claimed
  orvanta_p2p::server::SharedSettings settings;
  // Drained by the driver every pass; its block goes back once the connection is idle.
  common::RingQueue<PeerEvent> events;
  std::optional<std::string> client_description;
  // Set as the state is made and never changed: the HTTP/3 record reads it without its lock.
  const PubKey pk;
  // Forged capsules cost the peer nothing: their warnings are limited per connection.
  common::log::LogBudget forged_log;

  PeerProtocolState(PubKey pk_, orvanta_p2p::server::SharedSettings settings_) : settings(std::move(settings_)), pk(pk_) {}

  // The first usable user-agent value becomes the client description, once per connection:
  // only HT and visible ASCII, trimmed, non-empty, at most 128 characters. Applied to every request.
  void apply_client_description(const common::HeaderMap& headers);

  // CONNECT /signal: 400 for a capsule-protocol other than exactly "?1" (checked first), 409 when
  // the channel was claimed before (the claim is never given back), else the claim.
  std::expected<void, SignalRefusal> accept_signal_request(const common::HeaderMap& headers, uint64_t stream_id);

  // One capsule from the signal stream, in stream order. Offer and Answer whose source key is
  // the connection's become events carrying their own bytes; everything else is dropped.
  void handle_capsule(uint64_t stream_id, orvanta_p2p_proto::DecodedPeerCapsule capsule);

  void push_event(PeerEvent::Kind kind) { events.push_back(PeerEvent{std::move(kind)}); }
  // For a connection quiet for a while: the drained event queue gives back the block its first
  // event made (it keeps it while events pass, so that busy signalling allocates nothing).
  void release_idle() {
    events.release_idle();
  }
};

}  // namespace orvanta_p2p::proto::server::connection
