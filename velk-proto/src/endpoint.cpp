/*
 * Routes each received datagram to the connection it belongs to and, on a server, decides whether
 * a new client may start a handshake. route() looks a packet up by local connection ID, by the
 * client's first ID, by network path and by reset token; what matches none may lead to a new
 * attempt, a Retry, a close, a stateless reset or silence. A new attempt is opened, admitted and
 * authenticated, in that order, then handed out as an Incoming or left waiting until
 * start_waiting() brings it out. Connections report back through handle_event(), which keeps the
 * tables in step. Table entries, byte totals and handshake counts are added and removed in pairs,
 * and a mismatch stops the program.
 */
#include "velk-proto/endpoint.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/crypto/key_schedule.hpp"
#include "velk-proto/crypto/session.hpp"

namespace velk_proto {

namespace {
constexpr std::string_view kEndpointTarget = "velk_proto::endpoint";
constexpr std::string_view kInvalidKey = "invalid key";
// A stateless reset is at least this long; a provoking datagram must be longer.
constexpr std::size_t kMinResetSize = 21;
// There are two of these so that version_negotiation() can list one that differs from the version
// the peer sent.
constexpr uint32_t kGreaseVersion = 0x0a1a2a3a;
constexpr uint32_t kGreaseVersionAlt = 0x0a1a2a4a;

using common::log::kv;

// A configured seed makes the generator's output repeatable; without one it is seeded from system
// entropy.
ChaChaRng make_rng(const EndpointConfig& config) {
  if (config.rng_seed) return ChaChaRng(*config.rng_seed);
  return ChaChaRng::from_entropy();
}

// Writes the most significant byte first, as network order requires: 0x0a1a2a3a becomes 0a 1a 2a
// 3a.
void push_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
}  // namespace

// ---- Incoming ----

Incoming::Incoming(Incoming&& o) noexcept
    : received_at(o.received_at), network_path(std::move(o.network_path)), ecn(o.ecn), packet(std::move(o.packet)),
      rest(std::move(o.rest)), crypto(std::move(o.crypto)), token(std::move(o.token)), incoming_idx(o.incoming_idx),
      pending_(std::exchange(o.pending_, false)) {}

// The attempt being overwritten is about to be lost, so it is checked for an unsettled state
// first. The self-assignment test keeps that check from warning about an attempt that is not lost
// at all.
Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this == &o) return *this;
  warn_unsettled();
  received_at = o.received_at;
  network_path = std::move(o.network_path);
  ecn = o.ecn;
  packet = std::move(o.packet);
  rest = std::move(o.rest);
  crypto = std::move(o.crypto);
  token = std::move(o.token);
  incoming_idx = o.incoming_idx;
  // The duty to settle moves with the contents; the emptied source no longer warns when it is
  // destroyed.
  pending_ = std::exchange(o.pending_, false);
  return *this;
}

Incoming::~Incoming() { warn_unsettled(); }

// This can only warn. The buffer slot, handshake count and table entry belong to the Endpoint,
// which an Incoming has no link to, so dropping a pending one leaves them taken.
void Incoming::warn_unsettled() const {
  if (pending_)
    ORV_WARN(kEndpointTarget,
             "velk_proto::Incoming dropped without passing to Endpoint::accept/refuse/retry/ignore (may cause memory "
             "leak and eventual inability to accept new connections)");
}

// ---- KeyedTableHash ----

KeyedTableHash KeyedTableHash::random() {
  // Peers choose many of the values hashed here, connection IDs among them. A random key per table
  // keeps them from predicting which values share a bucket and so from making look-ups slow.
  std::array<uint8_t, 16> k{};
  common::os_random(k);
  KeyedTableHash h;
  // The halves are loaded in the machine's own byte order, which is fine because the hashes are
  // used only inside this process.
  std::memcpy(&h.key.k0, k.data(), 8);
  std::memcpy(&h.key.k1, k.data() + 8, 8);
  return h;
}

std::size_t KeyedTableHash::operator()(const ConnectionId& c) const noexcept {
  return std::size_t(common::siphash13(key, c.data(), c.size()));
}

namespace {
// Lays the address out field by field, 1+16+2+4+4 = 27 bytes, so that no struct padding with
// undefined contents enters the hash. All 16 address bytes are copied even for IPv4, so the unused
// ones must be the same in addresses that compare equal.
std::size_t put_addr(uint8_t* out, const common::SocketAddr& a) {
  out[0] = uint8_t(a.ip.family);
  std::memcpy(out + 1, a.ip.bytes.data(), 16);
  std::memcpy(out + 17, &a.port, 2);
  std::memcpy(out + 19, &a.flowinfo, 4);
  std::memcpy(out + 23, &a.scope_id, 4);
  return 27;
}
}  // namespace

std::size_t KeyedTableHash::operator()(const common::SocketAddr& a) const noexcept {
  uint8_t buf[27];
  return std::size_t(common::siphash13(key, buf, put_addr(buf, a)));
}

std::size_t KeyedTableHash::operator()(const NetworkPath& p) const noexcept {
  // Zero-filled because all 44 bytes are hashed, whether or not there is a local address.
  uint8_t buf[27 + 17] = {};
  std::size_t n = put_addr(buf, p.remote);
  if (p.local_ip) {
    // The added 1 keeps the marker from being zero when a local address is present, so a path with
    // an all-zero local address is hashed from different bytes than a path with none.
    buf[n] = uint8_t(1 + uint8_t(p.local_ip->family));
    std::memcpy(buf + n + 1, p.local_ip->bytes.data(), 16);
  }
  return std::size_t(common::siphash13(key, buf, sizeof buf));
}

std::size_t KeyedTableHash::operator()(const ResetToken& t) const noexcept {
  return std::size_t(common::siphash13(key, t.bytes.data(), t.bytes.size()));
}

std::size_t KeyedTableHash::operator()(const RemoteResetToken& t) const noexcept {
  uint8_t buf[27 + ResetToken::SIZE];
  const std::size_t n = put_addr(buf, t.remote);
  std::memcpy(buf + n, t.token.bytes.data(), ResetToken::SIZE);
  return std::size_t(common::siphash13(key, buf, n + ResetToken::SIZE));
}

// ---- Endpoint ----

Endpoint::Endpoint(std::shared_ptr<const EndpointConfig> config, std::shared_ptr<const ServerConfig> server_config,
                   bool allow_mtud)
    : initial_table_(0, KeyedTableHash::random()),
      path_table_(0, KeyedTableHash::random()),
      reset_tokens_(0, KeyedTableHash::random()),
      cid_generator_(config->connection_id_generator_factory()),
      config_(std::move(config)),
      rng_(make_rng(*config_)),
      server_config_(std::move(server_config)),
      allow_mtud_(allow_mtud) {}

