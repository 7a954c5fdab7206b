/*
 * Runs a UDP proxying tunnel over an HTTP/3 CONNECT request and exchanges numbered test datagrams
 * through it. Tunnel::open sends the request, after which capsules travel on the request stream
 * and datagrams beside it, each naming its UDP peer by address and port. Waiting means running the
 * QUIC client's loop until a condition holds or time runs out, so nothing arrives between calls.
 * The tunnel keeps unparsed capsule bytes in pending_ and its place in the client's datagram list
 * in datagrams_seen_. send_burst and round_trips build on these with payloads that carry and prove
 * their own number.
 */
#include "masque_client.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace quic_test_peer::masque {

h3::Buf assign_capsule(uint64_t context_id) {
  h3::Buf v;
  h3::put_varint(v, context_id);
  v.push_back(0);  // IP version 0: uncompressed
  return capsule::encode(COMPRESSION_ASSIGN, v);
}

h3::Buf bound_payload(uint64_t context_id, const Address& addr, std::span<const uint8_t> payload) {
  h3::Buf v;
  // The header takes at most 8 + 1 + 16 + 2 = 27 bytes, so 32 spare bytes avoid a second
  // allocation.
  v.reserve(payload.size() + 32);
  h3::put_varint(v, context_id);
  if (addr.family() == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(addr.sa());
    v.push_back(6);
    v.insert(v.end(), sa->sin6_addr.s6_addr, sa->sin6_addr.s6_addr + 16);
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(addr.sa());
    // The address is already in network order in memory, so its bytes are copied as they lie.
    const auto* ip = reinterpret_cast<const uint8_t*>(&sa->sin_addr.s_addr);
    v.push_back(4);
    v.insert(v.end(), ip, ip + 4);
  }
  v.push_back(uint8_t(addr.port() >> 8));
  v.push_back(uint8_t(addr.port()));
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}

