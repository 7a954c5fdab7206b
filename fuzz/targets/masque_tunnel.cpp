// Two CONNECT-UDP bind tunnels of this proxy under the fuzzer, each over HTTP/2 or HTTP/3 as the
// input chooses, with their real I/O side (the HTTP/2 tunnel stage of a connection's pass, or the
// HTTP/3 tunnel poll with the local deliveries a driver hands over) on scripted streams, datagram
// sinks and proxy sockets, a shared port pool and local delivery registry, and a virtual clock.
// The client side sends request stream bytes (capsules it builds, cut into DATA chunks of sizes
// the input picks, or raw bytes), HTTP/3 datagrams, and ends or breaks its stream; targets send
// datagrams to the tunnels' sockets; sockets, senders and streams refuse or fail on request.
//
// Checks beyond not crashing, after every step:
//  - queues stay within their limits, the client byte count is exactly what its queue holds and
//    within budget, a half-read capsule never holds more than one capsule's bytes;
//  - every byte handed to the tunnel is given back to the stream's flow control, no write exceeds
//    the stream's capacity;
//  - what the proxy writes to the client decodes: whole capsules only, answers only for contexts
//    the client assigned, DATAGRAMs (HTTP/2: only under the context last acknowledged) carrying a
//    datagram a target or the other tunnel's client sent from that source, in order;
//  - every datagram the proxy sends to a target was sent there by the client, in order, and is
//    permitted by the target policy; segmented sends have equal segments. "In order" is per path a
//    client's datagrams come by: its stream and its HTTP/3 datagrams keep no order between them;
//  - an ended tunnel gives its port and its delivery registration back; at the end nothing is held.
//
// Input: a flags byte (bit 0: tunnel A over HTTP/3, bit 1: tunnel B over HTTP/3, bit 2: a target
// policy, bit 3: local delivery, bit 4: small queue limits, bit 5: receive coalescing, bit 6:
// segmented sends), then up to 96 steps of [op byte][arguments]: the op's low nibble the kind,
// bit 4 the tunnel (A or B), bits 5-7 a small argument.
#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "common/async/poll_timer.hpp"
#include "common/async/waker.hpp"
#include "common/header_map.hpp"
#include "fuzz_input.hpp"
#include "masque-proto/capsule.hpp"
#include "masque-proto/proxy/connection.hpp"
#include "masque-proto/proxy/payload.hpp"
#include "masque-proto/proxy/target_policy.hpp"
#include "masque/proxy/delivery.hpp"
#include "masque/proxy/recv_batch.hpp"
#include "masque/proxy/tunnel/h2_tunnels.hpp"
#include "masque/proxy/tunnel/h3.hpp"
#include "velk-udp/datagram_socket.hpp"

using common::Bytes;
using common::Instant;
using common::IoError;
using common::IpAddr;
using common::SocketAddr;
using namespace masque_proto;
using namespace masque_proto::proxy;
namespace mp = masque::proxy;
namespace h2 = masque::proxy::tunnel::h2;
namespace h3 = masque::proxy::tunnel::h3;

namespace {

constexpr std::size_t kMaxSteps = 96;
const Instant kT0 = Instant::from_nanos(int64_t{1000} * 1000000000);
const IpAddr kPublicV4 = IpAddr::v4(192, 0, 2, 100);
const IpAddr kPublicV6 = *IpAddr::parse("2001:db8::100");

struct NoWake : common::async::Wakeable {
  void wake() override {}
};

using Datagram = std::pair<SocketAddr, std::vector<uint8_t>>;

// What a client sends reaches the proxy on two paths, each in its own order but not in order with
// the other: its request stream (capsules, read when the driver passes) and, over HTTP/3, its
// datagrams (handed over at once). Whatever the proxy passes on must be, in order, drawn from an
// interleaving of the two paths, each read in order with items skipped (dropped). The log keeps
// every pair of path positions the items taken so far leave possible, without the dominated ones.
enum Path : uint8_t { kStreamPath = 0, kDatagramPath = 1 };

template <class T>
struct TwoPathLog {
  std::array<std::vector<T>, 2> paths;
  std::vector<std::array<std::size_t, 2>> states{{0, 0}};

  void add(Path p, T item) { paths[p].push_back(std::move(item)); }