std::optional<DatagramEvent> Endpoint::handle_datagram(Instant now, const NetworkPath& network_path,
                                                       std::optional<EcnCodepoint> ecn, common::BytesMut data,
                                                       std::vector<uint8_t>& buf) {
  // The view is taken first and the buffer passed by pointer: route() moves the bytes out only for
  // a datagram it keeps.
  const std::span<const uint8_t> view = data.span();
  return route(now, network_path, ecn, view, &data, nullptr, buf);
}

// For callers whose receive buffer is reused. own is called at most once, and only when the
// datagram is kept, so dropped or directly answered datagrams cost no copy. It must return the
// same bytes as data, since the packet already scanned is attached to them.
std::optional<DatagramEvent> Endpoint::handle_datagram(Instant now, const NetworkPath& network_path,
                                                       std::optional<EcnCodepoint> ecn, std::span<const uint8_t> data,
                                                       const std::function<common::BytesMut()>& own,
                                                       std::vector<uint8_t>& buf) {
  return route(now, network_path, ecn, data, nullptr, &own, buf);
}

// One of owned and own must be set, as the datagram's storage comes from whichever is there. The
// look-ups run in a fixed order and the first hit wins. A result of nullopt means there is nothing
// for the caller to do, which includes a datagram that was put in an attempt's buffer.
std::optional<DatagramEvent> Endpoint::route(Instant now, const NetworkPath& network_path,
                                             std::optional<EcnCodepoint> ecn, std::span<const uint8_t> data,
                                             common::BytesMut* owned, const std::function<common::BytesMut()>* own,
                                             std::vector<uint8_t>& buf) {
  const std::size_t datagram_len = data.size();
  // The local ID length is needed because a short header does not say how long its destination ID
  // is.
  auto scanned = PartialDecode::scan(data, cid_generator_->cid_len(), config_->supported_versions,
                                     config_->grease_quic_bit);
  if (!scanned) {
    const PacketDecodeError& e = scanned.error();
    if (!e.is_unsupported_version()) {
      ORV_TRACE(kEndpointTarget, fmt::format("malformed header: {}", e.display()));
      return std::nullopt;
    }
    // A small datagram gets no answer: a version negotiation packet may be larger than what
    // provoked it, which would make us an amplifier for spoofed sources.
    if (!server_config_ || datagram_len < MIN_INITIAL_SIZE) {
      ORV_DEBUG(kEndpointTarget, "dropping packet with unsupported version");
      return std::nullopt;
    }
    ORV_TRACE(kEndpointTarget, "sending version negotiation");
    return DatagramEvent(version_negotiation(network_path, e, buf));
  }

  // The datagram in storage of its own (the one copy, for borrowed bytes), only for one that is
  // kept; `pd` and `dst_cid` are not used after it.
  const PartialDecode& pd = *scanned;
  auto keep = [&](PathId path_id) {
    // Attached where it was scanned: the packet moves once, into the event.
    std::optional<common::BytesMut> rest = scanned->adopt(owned ? std::move(*owned) : (*own)());
    return DatagramConnectionEvent{now, network_path, path_id, ecn, std::move(*scanned), std::move(rest)};
  };
  const ConnectionId& dst_cid = pd.dst_cid();

  std::optional<std::pair<ConnectionHandle, PathId>> hit;
  if (!dst_cid.empty()) {
    if (auto it = local_cids_.find(dst_cid); it != local_cids_.end()) hit = it->second.get();
  }
  // Until a client learns the server's ID it addresses its packets to one it made up itself, and
  // these are the packet types it does that with. That ID is not in local_cids_, hence a table of
  // its own.
  if (!hit && (pd.is_initial() || pd.is_0rtt())) {
    if (auto it = initial_table_.find(dst_cid); it != initial_table_.end()) {
      // The attempt has not become a connection yet, so there is no one to deliver to. The
      // datagram is buffered or dropped, and either way the search ends here, so it cannot start a
      // second attempt.
      if (it->second.kind != RouteDatagramTo::Kind::Connection) {
        // Space is reserved before keep() runs, so a datagram that does not fit is never copied.
        if (IncomingBuffer* b = reserve_for_attempt(it->second, pd, datagram_len))
          b->datagrams.push_back(keep(PathId::ZERO));
        return std::nullopt;
      }
      hit.emplace(ConnectionHandle{it->second.index}, it->second.path_id);
    }
  }
  // With zero-length IDs the pair of addresses is all that tells connections apart.
  if (!hit && dst_cid.empty()) {
    if (auto it = path_table_.find(network_path); it != path_table_.end()) hit.emplace(it->second, PathId::ZERO);
  }
  // Tried last, since a stateless reset is made to look like an ordinary packet with an unknown
  // ID. The length test keeps the read of the final bytes inside the packet.
  if (!hit && pd.len() >= ResetToken::SIZE) hit = route_by_reset_token(network_path.remote, pd.data());

  if (hit) {
    // The common case, built in place: the scanned packet moves once, into the event.
    std::optional<common::BytesMut> rest = scanned->adopt(owned ? std::move(*owned) : (*own)());
    return std::optional<DatagramEvent>(std::in_place, hit->first, std::in_place_type<DatagramConnectionEvent>, now,
                                        network_path, hit->second, ecn, std::move(*scanned), std::move(rest));
  }

  if (pd.is_initial()) {
    // Checked before the datagram is copied: a flood of Initials we would drop, or answer with a
    // Retry, costs no copy.
    if (!admits_first_packet(pd, datagram_len)) return std::nullopt;
    // A source holding its share of proven handshakes and of attempts waiting for one: an Initial
    // with a token goes unanswered, its token unused (not even opened), and the client's own
    // retransmission finds room later. Short of that a proven one waits (below); without a token
    // it gets a Retry.
    if (!pd.token().empty() && source_at_share(network_path.remote, true) &&
        !room_to_wait(network_path.remote.ip.source_network())) {
      ORV_DEBUG(kEndpointTarget, fmt::format("ignoring initial for connection {}: its source holds its share of "
                                             "handshakes", dst_cid));
      return std::nullopt;
    }
    // Filled by retry_first_packet() if it gets as far as decoding the token, and passed on so
    // that the token is not decoded twice.
    std::optional<TokenCheck> token;
    if (auto t = retry_first_packet(pd, network_path, token, buf)) return DatagramEvent(*t);
    return handle_first_packet(keep(PathId::ZERO), std::move(token), buf);
  }
  // Stateless resets answer short-header packets only, so an unknown long-header packet other than
  // an Initial gets no reply.
  if (pd.has_long_header()) {
    ORV_DEBUG(kEndpointTarget, fmt::format("ignoring non-initial packet for unknown connection {}", dst_cid));
    return std::nullopt;
  }
  if (!cid_generator_->validate(dst_cid)) {
    ORV_DEBUG(kEndpointTarget, "dropping packet with invalid CID");
    return std::nullopt;
  }
  // The reset token is derived from the destination ID, so a packet without one cannot be answered
  // with a reset.
  if (!dst_cid.empty()) {
    auto t = send_stateless_reset(now, datagram_len, network_path, dst_cid, buf);
    if (!t) return std::nullopt;
    return DatagramEvent(*t);
  }
  ORV_TRACE(kEndpointTarget, "dropping unrecognized short packet without ID");
  return std::nullopt;
}