std::optional<BoundDatagram> parse_bound(std::span<const uint8_t> value) {
  auto ctx = h3::take_varint(value);
  if (!ctx || value.empty()) return std::nullopt;
  BoundDatagram d;
  d.context_id = *ctx;
  const uint8_t ver = value[0];
  if (ver != 4 && ver != 6) return std::nullopt;
  const std::size_t n = ver == 4 ? 4 : 16;
  // Version, address and port must all be there: 7 bytes for IPv4, 19 for IPv6. Exactly that many
  // is valid and means an empty payload.
  if (value.size() < 1 + n + 2) return std::nullopt;
  const uint8_t* ip = value.data() + 1;
  const uint16_t port = uint16_t(value[1 + n] << 8 | value[2 + n]);
  if (ver == 4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, ip, 4);
    sa.sin_port = htons(port);
    d.addr = Address::from(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(sa.sin6_addr.s6_addr, ip, 16);
    sa.sin6_port = htons(port);
    d.addr = Address::from(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  d.payload.assign(value.begin() + std::ptrdiff_t(3 + n), value.end());
  return d;
}

// Returns a tunnel in every case, so the caller has to look at the status: any status ends the
// wait, a refusal included. Without a stream the other methods that test stream_ do nothing or
// report the end.
Tunnel Tunnel::open(SignalClient& client, const BindOptions& options, Millis timeout) {
  Tunnel t(client);
  h3::RequestSpec spec;
  spec.method = "CONNECT";
  spec.path = options.path;
  spec.protocol = options.protocol;
  if (options.bind_header) spec.headers.push_back({"connect-udp-bind", "?1"});
  spec.headers.push_back({"capsule-protocol", "?1"});
  if (options.user_agent) spec.headers.push_back({"user-agent", *options.user_agent});
  auto id = client.h3().request(spec, false);
  if (!id) return t;
  t.stream_ = *id;
  auto& h3 = client.h3();
  client.quic().run_until(
      [&] { return h3.response(*id).status.has_value() || h3.response(*id).reset_code.has_value() || client.quic().finished(); },
      timeout);
  // 0 stands for no status at all: the stream was reset, the connection finished or the timeout
  // passed first.
  t.status_ = h3.response(*id).status.value_or(0);
  t.headers_ = h3.response(*id).headers;
  return t;
}

std::optional<Address> Tunnel::public_address() const {
  for (const auto& f : headers_) {
    if (f.name != "proxy-public-address") continue;
    std::string text = f.value;
    if (text.size() > 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return Address::parse(text);
  }
  return std::nullopt;
}

void Tunnel::send_capsule(std::span<const uint8_t> capsule) {
  if (stream_ < 0) return;
  c_->h3().send_data(stream_, capsule, false);
  // Waits at most a second for the stream's bytes to be written and returns either way, without
  // reporting which.
  c_->quic().run_until([&] { return c_->quic().all_written(stream_); }, Millis(1000));
}

void Tunnel::finish() {
  if (stream_ < 0) return;
  c_->h3().finish(stream_);
  c_->quic().run_until([&] { return c_->quic().all_written(stream_); }, Millis(1000));
}

void Tunnel::reset() {
  if (stream_ < 0) return;
  c_->quic().reset_stream(stream_, h3::H3_REQUEST_CANCELLED);
  // The RESET_STREAM leaves with the loop's next writes; congestion control may hold it until
  // acknowledgements come in, so the caller keeps the loop running.
  c_->quic().run_for(Millis(1));
}

bool Tunnel::ended() {
  if (stream_ < 0) return true;
  const auto& r = c_->h3().response(stream_);
  return r.complete || r.reset_code.has_value();
}

std::optional<capsule::Capsule> Tunnel::next_capsule(Millis timeout) {
  if (stream_ < 0) return std::nullopt;
  auto ready = [&]() -> std::optional<capsule::Capsule> {
    // Taken as it comes rather than kept: a busy tunnel would otherwise copy an ever longer body.
    auto& body = c_->h3().response(stream_).body;
    if (!body.empty()) {
      pending_.insert(pending_.end(), body.begin(), body.end());
      body.clear();
    }
    // pending_ keeps what does not yet make a whole capsule, so one split over several arrivals is
    // completed by a later call.
    return capsule::take(pending_);
  };
  // Tried before the loop runs, so a capsule that is already buffered is returned without waiting.
  std::optional<capsule::Capsule> got = ready();
  if (got) return got;
  c_->quic().run_until(
      [&] {
        // Taken before ended() is asked, so a capsule that arrives together with the end of the
        // stream is still delivered.
        got = ready();
        return got.has_value() || ended() || c_->quic().finished();
      },
      timeout);
  return got;
}

void Tunnel::send(uint64_t context_id, const Address& target, std::span<const uint8_t> payload) {
  if (stream_ < 0) return;
  c_->h3().send_datagram(stream_, bound_payload(context_id, target, payload));
}

void Tunnel::flush() {
  c_->quic().run_until([&] { return c_->quic().datagrams_queued() == 0 || c_->quic().finished(); }, Millis(1000));
}

// Never waits. The index counts entries of the whole connection's list, so it holds only as long
// as nothing is removed from that list. Datagrams of other streams and those that do not parse are
// passed over for good.
std::optional<BoundDatagram> Tunnel::take_datagram() {
  const auto& all = c_->h3().datagrams();
  while (datagrams_seen_ < all.size()) {
    const auto& d = all[datagrams_seen_++];
    if (d.stream != stream_) continue;
    if (auto b = parse_bound(d.payload)) return b;
  }
  return std::nullopt;
}

std::optional<BoundDatagram> Tunnel::next_datagram(Millis timeout) {
  std::optional<BoundDatagram> got = take_datagram();
  if (got) return got;
  c_->quic().run_until(
      [&] {
        got = take_datagram();
        return got.has_value() || c_->quic().finished();
      },
      timeout);
  return got;
}

// The letters go in first, then the low 32 bits of the number overwrite the first four bytes,
// lowest byte first. Number 1 in 6 bytes gives 01 00 00 00 'f' 'g'.
void fill_payload(h3::Buf& payload, uint64_t seq) {
  const std::size_t size = payload.size();
  for (std::size_t i = 0; i < size; ++i) payload[i] = uint8_t('a' + (seq + i) % 26);
  for (std::size_t i = 0; i < 4 && i < size; ++i) payload[i] = uint8_t(seq >> (8 * i));
}

// Reads the number, rebuilds the payload it should have and compares the two, so a changed byte in
// the letters shows up as none. The number comes back whole only if it is below 2^32 and the
// payload has at least four bytes.
std::optional<uint64_t> payload_number(std::span<const uint8_t> payload) {
  uint64_t seq = 0;
  for (std::size_t i = 0; i < 4 && i < payload.size(); ++i) seq |= uint64_t(payload[i]) << (8 * i);
  h3::Buf expected(payload.size());
  fill_payload(expected, seq);
  if (!std::equal(payload.begin(), payload.end(), expected.begin())) return std::nullopt;
  return seq;
}

void send_burst(Tunnel& t, uint64_t context_id, const Address& target, uint64_t count, std::size_t size, uint64_t first) {
  h3::Buf payload(size);
  for (uint64_t seq = first; seq < first + count; ++seq) {
    fill_payload(payload, seq);
    t.send(context_id, target, payload);
  }
  // The sends above only queue, so this gives the datagrams up to a second to leave.
  t.flush();
}

void end_stream(Tunnel& t, StreamEnd how) {
  if (how == StreamEnd::Fin) t.finish();
  else t.reset();
}

// Keeps up to `window` datagrams unanswered and counts what comes back intact. With a window of 2,
// numbers 0 and 1 go out first, and one good answer lets number 2 follow. Lost datagrams show as
// sent exceeding received plus corrupt.
RoundTrips round_trips(Tunnel& t, uint64_t context_id, const Address& target, uint64_t count, std::size_t size,
                       std::size_t window, std::chrono::milliseconds quiet, uint64_t first) {
  RoundTrips r;
  std::vector<bool> seen(count, false);
  h3::Buf payload(size);
  auto take = [&](const BoundDatagram& d) {
    const auto seq = payload_number(d.payload);
    // The test against `first` comes before the subtraction, which would wrap around for a smaller
    // number; the range test in turn guards the index into `seen`. A second answer to the same
    // number counts as corrupt.
    if (d.payload.size() != size || !seq || *seq < first || *seq - first >= count || seen[*seq - first]) {
      ++r.corrupt;
      return;
    }
    seen[*seq - first] = true;
    ++r.received;
  };
  // Corrupt answers count towards the end, so the loop does not wait for a good one in their
  // place.
  while (r.received + r.corrupt < count) {
    // Only good answers free a slot; a lost or corrupt one holds its place in the window until the
    // run ends.
    while (r.sent < count && r.sent - r.received < window) {
      fill_payload(payload, first + r.sent++);
      t.send(context_id, target, payload);
    }
    auto d = t.next_datagram(quiet);
    // `quiet` limits the wait for each next answer, not the whole run: the first silence that long
    // ends it.
    if (!d) break;
    take(*d);
    while (auto more = t.take_datagram()) take(*more);
  }
  return r;
}

}  // namespace quic_test_peer::masque