  bool take(const T& item) {
    std::vector<std::array<std::size_t, 2>> next;
    for (const auto& at : states) {
      for (int p = 0; p < 2; ++p) {
        // The first match on a path leaves more possible than any later one.
        auto it = std::find(paths[p].begin() + at[p], paths[p].end(), item);
        if (it == paths[p].end()) continue;
        auto n = at;
        n[p] = std::size_t(it - paths[p].begin()) + 1;
        next.push_back(n);
      }
    }
    std::sort(next.begin(), next.end());
    states.clear();
    for (const auto& n : next) {
      if (states.empty() || n[1] < states.back()[1]) states.push_back(n);
    }
    return !states.empty();
  }
};

// ---- the scripted proxy socket and its sender --------------------------------------------------

struct Message {
  SocketAddr source;
  std::vector<uint8_t> bytes;  // what the kernel wrote (at most one slice)
  std::size_t len = 0;         // what it reported
  std::size_t stride = 0;
  bool truncated = false;
};

// What the socket will receive, how its sender behaves and what it sent. Owned by the side as well
// as by the socket and its sender, so that it outlives a tunnel that ended in a pass: what the
// tunnel sent before it ended is still checked, and targets may still send to its port.
struct SocketScript {
  std::deque<std::vector<Message>> receives;  // one entry per receive call that finds data
  std::size_t segments = 1;
  std::size_t max_segments = 1;
  int not_ready = 0;
  bool fail_next = false;
  std::vector<Datagram> sent;
};

struct ScriptedSocket : velk_udp::DatagramSocket {
  std::shared_ptr<SocketScript> script;
  explicit ScriptedSocket(std::shared_ptr<SocketScript> s) : script(std::move(s)) {}
  std::string debug() const override { return "ScriptedSocket"; }
  std::unique_ptr<velk_udp::DatagramSender> create_sender() override { return nullptr; }
  velk_udp::Poll<std::size_t> poll_recv(std::span<const std::span<uint8_t>> bufs, std::span<velk_udp::ReceiveMeta> meta,
                                        const velk_udp::Waker&) override {
    if (script->receives.empty()) return std::nullopt;
    std::vector<Message> batch = std::move(script->receives.front());
    script->receives.pop_front();
    const std::size_t n = std::min({batch.size(), bufs.size(), meta.size()});
    for (std::size_t i = 0; i < n; ++i) {
      const Message& m = batch[i];
      FUZZ_CHECK(m.bytes.size() <= bufs[i].size());
      std::copy(m.bytes.begin(), m.bytes.end(), bufs[i].begin());
      meta[i] = velk_udp::ReceiveMeta{};
      meta[i].addr = m.source;
      meta[i].len = m.len;
      meta[i].stride = m.stride;
      meta[i].truncated = m.truncated;
    }
    return velk_udp::IoResult<std::size_t>(n);
  }
  velk_udp::IoResult<SocketAddr> local_addr() const override { return SocketAddr(IpAddr::v4(127, 0, 0, 1), 40000); }
  std::size_t max_receive_segments() const override { return script->segments; }
  bool may_fragment() const override { return false; }
};

struct ScriptedSender : velk_udp::DatagramSender {
  std::shared_ptr<SocketScript> script;
  explicit ScriptedSender(std::shared_ptr<SocketScript> s) : script(std::move(s)) {}
  std::string debug() const override { return "ScriptedSender"; }
  velk_udp::Poll<void> poll_send(const velk_udp::Transmit& t, const velk_udp::Waker&) override {
    std::vector<Datagram>& sent = script->sent;
    if (script->not_ready > 0) {
      --script->not_ready;
      return std::nullopt;
    }
    if (script->fail_next) {
      script->fail_next = false;
      return velk_udp::IoResult<void>(std::unexpected(IoError::other("scripted send failure")));
    }
    if (t.parts.empty()) {
      FUZZ_CHECK(!t.segment_size);
      sent.emplace_back(t.destination, std::vector<uint8_t>(t.contents.begin(), t.contents.end()));
      return velk_udp::IoResult<void>();
    }
    // A segmented send: equal segments of `segment_size`, only the last shorter, within the limits.
    FUZZ_CHECK(t.segment_size && *t.segment_size > 0);
    FUZZ_CHECK(t.parts.size() >= 2 && t.parts.size() <= script->max_segments);
    FUZZ_CHECK(t.size() <= kMaxGsoBatchBytes);
    FUZZ_CHECK(*t.segment_size <= (t.destination.ip.to_canonical().is_v4() ? kMaxGsoSegmentV4 : kMaxGsoSegmentV6));
    for (std::size_t i = 0; i < t.parts.size(); ++i) {
      const Bytes& p = t.parts[i];
      if (i + 1 < t.parts.size()) FUZZ_CHECK(p.size() == *t.segment_size);
      else FUZZ_CHECK(p.size() > 0 && p.size() <= *t.segment_size);
      sent.emplace_back(t.destination, std::vector<uint8_t>(p.begin(), p.end()));
    }
    return velk_udp::IoResult<void>();
  }
  std::size_t max_transmit_segments() const override { return script->max_segments; }
};

// ---- the client's streams ----------------------------------------------------------------------

// The HTTP/2 connection's streams as the tunnel stage sees them; one stream per side.
struct ScriptedStreams : h2::ConnectionStreams {
  std::deque<h2::ReadEvent> incoming;
  std::size_t delivered = 0, released = 0;
  std::size_t cap = 1 << 20;
  std::optional<h2::CapacityEvent> cap_event;
  std::vector<uint8_t> sent;
  std::optional<IoError> send_error;
  bool dropped = false;