// A reset carries its token in the packet's last bytes, so the packet must be at least
// ResetToken::SIZE long. The sender's address is part of the key: the same token from elsewhere
// does not match. The table stores no path, so a hit is reported on path zero whichever path the
// token was registered for.
std::optional<std::pair<ConnectionHandle, PathId>> Endpoint::route_by_reset_token(
    const common::SocketAddr& remote, std::span<const uint8_t> packet) const {
  if (reset_tokens_.empty()) return std::nullopt;
  std::array<uint8_t, ResetToken::SIZE> tail;
  std::memcpy(tail.data(), packet.data() + packet.size() - ResetToken::SIZE, ResetToken::SIZE);
  auto it = reset_tokens_.find(RemoteResetToken{remote, ResetToken(tail)});
  if (it == reset_tokens_.end()) return std::nullopt;
  return std::pair{it->second, PathId::ZERO};
}

// On success the datagram is already charged to the attempt's credit and to the endpoint's total,
// so the caller must store it in the returned buffer. Null means drop it, with nothing charged.
Endpoint::IncomingBuffer* Endpoint::reserve_for_attempt(const RouteDatagramTo& route, const PartialDecode& pd,
                                                         std::size_t datagram_len) {
  IncomingBuffer* b = nullptr;
  if (route.kind == RouteDatagramTo::Kind::Incoming) {
    b = incoming_.get(route.index);
  } else if (WaitingAttempt* w = waiting_.get(route.index)) {
    b = &w->buffer;
  }
  // Entries in initial_table_ are erased together with the attempt they point to, so a missing
  // attempt means the tables have fallen out of step.
  if (!b) common::fatal(kInvalidKey);
  // The handshake can use only the rest of the client's first flight: Initials, in datagrams of
  // at least 1200 bytes (a client pads every one; a server drops smaller ones). Early data is not
  // taken, so a 0-RTT packet would be dropped by the connection: it is not kept for it.
  if (!pd.is_initial() || datagram_len < MIN_INITIAL_SIZE || !server_config_) return nullptr;
  // The per-attempt limit comes before the credit, so a datagram too big for the buffer takes no
  // credit that would have to be given back. With a limit of 10000 and 9000 bytes held, a datagram
  // of 1200 is dropped.
  if (b->bytes() + datagram_len > server_config_->incoming_buffer_size) return nullptr;
  if (!b->credit.take_now(datagram_len)) return nullptr;
  // Taken off again as the buffer's bytes() when the attempt ends, so the two must count the same
  // datagrams.
  all_incoming_buffers_total_bytes_ += datagram_len;
  return b;
}

// True once more than three quarters of the possible IDs are in use: for 1-byte IDs the limit is
// 256 - 64 = 192, for 2-byte ones 65536 - 16384 = 49152. Past that, new_cid() would draw more and
// more IDs already taken. Empty IDs are not registered, and spaces of 5 bytes and up are too large
// to fill.
bool Endpoint::cids_saturated() const {
  const std::size_t l = cid_generator_->cid_len();
  if (l < 1 || l > 4) return false;
  const uint64_t limit = (uint64_t(1) << (8 * l)) - (uint64_t(1) << (8 * l - 2));
  return local_cids_.size() > limit;
}

// Looks only at the header and the datagram's length, so it can run before anything is copied or
// decrypted. The server_config_ test has to come first, because the later tests, and the steps
// that follow in route(), dereference it.
bool Endpoint::admits_first_packet(const PartialDecode& pd, std::size_t datagram_len) const {
  const auto* hdr = std::get_if<ProtectedInitialHeader>(&pd.header());
  if (!hdr) common::fatal("non-initial packet in admits_first_packet()");
  if (!server_config_) {
    ORV_DEBUG(kEndpointTarget, fmt::format("packet for unrecognized connection {}", hdr->dst_cid));
    return false;
  }
  if (datagram_len < MIN_INITIAL_SIZE) {
    ORV_DEBUG(kEndpointTarget, fmt::format("ignoring short initial for connection {}", hdr->dst_cid));
    return false;
  }
  if (cids_saturated() || incoming_.size() >= server_config_->max_incoming) {
    ORV_DEBUG(kEndpointTarget, fmt::format("ignoring initial for connection {} due to saturation", hdr->dst_cid));
    return false;
  }
  return true;
}

std::optional<Transmit> Endpoint::retry_first_packet(const PartialDecode& pd, const NetworkPath& network_path,
                                                     std::optional<TokenCheck>& token, std::vector<uint8_t>& buf) {
  // Each handshake holds tens of kilobytes until it completes or times out, and an Initial is
  // easily sent from a forged address: past the threshold, when its source holds its share, or
  // when every place among the handshakes is taken (a forged address must never take another's),
  // an address must first prove itself by echoing a Retry token. The Retry is decided on the
  // header alone, so that such an Initial costs neither the Initial keys nor a copy of its
  // datagram.
  const ServerConfig& sc = *server_config_;
  // A client whom the connection limit would turn away is not sent through a Retry round trip
  // first; admit_first_packet() refuses it instead.
  if (sc.connection_limit && !sc.connection_limit->admits(network_path.remote)) return std::nullopt;
  // With room under all three bounds no proof of address is asked for, and the handshake starts a
  // round trip sooner. Returning nullopt means going on without a Retry, not dropping the packet.
  if (handshakes_in_progress() < sc.retry_threshold && !handshakes_full() &&
      !source_at_share(network_path.remote, false))
    return std::nullopt;
  const auto& hdr = std::get<ProtectedInitialHeader>(pd.header());
  // A Retry needs the token key, a version whose Retry tag the key schedule knows, and local CIDs
  // of at least 8 bytes: the client's next Initial is addressed to one and carries a token. A
  // destination CID that breaks the length rule is answered below.
  const std::size_t local_len = cid_generator_->cid_len();
  if (!sc.token_key || !crypto::version_family(hdr.version) || local_len < 8) return std::nullopt;
  if (hdr.dst_cid.size() < 8 && (!pd.token().empty() || hdr.dst_cid.size() != local_len)) return std::nullopt;
  token = Token::decode(pd.token(), hdr.dst_cid, sc, network_path.remote);
  // A token that fails to decode is left for open_first_packet() to answer with an error, and one
  // that proves the address needs no further Retry. What remains is a client that has not proven
  // its address.
  if (!*token || (*token)->validated) return std::nullopt;
  ORV_DEBUG(kEndpointTarget, fmt::format("sending retry for connection {}", hdr.dst_cid));
  return retry(hdr.version, network_path, hdr.dst_cid, hdr.src_cid, buf);
}

// The order matters: the packet is opened to learn its token, admission is judged without taking
// anything, the payload is authenticated, and only then is a place or a waiting slot taken. The
// client receives at most one reply from this, either a close or, later, the connection's own
// packets.
std::optional<DatagramEvent> Endpoint::handle_first_packet(DatagramConnectionEvent event,
                                                           std::optional<TokenCheck> checked_token,
                                                           std::vector<uint8_t>& buf) {
  auto opened = open_first_packet(event, std::move(checked_token), buf);
  if (!opened) return std::move(opened.error());
  OpenedInitial& first = *opened;
  const InitialHeader& hdr = first.header();
  Admission admission = admit_first_packet(event.network_path.remote, first.token.validated, hdr.dst_cid, event.now);
  switch (admission.verdict) {
    case Admission::Verdict::Ignore:
      return std::nullopt;
    case Admission::Verdict::Refuse:
      // Keeping no state, and smaller than the Initial it answers.
      return DatagramEvent(initial_close(hdr.version, event.network_path, first.keys, hdr.src_cid,
                                         TransportError::connection_refused(""), buf));
    case Admission::Verdict::Start:
    case Admission::Verdict::Wait:
      break;
  }
  if (!authenticate_first_packet(first)) return std::nullopt;
  const bool start = admission.verdict == Admission::Verdict::Start;
  // The index 0 is a placeholder: take_on() sets the real one once the buffer has its slot.
  Incoming attempt(event.now, std::move(event.network_path), event.ecn, std::move(first.packet),
                   std::move(event.remaining), std::move(first.keys), std::move(first.token), 0);
  if (!start) {
    wait_for_share(std::move(attempt));
    return std::nullopt;
  }
  // Taken only now, for an Initial that authenticates: a forged one takes nobody's place.
  IncomingBuffer buffer = buffer_for(attempt.network_path.remote.ip);
  // Admission only looked and reserved nothing, so taking the place can still fail, and the client
  // is then refused as if it had not been admitted.
  if (!take_place(buffer, attempt.network_path.remote, attempt.token.validated, event.now)) {
    ORV_DEBUG(kEndpointTarget, fmt::format("refusing connection {}: no place among the handshakes in progress",
                                           attempt.orig_dst_cid()),
              kv("remote", attempt.network_path.remote));
    // Nothing was registered for this attempt yet, so marking it settled is all the cleaning up it
    // needs; otherwise its destructor would warn.
    attempt.settle();
    return DatagramEvent(initial_close(attempt.version(), attempt.network_path, attempt.crypto, attempt.remote_cid(),
                                       TransportError::connection_refused(""), buf));
  }
  return take_on(std::move(attempt), std::move(buffer));
}

// The error side carries the answer itself: an empty one means drop the packet in silence, a
// filled one is a close to send. Silence is used while the packet cannot be read at all, a close
// once the fault is one the client can be told about.
std::expected<Endpoint::OpenedInitial, Endpoint::Answer> Endpoint::open_first_packet(
    DatagramConnectionEvent& event, std::optional<TokenCheck> checked_token, std::vector<uint8_t>& buf) {
  const PartialDecode& pd = event.first_decode;
  const auto* hdr = std::get_if<ProtectedInitialHeader>(&pd.header());
  if (!hdr) common::fatal("non-initial packet in handle_first_packet()");
  // These are copies because finish() below consumes the decoded packet that hdr points into.
  const ConnectionId dst_cid = hdr->dst_cid;
  const ConnectionId src_cid = hdr->src_cid;
  const uint32_t version = hdr->version;
  const ServerConfig& sc = *server_config_;
  // Initial keys are derived from the version and the client's chosen destination ID, so no
  // earlier exchange is needed to read this packet or to seal a close for it.
  std::optional<crypto::Keys> keys = sc.crypto ? sc.crypto->initial_keys(version, dst_cid) : std::nullopt;
  if (!keys) {
    ORV_DEBUG(kEndpointTarget, fmt::format("ignoring initial packet version {:#x}", version));
    return std::unexpected(Answer());
  }
  const std::size_t local_len = cid_generator_->cid_len();
  // A client's first destination ID must have at least 8 bytes. A shorter one is accepted only
  // without a token and at exactly the local length: with 4-byte local IDs, a 4-byte destination
  // passes without a token and is rejected with one.
  if (dst_cid.size() < 8 && (!pd.token().empty() || dst_cid.size() != local_len)) {
    ORV_DEBUG(kEndpointTarget, fmt::format("rejecting connection due to invalid DCID length {}", dst_cid.size()));
    return std::unexpected(DatagramEvent(initial_close(
        version, event.network_path, *keys, src_cid, TransportError::protocol_violation("invalid destination CID length"), buf)));
  }

  // Removes only the header protection; the payload stays encrypted until
  // authenticate_first_packet().
  auto packet = std::move(event.first_decode).finish(keys->header.remote.get());
  if (!packet) {
    ORV_TRACE(kEndpointTarget, fmt::format("unable to decode initial packet: {}", packet.error().display()));
    return std::unexpected(Answer());
  }
  // These bits are covered by header protection, so they can be read only after finish().
  if (!packet->reserved_bits_valid()) {
    ORV_DEBUG(kEndpointTarget, "dropping connection attempt with invalid reserved bits");
    return std::unexpected(Answer());
  }
  const auto& ih = std::get<InitialHeader>(packet->header.value);
  // Checked once: a Validation token is logged as used when it is.
  TokenCheck token = checked_token ? std::move(*checked_token)
                                   : Token::decode(ih.token.span(), dst_cid, sc, event.network_path.remote);
  if (!token) {
    ORV_DEBUG(kEndpointTarget, "rejecting invalid retry token");
    return std::unexpected(
        DatagramEvent(initial_close(version, event.network_path, *keys, src_cid, TransportError::invalid_token(""), buf)));
  }
  return OpenedInitial{std::move(*packet), std::move(*keys), std::move(*token)};
}