  std::optional<h2::ReadEvent> poll_data(uint64_t, const common::async::Waker&) override {
    if (incoming.empty()) return std::nullopt;
    h2::ReadEvent e = std::move(incoming.front());
    incoming.pop_front();
    if (const auto* b = std::get_if<Bytes>(&e)) delivered += b->size();
    return e;
  }
  void release_capacity(uint64_t, std::size_t n) override { released += n; }
  void grant_burst(uint64_t) override {}
  void reserve_capacity(uint64_t, std::size_t) override {}
  std::size_t capacity(uint64_t) const override { return cap; }
  std::optional<h2::CapacityEvent> poll_capacity(uint64_t, const common::async::Waker&) override {
    auto e = std::move(cap_event);
    cap_event.reset();
    return e;
  }
  std::expected<void, IoError> send_data(uint64_t, const Bytes& chunk) override {
    if (send_error) return std::unexpected(*send_error);
    FUZZ_CHECK(chunk.size() <= cap);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    cap -= chunk.size();
    return {};
  }
  void drop_stream(uint64_t) override { dropped = true; }
};

struct ScriptedRequestStream : h3::RequestStream {
  std::deque<h3::ReadEvent> incoming;
  bool writable = true;
  std::optional<IoError> send_error;
  std::vector<uint8_t> sent;
  std::optional<h3::ReadEvent> poll_data(const common::async::Waker&) override {
    if (incoming.empty()) return std::nullopt;
    h3::ReadEvent e = std::move(incoming.front());
    incoming.pop_front();
    return e;
  }
  std::optional<std::expected<void, IoError>> poll_send(const Bytes& chunk, const common::async::Waker&) override {
    if (!writable) return std::nullopt;
    if (send_error) return std::expected<void, IoError>(std::unexpected(*send_error));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    return std::expected<void, IoError>();
  }
};

struct ScriptedSink : h3::DatagramSink {
  std::vector<Bytes> sent;
  std::optional<h3::DatagramSendError> fail_next;
  std::expected<void, h3::DatagramSendError> send_datagram(Bytes payload) override {
    if (fail_next) {
      auto e = std::move(*fail_next);
      fail_next.reset();
      return std::unexpected(std::move(e));
    }
    sent.push_back(std::move(payload));
    return {};
  }
};

// ---- one tunnel and its client -----------------------------------------------------------------

struct Side {
  bool h3 = false;
  uint64_t stream_id = 0;
  std::array<uint8_t, 32> peer_key{};
  ProxyConnection proxy;
  bool mounted = false, removed = false;
  SocketAddr bind_addr, public_v4, public_v6;
  std::shared_ptr<SocketScript> io = std::make_shared<SocketScript>();
  // HTTP/2
  h2::H2Tunnels tunnels;
  ScriptedStreams streams;
  // HTTP/3
  h3::H3Tunnel h3_tunnel;
  mp::TunnelInbox inbox;
  ScriptedRequestStream request;
  ScriptedSink sink;
  mp::UdpRecvBatch batch;

  // The client: what it has sent and not yet handed to the stream, the ids its COMPRESSION_ASSIGN
  // steps named (to pick ids from), what its stream assigned, what the proxy has told it, and what
  // it may legitimately receive.
  std::vector<uint8_t> pending_stream;
  bool stream_over = false;
  std::set<uint64_t> named;
  // The handed-over stream as the proxy frames it. Raw bytes may hold capsules of their own or
  // move where the following ones start, so what the stream assigned and carried is read from
  // here, not from the steps that built it: the proxy refuses an assignment (odd, 0, compressed,
  // or while a context is active) with a COMPRESSION_CLOSE for the id the stream named, which no
  // step may have named. A capsule the proxy cannot read ends the tunnel.
  common::BytesMut framing;
  bool framing_lost = false;
  std::set<uint64_t> assigned;
  std::optional<uint64_t> acked;
  std::size_t read_pos = 0;  // of the bytes the proxy wrote to the stream
  std::map<SocketAddr, TwoPathLog<std::vector<uint8_t>>> offered;  // by source
  TwoPathLog<Datagram> client_sent;  // (target, payload)
  std::size_t sends_checked = 0, sink_checked = 0;