// Takes no place and counts no handshake; its only effect is to report refusals to the bound that
// caused them. That lets it run before the packet is authenticated.
Endpoint::Admission Endpoint::admit_first_packet(const common::SocketAddr& remote, bool validated,
                                                 const ConnectionId& dst_cid, Instant now) const {
  // An attempt not proven gets here only when it cannot be sent a Retry: it takes no one's place
  // when all are taken, nor one over its source's share. A proven attempt over its share waits
  // for room instead, when its source has room to wait and the connection limit would admit it
  // now; a proven one within its share starts, taking another handshake's place if need be.
  const ServerConfig& sc = *server_config_;
  if (!validated && handshakes_full()) {
    ORV_DEBUG(kEndpointTarget, fmt::format("refusing connection {}: every place among the handshakes is taken and "
                                           "its address is not proven", dst_cid));
    // handshakes is set here, since handshakes_full() reports true only when there is such a
    // bound.
    sc.handshakes->refuse(remote, now);
    return {Admission::Verdict::Refuse};
  }
  auto no_place = [&] {
    ORV_DEBUG(kEndpointTarget, fmt::format("refusing connection {}: no room among the connections", dst_cid));
    return Admission{Admission::Verdict::Refuse};
  };
  if (source_at_share(remote, validated)) {
    if (!validated) {
      ORV_DEBUG(kEndpointTarget, fmt::format("refusing connection {}: its source holds its share of handshakes", dst_cid));
      return {Admission::Verdict::Refuse};
    }
    if (!room_to_wait(remote.ip.source_network())) {
      ORV_DEBUG(kEndpointTarget, fmt::format("ignoring initial for connection {}: its source holds its share of "
                                             "handshakes", dst_cid));
      return {Admission::Verdict::Ignore};
    }
    // limit_admits() also reports a refusal, so it is asked only after the tests that would end
    // the attempt anyway.
    if (!limit_admits(remote, now)) return no_place();
    return {Admission::Verdict::Wait};
  }
  // A connection takes its place in the limit only once its peer has proven its key (the
  // server's set-up takes it); an attempt, which the handshake bounds above hold, is only turned
  // away while the limit has no place for its source.
  if (!limit_admits(remote, now)) return no_place();
  return {Admission::Verdict::Start};
}

// Decrypts in place: after success first.packet holds the plain payload, and that is what the
// Incoming carries onward. On failure the contents are not to be used, and the caller drops the
// packet without a reply.
bool Endpoint::authenticate_first_packet(OpenedInitial& first) const {
  // Opened before anything is kept or a token used up: a forged packet carrying a genuine token
  // (copied from the client's Initial) costs its client nothing.
  const uint64_t number = first.header().number.value;
  if (!first.keys.packet.remote->decrypt(PathId::ZERO, number, first.packet.header_data.span(), first.packet.payload)) {
    ORV_DEBUG(kEndpointTarget, "failed to authenticate initial packet", kv("packet_number", number));
    return false;
  }
  if (!Token::redeem(first.token, *server_config_)) {
    ORV_DEBUG(kEndpointTarget,
              fmt::format("ignoring initial for connection {}: its retry token was used", first.header().dst_cid));
    return false;
  }
  return true;
}

// The shared budget is stored next to the credit drawn from it, so it stays alive as long as the
// buffer does. The full address is used here, while handshakes are counted by source network.
Endpoint::IncomingBuffer Endpoint::buffer_for(const common::IpAddr& source) const {
  IncomingBuffer b;
  if (server_config_ && server_config_->incoming_buffers) {
    b.budget = server_config_->incoming_buffers;
    b.credit = common::SourceCredit(*b.budget, source);
  }
  return b;
}

// Counts the handshake, stores the buffer and points the client's ID at it, so that the rest of
// its first flight is collected there; clean_up_incoming() undoes all three. For an attempt that
// was waiting, the table assignment replaces its Waiting entry.
DatagramEvent Endpoint::take_on(Incoming attempt, IncomingBuffer buffer) {
  count_handshake(attempt.network_path.remote.ip.source_network(), attempt.token.validated);
  attempt.incoming_idx = incoming_.insert(std::move(buffer));
  const ConnectionId& dst_cid = attempt.orig_dst_cid();
  if (!dst_cid.empty())
    initial_table_[dst_cid] = RouteDatagramTo{RouteDatagramTo::Kind::Incoming, attempt.incoming_idx, PathId::ZERO};
  return DatagramEvent(std::move(attempt));
}

// Parks a proven attempt whose source is at its share. It is not counted as a handshake yet;
// take_on() does that when it starts.
void Endpoint::wait_for_share(Incoming attempt) {
  const ConnectionId dst_cid = attempt.orig_dst_cid();
  ORV_DEBUG(kEndpointTarget, fmt::format("initial for connection {} waits for its source's share of handshakes", dst_cid));
  const common::IpAddr source = attempt.network_path.remote.ip.source_network();
  IncomingBuffer buffer = buffer_for(attempt.network_path.remote.ip);
  attempt.settle();  // not handed out until it starts
  const std::size_t w = waiting_.insert(WaitingAttempt{std::move(attempt), std::move(buffer)});
  // The source is not put on ready_sources_ here: it is at its share, so uncount_handshake() lists
  // it when one of its proven handshakes ends.
  source_handshakes_[source].waiting.push_back(uint32_t(w));
  if (!dst_cid.empty()) initial_table_[dst_cid] = RouteDatagramTo{RouteDatagramTo::Kind::Waiting, w, PathId::ZERO};
}

// The tag is computed over the whole of buf, and the packet's size is taken from buf.size(), so
// buf must be empty on entry. The token follows the header directly and the tag must come last, as
// the client checks it against everything before it.
Transmit Endpoint::retry(uint32_t version, const NetworkPath& network_path, const ConnectionId& orig_dst_cid,
                         const ConnectionId& remote_cid, std::vector<uint8_t>& buf) {
  const ServerConfig& sc = *server_config_;
  // Registered nowhere: the client's next Initial to it is a new attempt, which its token lets in.
  const ConnectionId retry_src_cid = cid_generator_->generate_cid();
  Header(RetryHeader{remote_cid, retry_src_cid, version}).encode(buf);
  Token::retry(network_path.remote, orig_dst_cid, retry_src_cid, sc.retry_token_log->issue(), sc.time_source->now())
      .encode_to(*sc.token_key, buf);
  const std::array<uint8_t, 16> tag = sc.crypto->retry_tag(version, orig_dst_cid, buf);
  buf.insert(buf.end(), tag.begin(), tag.end());
  return Transmit{network_path.remote, std::nullopt, buf.size(), std::nullopt, network_path.local_ip};
}

Transmit Endpoint::version_negotiation(const NetworkPath& network_path, const PacketDecodeError& e,
                                       std::vector<uint8_t>& buf) {
  // The low bits are random, and 0x40 is set so that the first byte looks like that of an ordinary
  // QUIC packet.
  uint8_t r = uint8_t(rng_.next_u32());
  Header h(VersionNegotiateHeader{uint8_t(r | 0x40), e.dst_cid, e.src_cid});
  h.encode(buf);
  // The list must not contain the version the client just offered, or it would seem to be
  // supported after all. A client that sent 0x0a1a2a3a is therefore shown 0x0a1a2a4a.
  push_u32(buf, e.version == kGreaseVersion ? kGreaseVersionAlt : kGreaseVersion);
  for (uint32_t v : config_->supported_versions) push_u32(buf, v);
  return Transmit{network_path.remote, std::nullopt, buf.size(), std::nullopt, network_path.local_ip};
}

// The interval applies to the endpoint as a whole, not to each peer, so a burst of unknown packets
// brings at most one reset per min_reset_interval.
std::optional<Transmit> Endpoint::send_stateless_reset(Instant now, std::size_t datagram_len,
                                                       const NetworkPath& network_path, const ConnectionId& dst_cid,
                                                       std::vector<uint8_t>& buf) {
  if (last_stateless_reset_) {
    common::Duration::rep sum;
    if (__builtin_add_overflow(last_stateless_reset_->tp.time_since_epoch().count(),
                               config_->min_reset_interval.count(), &sum))
      common::fatal("overflow when adding duration to instant");
    if (Instant{common::Clock::time_point{common::Duration{sum}}} > now) {
      ORV_DEBUG(kEndpointTarget, "ignoring unexpected packet within minimum stateless reset interval");
      return std::nullopt;
    }
  }
  if (datagram_len <= kMinResetSize) {
    ORV_DEBUG(kEndpointTarget,
              fmt::format("ignoring unexpected {} byte packet: not larger than minimum stateless reset size",
                          datagram_len));
    return std::nullopt;
  }
  ORV_DEBUG(kEndpointTarget, "sending stateless reset", kv("dst_cid", dst_cid), kv("network_path.remote", network_path.remote));
  last_stateless_reset_ = now;

  // Always shorter than what provoked it, so resets cannot loop between two endpoints.
  const std::size_t max_padding = datagram_len - ResetToken::SIZE - 1;
  // Taking a 16-byte token, a datagram of 22 bytes gives max_padding 5 and a reset of 21 bytes.
  // One of 100 bytes gives max_padding 83, padding from 25 to 82 and a reset of 41 to 98 bytes.
  // The varied length helps it pass for ordinary traffic.
  const std::size_t padding = max_padding < 26 ? max_padding : 25 + std::size_t(rng_.below(max_padding - 25));
  buf.resize(padding);
  rng_.fill(buf);
  // Forces the top two bits to 01, the form of a short header, and keeps six random bits: 0xff
  // becomes 0x7f.
  buf[0] = uint8_t(0x40 | (buf[0] >> 2));
  // Derived from the key and the ID just as in issue_cids(), so the peer recognises it even though
  // this endpoint no longer has any state for the connection.
  ResetToken token = ResetToken::create(*config_->reset_key, dst_cid);
  buf.insert(buf.end(), token.bytes.begin(), token.bytes.end());
  return Transmit{network_path.remote, std::nullopt, buf.size(), std::nullopt, network_path.local_ip};
}

// Builds a complete Initial that carries only a close, without creating a connection. Its source
// ID is registered nowhere, so later packets sent to it reach no connection. buf must be empty on
// entry, as header_len and the final size are measured from its start.
Transmit Endpoint::initial_close(uint32_t version, const NetworkPath& network_path, const crypto::Keys& keys,
                                 const ConnectionId& remote_cid, const TransportError& reason,
                                 std::vector<uint8_t>& buf) {
  ConnectionId local_id = cid_generator_->generate_cid();
  Header h(InitialHeader{remote_cid, local_id, common::Bytes(), PacketNumber::u8(0), version});
  PartialEncode enc = h.encode(buf);
  const std::size_t tag_len = keys.packet.local->tag_len();
  // Leaves room for the header and the tag, so that the whole datagram stays within
  // MIN_INITIAL_SIZE and is no larger than the Initial it answers.
  const std::size_t max_frame = MIN_INITIAL_SIZE - enc.header_len - tag_len;
  Close(reason).encode(buf, max_frame);
  buf.resize(buf.size() + tag_len);
  // The length counts from the packet number through the tag, so it is set after the tag's space
  // is added. It also has to precede encryption, which authenticates the header. Header protection
  // comes last, because its mask is computed from the encrypted payload.
  enc.set_length(buf, buf.size() - enc.pn_offset());
  keys.packet.local->encrypt(PathId::ZERO, 0, std::span(buf).subspan(enc.start), enc.header_len);
  keys.header.local->encrypt(enc.pn_offset() - enc.start, std::span(buf).subspan(enc.start));
  return Transmit{network_path.remote, std::nullopt, buf.size(), std::nullopt, network_path.local_ip};
}

// Returns as soon as there is one event to deliver and leaves the rest queued, so it has to be
// called again until it yields nullopt. Sources are served from the back of the list, and attempts
// of one source in the order they arrived.
std::optional<DatagramEvent> Endpoint::start_waiting(Instant now, std::vector<uint8_t>& buf) {
  while (!ready_sources_.empty()) {
    const common::IpAddr source = ready_sources_.back();
    auto it = source_handshakes_.find(source);
    if (it == source_handshakes_.end()) {
      // Its last waiting attempt started, and its handshakes all ended since.
      ready_sources_.pop_back();
      continue;
    }
    SourceHandshakes& h = it->second;
    if (h.waiting.empty() || !server_config_ || h.validated >= server_config_->max_handshakes_per_source) {
      // Its next proven handshake to end lists it again.
      h.ready = false;
      ready_sources_.pop_back();
      if (h.held == 0 && h.waiting.empty()) source_handshakes_.erase(it);
      continue;
    }
    const std::size_t w = h.waiting.take_front();
    std::optional<WaitingAttempt> entry = waiting_.remove(w);
    if (!entry) common::fatal(kInvalidKey);
    Incoming& a = entry->attempt;
    const ConnectionId dst_cid = a.orig_dst_cid();
    const ServerConfig& sc = *server_config_;
    // The deadline runs from when the Initial arrived, so time spent waiting counts against the
    // handshake.
    if (sc.handshake_timeout &&
        now >= common::saturating_deadline(a.received_at, *sc.handshake_timeout)) {
      ORV_DEBUG(kEndpointTarget, fmt::format("dropping initial for connection {}: it waited past its handshake deadline",
                                             dst_cid));
      initial_table_.erase(dst_cid);
      all_incoming_buffers_total_bytes_ -= entry->buffer.bytes();
      continue;
    }
    // Conditions may have changed while it waited, so both bounds are asked again. Passing true is
    // right because only attempts with a proven address are made to wait.
    if (!limit_admits(a.network_path.remote, now) || !take_place(entry->buffer, a.network_path.remote, true, now)) {
      ORV_DEBUG(kEndpointTarget, fmt::format("refusing connection {}: no room for it when its turn came", dst_cid));
      initial_table_.erase(dst_cid);
      all_incoming_buffers_total_bytes_ -= entry->buffer.bytes();
      return DatagramEvent(initial_close(a.version(), a.network_path, a.crypto, a.remote_cid(),
                                         TransportError::connection_refused(""), buf));
    }
    // A new Incoming is built because the stored one was settled when it was parked; the new one
    // is pending again and warns if the caller drops it. It keeps the original arrival time.
    return take_on(Incoming(a.received_at, std::move(a.network_path), a.ecn, std::move(a.packet), std::move(a.rest),
                            std::move(a.crypto), std::move(a.token), 0),
                   std::move(entry->buffer));
  }
  return std::nullopt;
}