  Side(std::shared_ptr<const TargetPolicy> policy, bool local_delivery) : proxy(std::move(policy), local_delivery) {}

  Tunnel* tunnel() { return removed ? nullptr : proxy.find(stream_id); }
  const std::vector<uint8_t>& written() const { return h3 ? request.sent : streams.sent; }
};

const common::HeaderMap kBindHeaders{{"connect-udp-bind", "?1"}, {"capsule-protocol", "?1"}};
const std::string kBindUri = std::string(MASQUE_UDP_PATH_PREFIX) + "*/*/";

struct Run {
  uint8_t flags = 0;
  std::shared_ptr<ProxyEndpointPool> pool;
  mp::LocalDeliveryRegistry registry;
  std::shared_ptr<const TargetPolicy> policy;
  // The capsule budget at the server's sizes, and the client's source; outlives the sides.
  common::SourceBudget capsules{16 * 1024 * 1024, 256 * 1024, 8 * 1024 * 1024};
  const IpAddr client = IpAddr::v4(203, 0, 113, 9);
  std::array<std::unique_ptr<Side>, 2> sides;
  Instant now = kT0;
  std::shared_ptr<NoWake> wake = std::make_shared<NoWake>();
  common::async::Waker waker{wake};

  explicit Run(uint8_t f) : flags(f) {
    pool = ProxyEndpointPool::from_ports(IpAddr::v4(127, 0, 0, 1), {40000, 40001, 40002}, {kPublicV4, kPublicV6});
    if (flags & 4) {
      // Targets in 198.51.100.0/24 are refused, one port of 192.0.2.1 too.
      auto parsed = TargetPolicy::create(std::nullopt, "198.51.100.0/24,192.0.2.1:9");
      policy = std::make_shared<const TargetPolicy>(std::move(parsed.policy));
    }
    for (int i = 0; i < 2; ++i) {
      auto& s = sides[i];
      s = std::make_unique<Side>(policy, (flags & 8) != 0);
      s->h3 = (flags >> i) & 1;
      s->stream_id = i == 0 ? 1 : 5;
      s->peer_key.fill(uint8_t(0x31 + i));
      mount(*s);
    }
  }

  void mount(Side& s) {
    auto endpoint = s.proxy.accept_tunnel(s.stream_id, pool, s.peer_key, BindRequestHead{"CONNECT", kBindUri, kBindHeaders}, false,
                                          s.h3 ? TunnelTransport::Http3 : TunnelTransport::Http2, now);
    FUZZ_CHECK(endpoint.has_value());
    s.bind_addr = endpoint->bind_addr;
    s.public_v4 = SocketAddr(kPublicV4, endpoint->port());
    s.public_v6 = SocketAddr(kPublicV6, endpoint->port());
    s.io->segments = (flags & 32) ? 4 : 1;
    s.io->max_segments = (flags & 64) ? 8 : 1;
    auto socket = std::make_unique<ScriptedSocket>(s.io);
    auto sender = std::make_unique<ScriptedSender>(s.io);
    if (s.h3) {
      Tunnel* t = s.proxy.find(s.stream_id);
      s.inbox = registry.register_endpoint(s.bind_addr);
      s.h3_tunnel = h3::mount(*t, mp::BoundProxySocket{*endpoint, std::move(socket), std::move(sender)}, nullptr, now);
    } else {
      h2::AdmittedTunnel admitted{mp::BoundProxySocket{*endpoint, std::move(socket), std::move(sender)},
                                  bind_response_headers(endpoint->public_addrs, true)};
      s.tunnels.mount_tunnel(h2::H2TunnelParts{s.proxy, s.streams, registry, *pool, capsules, client}, s.stream_id, std::move(admitted), nullptr,
                             now);
    }
    s.mounted = true;
    if (flags & 16) {
      Tunnel* t = s.proxy.find(s.stream_id);
      t->queue_limit = 4;
      t->client_byte_budget = 600;
      if (!s.h3) t->max_client_write = 300;
    }
  }

  Side& other(const Side& s) { return sides[0].get() == &s ? *sides[1] : *sides[0]; }

  // ---- what the client sends ----