// The clean-up releases the endpoint's own records only; the keys and IDs needed for the close are
// still in the Incoming.
Transmit Endpoint::refuse(Incoming incoming, std::vector<uint8_t>& buf) {
  clean_up_incoming(incoming);
  incoming.settle();
  ORV_TRACE(kEndpointTarget, "refusing incoming", kv("incoming.network_path", incoming.network_path));
  return initial_close(incoming.version(), incoming.network_path, incoming.crypto, incoming.remote_cid(),
                       TransportError::connection_refused(""), buf);
}

// The client is told nothing. As its ID is no longer in the table, a retransmitted Initial is
// judged as a new attempt.
void Endpoint::ignore(Incoming incoming) {
  clean_up_incoming(incoming);
  incoming.settle();
  ORV_TRACE(kEndpointTarget, "ignoring incoming", kv("incoming.network_path", incoming.network_path));
}

// Must run exactly once for an attempt that take_on() handed out: a second run would find neither
// its handshake count nor its buffer, and stops the program.
void Endpoint::clean_up_incoming(const Incoming& incoming) {
  if (!incoming.orig_dst_cid().empty()) initial_table_.erase(incoming.orig_dst_cid());
  uncount_handshake(incoming.network_path.remote.ip.source_network(), incoming.token.validated);
  auto b = incoming_.remove(incoming.incoming_idx);
  if (!b) common::fatal(kInvalidKey);
  all_incoming_buffers_total_bytes_ -= b->bytes();
}

Endpoint::ConnectionMeta& Endpoint::meta(ConnectionHandle handle) {
  ConnectionMeta* m = connections_.get(handle.value);
  if (!m) common::fatal(kInvalidKey);
  return *m;
}

// Binary search, which relies on the list being sorted by sequence number; it stays so because
// numbers are handed out in rising order. A number never issued or already retired yields nullopt,
// so a repeated retirement does nothing.
std::optional<ConnectionId> Endpoint::LocalCids::take(uint64_t seq) {
  auto it = std::lower_bound(cids.begin(), cids.end(), seq, [](const auto& e, uint64_t s) { return e.first < s; });
  if (it == cids.end() || it->first != seq) return std::nullopt;
  ConnectionId cid = it->second;
  cids.erase(it);
  return cid;
}

Endpoint::CidRoute Endpoint::CidRoute::of(ConnectionHandle h, PathId p) {
  // The index is stored in 32 bits to keep table entries small; without the check a larger one
  // would be cut and packets would go to another connection.
  if (h.value > UINT32_MAX) common::fatal("connection handle beyond 2^32 - 1");
  return CidRoute{uint32_t(h.value), p};
}

// Draws IDs until one is unused, and registers it in the same step. It ends soon only while enough
// IDs are free, which cids_saturated() watches over when new clients are admitted. An empty ID is
// returned unregistered, as it identifies no connection.
ConnectionId Endpoint::new_cid(ConnectionHandle handle, PathId path) {
  for (;;) {
    ConnectionId cid = cid_generator_->generate_cid();
    if (cid.empty()) return cid;
    auto [it, fresh] = local_cids_.try_emplace(cid, CidRoute::of(handle, path));
    if (fresh) return cid;
  }
}

// A proven attempt is measured against the source's proven handshakes only, an unproven one
// against all it holds. With a share of 4, and 5 held of which 2 are proven, an unproven attempt
// is over and a proven one is not. Handshakes begun from forged addresses thus cannot use up the
// share of real clients.
bool Endpoint::source_at_share(const common::SocketAddr& remote, bool validated) const {
  const std::size_t share = server_config_->max_handshakes_per_source;
  // No source can hold a share while fewer handshakes are in progress in all: no look-up.
  if (handshakes_in_progress() < share) return false;
  auto it = source_handshakes_.find(remote.ip.source_network());
  if (it == source_handshakes_.end()) return false;
  return (validated ? it->second.validated : it->second.held) >= share;
}

// Not a pure query: when it answers false it has also reported the refusal to the limit.
bool Endpoint::limit_admits(const common::SocketAddr& remote, Instant now) const {
  const auto& limit = server_config_->connection_limit;
  if (!limit || limit->admits(remote)) return true;
  limit->refuse(remote, now);
  return false;
}

bool Endpoint::handshakes_full() const {
  const auto& places = server_config_->handshakes;
  return places && places->full();
}

// The place is kept in the buffer, so it shares the buffer's lifetime. Only a proven address may
// push out another handshake. Without a configured bound this succeeds and leaves the place empty.
bool Endpoint::take_place(IncomingBuffer& buffer, const common::SocketAddr& remote, bool validated, Instant now) const {
  const auto& places = server_config_->handshakes;
  if (!places) return true;
  buffer.place = places->take(remote, now, /*heard=*/true, /*may_evict=*/validated);
  return bool(buffer.place);
}

// Waiting attempts are bounded twice, in total and per source, so one busy network cannot fill the
// whole queue. A source with no record has nothing waiting and passes the second test.
bool Endpoint::room_to_wait(const common::IpAddr& source) const {
  const auto& places = server_config_->handshakes;
  if (waiting_.size() >= (places ? places->max() : kMaxHandshakes)) return false;
  auto it = source_handshakes_.find(source);
  return it == source_handshakes_.end() ||
         it->second.waiting.size() < kWaitingPerShare * server_config_->max_handshakes_per_source;
}

void Endpoint::count_handshake(const common::IpAddr& source, bool validated) {
  SourceHandshakes& h = source_handshakes_[source];
  ++h.held;
  if (validated) ++h.validated;
}

// Must get the same source and validated values that count_handshake() got, or the counts drift
// until the check below stops the program.
void Endpoint::uncount_handshake(const common::IpAddr& source, bool validated) {
  auto it = source_handshakes_.find(source);
  if (it == source_handshakes_.end() || it->second.held == 0 || (validated && it->second.validated == 0))
    common::fatal("a handshake of a source that holds none");
  SourceHandshakes& h = it->second;
  if (validated) {
    --h.validated;
    // Only the end of a proven handshake frees a share for the waiting attempts, which are proven
    // themselves. The ready flag keeps the source from being listed twice.
    if (!h.waiting.empty() && !h.ready) {
      h.ready = true;
      ready_sources_.push_back(source);
    }
  }
  // The record is kept while attempts still wait, since it holds their queue.
  if (--h.held == 0 && h.waiting.empty()) source_handshakes_.erase(it);
}