  SocketAddr target(const Side& s, uint8_t choice) {
    const Side& o = other(s);
    switch (choice % 11) {
      case 0: return SocketAddr(IpAddr::v4(192, 0, 2, 1), 4433);
      case 1: return *SocketAddr::parse("[2001:db8::1]:443");
      case 2: return SocketAddr(IpAddr::v4(198, 51, 100, 7), 53);
      case 3: return SocketAddr(IpAddr::v4(0, 0, 0, 0), 9);
      case 4: return o.public_v4;
      case 5: return s.public_v4;
      case 6: return o.public_v6;
      case 7: return SocketAddr(IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), 4433);
      case 8: return SocketAddr(kPublicV4.to_v6_mapped(), o.public_v4.port);
      case 9: {  // the pool's port no tunnel holds
        uint16_t free_port = 40000;
        while (free_port == s.public_v4.port || free_port == o.public_v4.port) ++free_port;
        return SocketAddr(kPublicV4, free_port);
      }
      default: return SocketAddr(IpAddr::v4(192, 0, 2, 1), 9);
    }
  }

  // The client names `to` with `payload`: what the proxy may send there, and, when `to` is a
  // tunnel of this proxy, what that tunnel's client may receive from this one.
  void note_sent(Side& s, Path path, const SocketAddr& to, const std::vector<uint8_t>& payload) {
    s.client_sent.add(path, Datagram(to, payload));
    for (auto& r : sides) {
      if (r->public_v4.port != to.port) continue;
      const IpAddr ip = to.ip.to_canonical();
      if (ip != kPublicV4 && ip != kPublicV6) continue;
      r->offered[SocketAddr(to.ip, s.bind_addr.port)].add(path, payload);
    }
  }

  std::vector<uint8_t> bound_payload(Side& s, Path path, orv_fuzz::Input& in, uint8_t arg) {
    uint64_t ctx = (arg & 1) && !s.named.empty() ? *s.named.rbegin() : in.u8();
    const SocketAddr to = target(s, in.u8());
    std::vector<uint8_t> payload(in.u16() % 1600);
    const uint8_t fill = in.u8();
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(fill + i);
    auto bp = BoundPayload::encode(ctx, to, payload);
    FUZZ_CHECK(bp.has_value());
    // The target as the proxy reads it off the wire; on the stream, noted once the proxy can
    // frame it (`frame_stream`).
    auto seen = BoundPayload::decode(*bp, ctx);
    FUZZ_CHECK(seen.has_value());
    if (path == kDatagramPath) note_sent(s, path, seen->addr, payload);
    return std::vector<uint8_t>(bp->begin(), bp->end());
  }

  void capsule(Side& s, uint64_t type, std::span<const uint8_t> value) {
    encode_capsule(s.pending_stream, type, value);
  }

  // Pending stream bytes become DATA chunks of one size.
  void hand_over(Side& s, uint8_t arg) {
    static constexpr std::size_t kSizes[] = {1, 3, 17, 64, 500, 1400, 4096, 1 << 20};
    const std::size_t size = kSizes[arg & 7];
    if (s.stream_over) {
      // Nothing follows the end of a stream.
      s.pending_stream.clear();
      return;
    }
    for (std::size_t pos = 0; pos < s.pending_stream.size(); pos += size) {
      const std::size_t n = std::min(size, s.pending_stream.size() - pos);
      Bytes chunk = Bytes::copy_from(std::span(s.pending_stream).subspan(pos, n));
      if (s.h3) s.request.incoming.emplace_back(std::move(chunk));
      else s.streams.incoming.emplace_back(std::move(chunk));
    }
    frame_stream(s);
    s.pending_stream.clear();
  }

  // The capsules the pending bytes complete, read as the proxy reads its stream: the contexts the
  // client assigned and the datagrams it sent on the stream.
  void frame_stream(Side& s) {
    if (s.framing_lost) return;
    s.framing.extend(s.pending_stream);
    for (;;) {
      auto c = decode_next_capsule(s.framing);
      if (!c) {
        if (!c.error().is_unexpected_end()) {
          s.framing_lost = true;
          s.framing.clear();
        }
        return;
      }
      if (const auto* a = std::get_if<CompressionAssignCapsule>(&*c)) {
        s.assigned.insert(a->context_id);
      } else if (const auto* d = std::get_if<DatagramCapsule>(&*c)) {
        // Under whatever context it names: the proxy drops those not under its own.
        auto ctx = BoundPayload::peek_context_id(d->payload.span());
        if (!ctx) continue;
        auto bp = BoundPayload::decode(d->payload, *ctx);
        if (bp) note_sent(s, kStreamPath, bp->addr, std::vector<uint8_t>(bp->payload.begin(), bp->payload.end()));
      }
    }
  }