// Enters a new connection under the addresses and IDs that its packets may arrive by. What is
// stored in ConnectionMeta is what handle_event() later uses to remove those entries when the
// connection has drained.
ConnectionHandle Endpoint::insert_connection(const ConnectionId& init_cid, const ConnectionId& loc_cid,
                                             std::optional<ConnectionId> pref_cid, const NetworkPath& network_path,
                                             bool validated) {
  ConnectionMeta m;
  m.init_cid = init_cid;
  LocalCids& l = m.loc_cids[PathId::ZERO];
  l.add(0, loc_cid);
  // Sequence 0 is the ID used in the handshake, and a preferred-address ID takes 1, so the next
  // one issued is 1 or 2.
  l.next_seq = 1;
  if (pref_cid) l.add(l.next_seq++, *pref_cid);
  // Remembered because path_table_ is keyed by path, and this is how the entry is found again for
  // removal.
  if (loc_cid.empty()) m.cidless_path = network_path;
  ConnectionHandle handle{connections_.insert(std::move(m))};
  const common::IpAddr source = network_path.remote.ip.source_network();
  // Keeps the values just as they were counted, so that end_handshake() takes off exactly those,
  // whatever becomes of the connection's path.
  handshaking_.insert_or_assign(handle.value, Handshaking{source, validated});
  count_handshake(source, validated);
  if (!loc_cid.empty()) local_cids_.insert_or_assign(loc_cid, CidRoute::of(handle, PathId::ZERO));
  else path_table_[network_path] = handle;
  if (pref_cid && !pref_cid->empty()) local_cids_.insert_or_assign(*pref_cid, CidRoute::of(handle, PathId::ZERO));
  if (!init_cid.empty())
    initial_table_[init_cid] = RouteDatagramTo{RouteDatagramTo::Kind::Connection, handle.value, PathId::ZERO};
  return handle;
}

// The IDs can receive packets before the peer has heard of them, since new_cid() registers each at
// once. Sequence numbers run separately for each path, and a path's list is created on its first
// use. The handle must already have been checked, as new_cid() does not look the connection up.
ConnectionEvent Endpoint::issue_cids(Instant now, ConnectionHandle handle, PathId path, uint64_t count) {
  ConnectionEvent::NewIdentifiers out;
  out.now = now;
  out.cid_len = cid_generator_->cid_len();
  out.cid_lifetime = cid_generator_->cid_lifetime();
  for (uint64_t i = 0; i < count; ++i) {
    ConnectionId cid = new_cid(handle, path);
    LocalCids& l = meta(handle).loc_cids[path];
    uint64_t seq = l.next_seq++;
    l.add(seq, cid);
    out.ids.push_back(IssuedCid{path, seq, cid, ResetToken::create(*config_->reset_key, cid)});
  }
  return ConnectionEvent(std::move(out));
}

void Endpoint::end_handshake(ConnectionHandle handle) {
  auto it = handshaking_.find(handle.value);
  // Both Established and Drained end a handshake, and a connection usually goes through both. The
  // second call finds nothing and returns, where uncounting twice would stop the program.
  if (it == handshaking_.end()) return;
  uncount_handshake(it->second.source, it->second.validated);
  handshaking_.erase(it);
}

void Endpoint::remove_reset_token(const common::SocketAddr& remote, const ResetToken& token) {
  reset_tokens_.erase(RemoteResetToken{remote, token});
}

std::optional<ConnectionEvent> Endpoint::handle_event(ConnectionHandle handle, const EndpointEvent& event) {
  return std::visit(
      [&](const auto& e) -> std::optional<ConnectionEvent> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, EndpointEvent::Draining>) {
          // The routes stay in place until Drained, so packets that arrive late still reach the
          // connection instead of provoking a stateless reset.
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, EndpointEvent::Drained>) {
          auto m = connections_.remove(handle.value);
          // An unknown handle is only logged here, whereas the events that go through meta() stop
          // the program on one.
          if (!m) {
            ORV_ERROR(kEndpointTarget, "unknown connection drained", kv("id", handle));
            return std::nullopt;
          }
          end_handshake(handle);
          if (!m->init_cid.empty()) {
            auto it = initial_table_.find(m->init_cid);
            // The client's ID may since have been taken over by another attempt or connection, so
            // the entry is erased only if it still points to this one.
            if (it != initial_table_.end() && it->second.kind == RouteDatagramTo::Kind::Connection &&
                it->second.index == handle.value)
              initial_table_.erase(it);
          }
          for (const auto& [path, l] : m->loc_cids)
            for (const auto& [seq, cid] : l.cids) local_cids_.erase(cid);
          if (m->cidless_path)
            if (auto it = path_table_.find(*m->cidless_path); it != path_table_.end() && it->second == handle)
              path_table_.erase(it);
          for (const auto& [path, rt] : m->reset_tokens) remove_reset_token(rt.first, rt.second);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, EndpointEvent::ResetToken>) {
          ConnectionMeta& m = meta(handle);
          auto prev = m.reset_tokens.find(e.path_id);
          if (prev != m.reset_tokens.end()) {
            // The old entry is removed before the new one is added. If the peer repeats the same
            // token, the opposite order would erase the entry just made.
            auto old = std::exchange(prev->second, std::pair{e.remote, e.token});
            remove_reset_token(old.first, old.second);
          } else {
            m.reset_tokens.emplace(e.path_id, std::pair{e.remote, e.token});
          }
          auto [it, fresh] = reset_tokens_.try_emplace(RemoteResetToken{e.remote, e.token}, handle);
          // The same token from the same address is already registered; the newest connection to
          // announce it gets the entry.
          if (!fresh) {
            ORV_WARN(kEndpointTarget, "duplicate reset token");
            it->second = handle;
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, EndpointEvent::RetireResetToken>) {
          ConnectionMeta& m = meta(handle);
          auto it = m.reset_tokens.find(e.path_id);
          if (it != m.reset_tokens.end()) {
            auto old = it->second;
            m.reset_tokens.erase(it);
            remove_reset_token(old.first, old.second);
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, EndpointEvent::Established>) {
          // Called only for its check that the handle is known.
          meta(handle);
          end_handshake(handle);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, EndpointEvent::NeedIdentifiers>) {
          // Stops on an unknown handle before issue_cids() can register IDs for it.
          meta(handle);
          return issue_cids(e.now, handle, e.path_id, e.count);
        } else {
          ConnectionMeta& m = meta(handle);
          auto pit = m.loc_cids.find(e.path_id);
          // A path or sequence number that is not on record, such as an ID retired twice, is
          // ignored, and no replacement is issued for it.
          if (pit == m.loc_cids.end()) return std::nullopt;
          std::optional<ConnectionId> taken = pit->second.take(e.sequence);
          if (!taken) return std::nullopt;
          const ConnectionId cid = *taken;
          ORV_TRACE(kEndpointTarget, fmt::format("local CID retired {}: {}", e.sequence, cid), kv("path_id", e.path_id));
          local_cids_.erase(cid);
          // One new ID for each one retired keeps the peer's supply level.
          if (e.allow_more_cids) return issue_cids(e.now, handle, e.path_id, 1);
          return std::nullopt;
        }
      },
      event.value);
}

}  // namespace velk_proto