  void receive_from_targets(Side& s, orv_fuzz::Input& in, uint8_t arg) {
    static const SocketAddr kSources[] = {SocketAddr(IpAddr::v4(192, 0, 2, 1), 4433), *SocketAddr::parse("[2001:db8::1]:443"),
                                          SocketAddr(IpAddr::v4(198, 51, 100, 7), 53), SocketAddr(IpAddr::v4(0, 0, 0, 0), 1),
                                          SocketAddr(IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), 4433)};
    const std::size_t slice = s.io->segments * mp::kRecvSegmentBytes;
    std::vector<Message> batch(1 + in.u8() % mp::UDP_BATCH_SIZE);
    const SocketAddr source = kSources[in.u8() % std::size(kSources)];
    const std::size_t len = in.u16() % (slice + 64);
    const uint8_t fill = in.u8();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Message& m = batch[i];
      m.source = source;
      m.len = len;
      m.truncated = (arg & 1) && i == 0;
      m.stride = s.io->segments > 1 && (arg & 2) ? 1 + len / s.io->segments : 0;
      m.bytes.resize(std::min(len, slice));
      for (std::size_t j = 0; j < m.bytes.size(); ++j) m.bytes[j] = uint8_t(fill + i + j);
      if (m.truncated || m.len > slice) continue;  // never passed on
      const std::size_t stride = m.stride == 0 ? m.len : m.stride;
      if (m.len == 0) s.offered[source].add(kStreamPath, {});
      for (std::size_t pos = 0; pos < m.len; pos += stride) {
        const std::size_t n = std::min(stride, m.len - pos);
        s.offered[source].add(kStreamPath, std::vector<uint8_t>(m.bytes.begin() + pos, m.bytes.begin() + pos + n));
      }
    }
    s.io->receives.push_back(std::move(batch));
  }

  // ---- the driver's pass ----

  void pass(Side& s) {
    if (s.removed) return;
    if (!s.h3) {
      const std::size_t before = pool->usage().first;
      s.tunnels.run(h2::H2TunnelParts{s.proxy, s.streams, registry, *pool, capsules, client}, waker, now);
      if (!s.proxy.find(s.stream_id)) {
        s.removed = true;
        FUZZ_CHECK(s.streams.dropped);
        FUZZ_CHECK(pool->usage().first == before - 1);
      }
      return;
    }
    Tunnel* t = s.proxy.find(s.stream_id);
    h3::PollOutcome out = h3::poll(s.h3_tunnel, *t, s.request, s.sink, masque::proxy::tunnel::PollRound{waker, s.batch, now, capsules, client});
    // What the HTTP/3 driver does around the poll, as the HTTP/2 tunnel stage does it.
    while (auto d = t->pop_local_delivery()) {
      if (registry.deliver(std::move(*d)) == mp::DeliveryOutcome::NoRoom) t->rx_dropped += 1;
    }
    for (int i = 0; i < h2::kInboxDeliveriesPerPass; ++i) {
      auto item = s.inbox.poll_recv(waker);
      if (!item || !*item) break;
      if (t->is_running()) t->relay_to_client((*item)->source, (*item)->payload.span());
    }
    if (!out.running) {
      s.proxy.remove(s.stream_id);
      registry.unregister(s.h3_tunnel.own_endpoint);
      FUZZ_CHECK(pool->release(s.h3_tunnel.own_endpoint));
      s.removed = true;
    }
  }

  // ---- checks ----

  void check_tunnel(Side& s) {
    Tunnel* t = s.tunnel();
    if (!t) return;
    FUZZ_CHECK(t->transmit_queue.size() <= std::max<uint64_t>(t->queue_limit, 1));
    FUZZ_CHECK(t->local_queue.size() <= std::max<uint64_t>(t->queue_limit, 1));
    FUZZ_CHECK(t->answers.size() <= kMaxAnswers);
    uint64_t queued = 0;
    for (std::size_t i = 0; i < t->client_queue.size(); ++i) queued += t->client_queue[i].payload_len;
    FUZZ_CHECK(queued == t->client_queued_bytes);
    FUZZ_CHECK(t->client_queued_bytes <= t->client_byte_budget);
    // One capsule at most: a header of two 8-byte varints and the largest value.
    FUZZ_CHECK(t->stream_buffer.size() <= 16 + MAX_CAPSULE_VALUE_LEN);
    FUZZ_CHECK(t->rx_dropped <= t->rx_datagrams);
    FUZZ_CHECK(t->tx_dropped <= t->tx_datagrams);
    if (t->state == TunnelState::Active) FUZZ_CHECK(t->context && s.assigned.contains(*t->context));
  }

  // A DATAGRAM for the client: the bound payload under `ctx`, from a source that sent it.
  void check_client_datagram(Side& s, Bytes value, uint64_t ctx) {
    auto bp = BoundPayload::decode(std::move(value), ctx);
    FUZZ_CHECK(bp.has_value());
    auto it = s.offered.find(bp->addr);
    FUZZ_CHECK(it != s.offered.end());
    FUZZ_CHECK(it->second.take(std::vector<uint8_t>(bp->payload.begin(), bp->payload.end())));
  }

  void check_output(Side& s) {
    // The stream: whole capsules the client understands.
    const std::vector<uint8_t>& w = s.written();
    while (s.read_pos < w.size()) {
      auto rest = std::span(w).subspan(s.read_pos);
      auto h = read_capsule_header(rest);
      FUZZ_CHECK(h.has_value());
      FUZZ_CHECK(rest.size() >= h->header_len + h->length);
      Bytes value = Bytes::copy_from(rest.subspan(h->header_len, h->length));
      s.read_pos += h->header_len + h->length;
      auto c = decode_capsule(h->capsule_type, value);
      FUZZ_CHECK(c.has_value());
      if (const auto* ack = std::get_if<CompressionAckCapsule>(&*c)) {
        FUZZ_CHECK(s.assigned.contains(ack->context_id));
        s.acked = ack->context_id;
      } else if (const auto* close = std::get_if<CompressionCloseCapsule>(&*c)) {
        FUZZ_CHECK(s.assigned.contains(close->context_id));
      } else {
        FUZZ_CHECK(std::holds_alternative<DatagramCapsule>(*c) && !s.h3);
        FUZZ_CHECK(s.acked.has_value());
        check_client_datagram(s, std::move(value), *s.acked);
      }
    }
    // HTTP/3 datagrams: under a context the client assigned (its ACK may still wait for the stream).
    for (; s.sink_checked < s.sink.sent.size(); ++s.sink_checked) {
      const Bytes& d = s.sink.sent[s.sink_checked];
      auto ctx = BoundPayload::peek_context_id(d.span());
      FUZZ_CHECK(ctx && *ctx != 0 && s.assigned.contains(*ctx));
      check_client_datagram(s, d, *ctx);
    }
    // The proxy socket: only what the client sent, where the policy allows it.
    for (; s.sends_checked < s.io->sent.size(); ++s.sends_checked) {
      const Datagram& d = s.io->sent[s.sends_checked];
      FUZZ_CHECK(!policy || policy->permits(d.first));
      FUZZ_CHECK(s.client_sent.take(d));
    }
  }

  // Every byte the stream delivered went back to the client's window, but for the capsules a
  // mounted tunnel holds until its queues have room.
  void check_flow_control(Side& s) {
    if (s.h3) return;
    std::size_t held = 0;
    if (auto it = s.tunnels.tunnels.find(s.stream_id); it != s.tunnels.tunnels.end()) held = it->second.unread.size();
    FUZZ_CHECK(s.streams.released + held == s.streams.delivered);
  }

  void check_releases() {
    std::size_t live = 0;
    for (auto& s : sides) live += s->removed ? 0 : 1;
    FUZZ_CHECK(pool->usage().first == live);
    FUZZ_CHECK(registry.len() == live);
  }

  void check_all() {
    for (auto& s : sides) {
      check_tunnel(*s);
      check_output(*s);
      check_flow_control(*s);
    }
    check_releases();
  }

  // ---- one step ----

  void step(orv_fuzz::Input& in) {
    const uint8_t op = in.u8();
    Side& s = *sides[(op >> 4) & 1];
    const uint8_t arg = op >> 5;
    switch (op & 15) {
      case 0: {  // raw stream bytes
        auto raw = in.take(in.u16() % 1024);
        s.pending_stream.insert(s.pending_stream.end(), raw.begin(), raw.end());
        break;
      }
      case 1: {  // COMPRESSION_ASSIGN
        uint64_t ctx = in.u8();
        if (arg & 4) ctx = in.u64() >> (ctx & 63);  // a large one
        std::vector<uint8_t> v;
        write_varint(std::min<uint64_t>(ctx, (uint64_t(1) << 62) - 1), v);
        s.named.insert(std::min<uint64_t>(ctx, (uint64_t(1) << 62) - 1));
        const uint8_t version = (arg & 3) == 0 ? 0 : (arg & 3) == 1 ? 4 : (arg & 3) == 2 ? 6 : in.u8();
        v.push_back(version);
        if (version == 4) v.insert(v.end(), {192, 0, 2, 1, 0x11, 0x51});
        if (version == 6) v.insert(v.end(), 18, 0x20);
        capsule(s, COMPRESSION_ASSIGN_CAPSULE_TYPE, v);
        break;
      }
      case 2: {  // COMPRESSION_CLOSE
        std::vector<uint8_t> v;
        write_varint((arg & 1) && !s.named.empty() ? *s.named.rbegin() : in.u8(), v);
        capsule(s, COMPRESSION_CLOSE_CAPSULE_TYPE, v);
        break;
      }
      case 3: {  // DATAGRAM capsule
        auto bp = bound_payload(s, kStreamPath, in, arg);
        capsule(s, DATAGRAM_CAPSULE_TYPE, bp);
        break;
      }
      case 4: {  // a capsule the client should not send, or of a type nobody knows
        const std::size_t len = in.u8() % 64;
        std::vector<uint8_t> v(len, in.u8());
        capsule(s, (arg & 1) ? COMPRESSION_ACK_CAPSULE_TYPE : 0x2f + arg, v);
        break;
      }
      case 5: {  // an HTTP datagram (HTTP/3), or its capsule (HTTP/2)
        auto bp = bound_payload(s, s.h3 ? kDatagramPath : kStreamPath, in, arg);
        if (s.h3) {
          if (Tunnel* t = s.tunnel()) t->handle_datagram(Bytes::copy_from(bp));
        } else {
          capsule(s, DATAGRAM_CAPSULE_TYPE, bp);
        }
        break;
      }
      case 6:
        receive_from_targets(s, in, arg);
        break;
      case 7: {  // the stream bytes go out and both drivers run their pass
        hand_over(*sides[0], arg);
        hand_over(*sides[1], arg);
        const uint8_t delay = in.u8();
        now = now + std::chrono::milliseconds(50 * delay);
        pass(*sides[0]);
        pass(*sides[1]);
        break;
      }
      case 8:  // the client ends its stream, or it breaks
        if (s.stream_over) break;
        hand_over(s, arg | 4);
        s.stream_over = true;
        if (s.h3) {
          if (arg & 1) s.request.incoming.emplace_back(IoError::other("stream reset"));
          else s.request.incoming.emplace_back(h3::StreamEnd{});
        } else {
          if (arg & 1) s.streams.incoming.emplace_back(IoError::other("stream reset"));
          else s.streams.incoming.emplace_back(h2::StreamEnd{});
        }
        break;
      case 9:  // the HTTP/2 stream's send capacity
        if (arg & 4) {
          s.streams.cap_event = (arg & 1) ? h2::CapacityEvent(h2::NotSending{}) : h2::CapacityEvent(std::size_t(0));
          if (!(arg & 1)) s.streams.cap += in.u16();
        } else {
          s.streams.cap = std::size_t(in.u16()) * (arg + 1);
        }
        break;
      case 10:  // the proxy socket refuses or fails
        if (arg & 1) s.io->fail_next = true;
        else s.io->not_ready = 1 + arg;
        break;
      case 11:  // the HTTP/3 stream stops taking writes, or fails; the datagram sink refuses one
        switch (arg & 3) {
          case 0: s.request.writable = !s.request.writable; break;
          case 1: s.request.send_error = IoError::other("stream gone"); break;
          case 2: s.sink.fail_next = h3::DatagramTooLarge{}; break;
          default: s.sink.fail_next = IoError::other("connection gone"); break;
        }
        break;
      case 12:  // the HTTP/2 stream fails to send
        s.streams.send_error = IoError::other("stream gone");
        break;
      default: {  // time passes for one tunnel only (its deadline)
        now = now + std::chrono::milliseconds(100 * (in.u8() + 1));
        pass(s);
        break;
      }
    }
    check_all();
  }

  void finish() {
    // The clients keep quiet; the tunnels run out their deadlines.
    for (int i = 0; i < 3; ++i) {
      now = now + std::chrono::seconds(3);
      pass(*sides[0]);
      pass(*sides[1]);
      check_all();
    }
    for (auto& s : sides) {
      if (s->removed) continue;
      if (s->h3) {
        s->proxy.remove(s->stream_id);
        registry.unregister(s->h3_tunnel.own_endpoint);
        FUZZ_CHECK(pool->release(s->h3_tunnel.own_endpoint));
      } else {
        s->tunnels.drop_all(s->proxy, &registry, pool.get());
      }
      s->removed = true;
    }
    check_releases();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::format_and_drop_logs();
  orv_fuzz::Input in(data, size);
  Run run(in.u8());
  for (std::size_t i = 0; i < kMaxSteps && !in.empty(); ++i) run.step(in);
  run.finish();
  return 0;
}
