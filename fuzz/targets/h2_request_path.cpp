// GCC 12 reports moves of the events' variant out of the channel as possibly uninitialised
// (the inactive alternatives); the warning is a known false positive for std::variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The client side of one HTTP/2 connection from fuzzer bytes (preface, frames, HPACK), fed
// through an in-memory pipe into the real server session, its driver (request routing, /signal,
// CONNECT-UDP tunnels on scripted UDP sockets) and a real connection registry with two more
// registered peers. Between the client's writes the input may forward a capsule to this peer
// from another, let a tunnel's target send a datagram, throttle what the pipe takes, or end the
// client's side; an op may hand what it brings to the driver together with the next op's.
//
// Checks beyond no crash:
// - what reaches another peer's inbox is an Offer or Answer that names this peer as its source
//   and that peer as its destination;
// - when the connection ends by itself (the client's end, or the session's), every Offer and
//   Answer the client sent on its /signal stream to another peer before that end has reached
//   that peer, in order. What was sent is read independently of the server's own code: a second
//   nghttp2 server session with the server's settings takes the same bytes and keeps every
//   stream's DATA, and the capsules of the claimed stream are cut from it (up to the first
//   malformed one: after it, what the server keeps depends on how the bytes were chunked);
// - after every pass, the heap the connection holds stays under a fixed amount plus a bound per
//   input byte.
#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/channel.hpp"
#include "common/async/waker.hpp"
#include "fuzz_input.hpp"
#include "h2/server.hpp"
#include "h2/testing/memory_pipe.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "masque/proxy/delivery.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/server/connection/h2/driver.hpp"
#include "orvanta-p2p/server/connection/h2/record.hpp"
#include "orvanta-p2p/server/registry.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORV_FUZZ_ASAN 1
#endif
#ifdef ORV_FUZZ_ASAN
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC installs no header for it; its ASan runtime has the function all the same.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#endif

namespace {

namespace h2p = orvanta_p2p::server::connection::h2;
namespace ep = orvanta_p2p::server::endpoint;
using common::async::Waker;
using orvanta_p2p_proto::PubKey;

// Heap in use by this process.
std::size_t heap_in_use() {
#ifdef ORV_FUZZ_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// What the connection may hold after a pass: its session, settings and tables, a tunnel, and
// the output the client has not read, plus what the input itself could make it keep.
constexpr std::size_t kFixedHeap = 1 << 20;
constexpr std::size_t kHeapPerInputByte = 32;

constexpr std::size_t kMaxClientWrite = 4096;
constexpr int kPassesPerStep = 64;

PubKey key(uint8_t fill) {
  PubKey k;
  k.bytes.fill(fill);
  return k;
}
const PubKey kSelf = key(0xa1);
const PubKey kOther = key(0xb2);
const PubKey kThird = key(0xc3);

struct Flag : common::async::Wakeable {
  bool woken = false;
  void wake() override { woken = true; }
};

// A tunnel's UDP socket: datagrams from targets are scripted by the input, sends are dropped.
struct Script {
  std::deque<std::vector<uint8_t>> datagrams;
  Waker waker;
};
struct FuzzSender : velk_udp::DatagramSender {
  std::string debug() const override { return "FuzzSender"; }
  velk_udp::Poll<void> poll_send(const velk_udp::Transmit&, const Waker&) override { return velk_udp::IoResult<void>(); }
  std::size_t max_transmit_segments() const override { return 1; }
};
struct FuzzSocket : velk_udp::DatagramSocket {
  explicit FuzzSocket(std::shared_ptr<Script> s) : script(std::move(s)) {}
  std::shared_ptr<Script> script;
  std::string debug() const override { return "FuzzSocket"; }
  std::unique_ptr<velk_udp::DatagramSender> create_sender() override { return std::make_unique<FuzzSender>(); }
  velk_udp::Poll<std::size_t> poll_recv(std::span<const std::span<uint8_t>> bufs, std::span<velk_udp::ReceiveMeta> meta,
                                        const Waker& waker) override {
    if (script->datagrams.empty()) {
      script->waker = waker;
      return std::nullopt;
    }
    std::size_t n = 0;
    while (n < bufs.size() && n < meta.size() && !script->datagrams.empty()) {
      auto& d = script->datagrams.front();
      const std::size_t len = std::min(d.size(), bufs[n].size());
      std::copy_n(d.begin(), len, bufs[n].begin());
      meta[n] = velk_udp::ReceiveMeta{};
      meta[n].addr = common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1), 4433);
      meta[n].len = d.size();
      meta[n].truncated = d.size() > bufs[n].size();
      script->datagrams.pop_front();
      ++n;
    }
    return velk_udp::IoResult<std::size_t>(n);
  }
  velk_udp::IoResult<common::SocketAddr> local_addr() const override {
    return common::SocketAddr(common::IpAddr::v4(127, 0, 0, 1), 40000);
  }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return false; }
};

// A loopback address of this process's own, so that parallel fuzzing jobs never compete for the
// tunnels' ports and an input replays the same anywhere.
common::IpAddr bind_ip() {
  static const common::IpAddr ip = [] {
    const auto pid = static_cast<uint32_t>(::getpid());
    return common::IpAddr::v4(127, static_cast<uint8_t>(1 + (pid >> 8) % 250), static_cast<uint8_t>(pid), 1);
  }();
  return ip;
}

// The client's bytes as an HTTP/2 server reads them, apart from the server under test: a session
// of the same library with the same settings that keeps each stream's DATA. It never answers,
// so its streams stay open longer than the server's; it refuses a stream at least as soon as
// the server does, and so never expects more than the server could deliver.
class Oracle {
 public:
  Oracle() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
          auto& d = static_cast<Oracle*>(user)->data_[id];
          d.insert(d.end(), data, data + len);
          return 0;
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
    nghttp2_option_set_no_closed_streams(opt, 1);
    FUZZ_CHECK(nghttp2_session_server_new2(&session_, cbs, this, opt) == 0);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, h2::kInitialStreamWindow},
                                         {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, h2::kMaxConcurrentStreams},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, h2::kMaxHeaderListSize}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, h2::kGuaranteedWindow);
    drain();
  }
  ~Oracle() { nghttp2_session_del(session_); }
  Oracle(const Oracle&) = delete;

  void feed(std::span<const uint8_t> bytes) {
    if (failed_) return;
    failed_ = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size()) < 0;
    drain();
  }
  // The DATA the client sent on stream `id`, as a server session took it.
  std::span<const uint8_t> data(int32_t id) const {
    auto it = data_.find(id);
    if (it == data_.end()) return {};
    return it->second;
  }

 private:
  // Its frames go nowhere (the client reads the server's), but out of its queue.
  void drain() {
    const uint8_t* out = nullptr;
    while (nghttp2_session_mem_send(session_, &out) > 0) {
    }
  }
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::vector<uint8_t>> data_;
  bool failed_ = false;
};

// An Offer or Answer as it reached, or should reach, another peer.
struct Forwarded {
  bool offer = false;
  std::vector<uint8_t> wire;
  bool operator==(const Forwarded&) const = default;
};

struct World {
  ep::ConnectionRegistry registry;
  common::async::Receiver<ep::RoutedEvent> events;
  h2::MemoryPipe pipe;
  std::shared_ptr<h2p::H2PeerConnection> record;
  std::optional<h2p::H2PeerDriver> driver;
  common::async::Receiver<ep::InboxMessage> other_inbox, third_inbox;
  ep::PeerHandleId self_id, other_id, third_id;
  std::shared_ptr<Flag> flag = std::make_shared<Flag>();
  Waker waker{flag};
  std::vector<std::shared_ptr<Script>> scripts;
  bool finished = false;
  Oracle oracle;
  // What reached the other peers, in order.
  std::vector<Forwarded> to_other, to_third;

  World(ep::ConnectionRegistry reg, common::async::Receiver<ep::RoutedEvent> rx, h2::MemoryPipe p)
      : registry(std::move(reg)), events(std::move(rx)), pipe(std::move(p)) {}
};

std::unique_ptr<World> make_world() {
  auto [tx, rx] = common::async::unbounded_channel<ep::RoutedEvent>();
  auto [transport, pipe] = h2::MemoryPipe::create();
  auto w = std::make_unique<World>(ep::ConnectionRegistry(std::move(tx)), std::move(rx), std::move(pipe));
  const common::IpAddr source = common::IpAddr::v4(198, 51, 100, 7);
  const orvanta_p2p::server::ServerBudgets budgets = orvanta_p2p::server::ServerBudgets::create(16);
  auto conn = h2::H2ServerConnection::start(std::move(transport), source, budgets.h2_buffers);
  FUZZ_CHECK(conn.has_value());

  orvanta_p2p::server::ServerSettings settings;
  settings.listen = common::SocketAddr(bind_ip(), 443);
  settings.transport_mode = orvanta_p2p::server::TransportMode::H2Only;
  h2p::MasqueShared masque;
  masque.budgets = budgets;
  masque.pool = masque_proto::proxy::ProxyEndpointPool::from_ports(bind_ip(), {40001, 40002, 40003},
                                                                   {common::IpAddr::v4(192, 0, 2, 100)});
  masque.delivery = std::make_shared<masque::proxy::LocalDeliveryRegistry>();
  World* world = w.get();
  masque.adopt = [world](int fd) -> masque::proxy::IoResult<std::unique_ptr<velk_udp::DatagramSocket>> {
    ::close(fd);
    auto script = std::make_shared<Script>();
    world->scripts.push_back(script);
    return std::unique_ptr<velk_udp::DatagramSocket>(std::make_unique<FuzzSocket>(script));
  };

  w->self_id = ep::PeerHandleId::next();
  w->other_id = ep::PeerHandleId::next();
  w->third_id = ep::PeerHandleId::next();
  auto inbox = w->registry.register_connection(w->self_id, kSelf, true);
  w->record = h2p::H2PeerConnection::create(
      kSelf, h2p::H2Link{bind_ip(), common::SocketAddr(source, 50123), std::move(*conn)},
      orvanta_p2p::server::connection::PeerRegistration{w->self_id, source, std::move(inbox), w->registry.event_sender(), settings,
                                                        std::make_shared<const h2p::MasqueShared>(std::move(masque))});
  w->other_inbox = w->registry.register_connection(w->other_id, kOther, true);
  w->third_inbox = w->registry.register_connection(w->third_id, kThird, true);
  using PeerEvent = orvanta_p2p::proto::server::connection::PeerEvent;
  const common::IpAddr elsewhere = common::IpAddr::v4(203, 0, 113, 8);
  w->registry.apply(ep::RoutedEvent{w->other_id, elsewhere, PeerEvent{PeerEvent::SignalOpened{}}});
  w->registry.apply(ep::RoutedEvent{w->third_id, elsewhere, PeerEvent{PeerEvent::SignalOpened{}}});
  w->driver.emplace(w->record);
  return w;
}

// Every forwarded capsule in another peer's inbox came from this peer and names that peer; each
// is kept in `got`.
void check_inbox(common::async::Receiver<ep::InboxMessage>& inbox, const PubKey& owner, std::vector<Forwarded>& got,
                 const Waker& waker) {
  while (auto m = inbox.poll_recv(waker)) {
    if (!*m) return;
    const ep::InboxMessage& msg = **m;
    FUZZ_CHECK(msg.kind != ep::InboxMessage::Kind::Close);
    common::BytesMut buf;
    buf.extend(msg.bytes.span());
    auto d = orvanta_p2p_proto::decode_peer_capsule(buf);
    FUZZ_CHECK(d.has_value());
    FUZZ_CHECK(buf.empty());
    const orvanta_p2p_proto::SignalingCapsulePayload* p = nullptr;
    if (auto* o = std::get_if<orvanta_p2p_proto::OfferCapsule>(&d->capsule)) {
      FUZZ_CHECK(msg.kind == ep::InboxMessage::Kind::Offer);
      p = &o->payload;
    } else if (auto* a = std::get_if<orvanta_p2p_proto::AnswerCapsule>(&d->capsule)) {
      FUZZ_CHECK(msg.kind == ep::InboxMessage::Kind::Answer);
      p = &a->payload;
    }
    FUZZ_CHECK(p != nullptr);
    FUZZ_CHECK(p->src_pk == kSelf);
    FUZZ_CHECK(p->dst_pk == owner);
    got.push_back(Forwarded{msg.kind == ep::InboxMessage::Kind::Offer, {msg.bytes.begin(), msg.bytes.end()}});
  }
}

// `expected` begins `got`.
bool begins(const std::vector<Forwarded>& got, const std::vector<Forwarded>& expected) {
  return got.size() >= expected.size() && std::equal(expected.begin(), expected.end(), got.begin());
}

// The connection ended by itself: what the client sent another peer on its claimed /signal
// stream arrived there. The first malformed capsule ends what can be expected.
void check_delivered(World& w) {
  auto l = w.record->lock();
  if (!l->close_reason || !l->close_reason->is<orvanta_p2p::server::connection::PeerConnectionError::ConnectionClosed>()) {
    return;  // an error: where the server stopped reading is its own
  }
  if (!l->protocol.signal_claimed) return;
  const auto sent = w.oracle.data(static_cast<int32_t>(l->protocol.signal_stream_id));
  l.unlock();
  auto buf = common::BytesMut::copy_from(sent);
  auto batch = orvanta_p2p_proto::decode_peer_capsules(buf);
  std::vector<Forwarded> to_other, to_third;
  for (const auto& c : batch.capsules) {
    const orvanta_p2p_proto::SignalingCapsulePayload* p = nullptr;
    if (auto* o = std::get_if<orvanta_p2p_proto::OfferCapsule>(&c.capsule)) p = &o->payload;
    if (auto* a = std::get_if<orvanta_p2p_proto::AnswerCapsule>(&c.capsule)) p = &a->payload;
    if (!p || p->src_pk != kSelf) continue;
    Forwarded f{std::holds_alternative<orvanta_p2p_proto::OfferCapsule>(c.capsule), {c.wire.begin(), c.wire.end()}};
    if (p->dst_pk == kOther) to_other.push_back(std::move(f));
    if (p->dst_pk == kThird) to_third.push_back(std::move(f));
  }
  FUZZ_CHECK(begins(w.to_other, to_other));
  FUZZ_CHECK(begins(w.to_third, to_third));
}

// Runs the driver until it rests, applying the events it hands to the endpoint.
void settle(World& w, std::size_t heap_base, std::size_t input_bytes) {
  Waker none;
  for (int i = 0; i < kPassesPerStep && !w.finished; ++i) {
    w.flag->woken = false;
    auto r = w.driver->poll(w.waker);
    bool applied = false;
    while (auto ev = w.events.poll_recv(none)) {
      if (!*ev) break;
      w.registry.apply(std::move(**ev));
      applied = true;
    }
    check_inbox(w.other_inbox, kOther, w.to_other, none);
    check_inbox(w.third_inbox, kThird, w.to_third, none);
    // The client reads everything the server wrote.
    (void)w.pipe.take_output();
    const std::size_t heap = heap_in_use();
    FUZZ_CHECK(heap <= heap_base + kFixedHeap + kHeapPerInputByte * input_bytes);
    if (r) {
      w.finished = true;
      check_delivered(w);
      break;
    }
    if (!w.flag->woken && !applied) break;
  }
}

common::Bytes forwarded_capsule(bool offer, uint64_t session) {
  orvanta_p2p_proto::SignalingCapsulePayload p;
  p.session_id = session;
  p.src_pk = kOther;
  p.dst_pk = kSelf;
  p.candidates.push_back({common::SocketAddr(common::IpAddr::v4(192, 0, 2, 7).to_v6_mapped(), 5000)});
  return orvanta_p2p_proto::encode_signaling_capsule(
      offer ? orvanta_p2p_proto::OFFER_CAPSULE_TYPE : orvanta_p2p_proto::ANSWER_CAPSULE_TYPE, p);
}

enum Op : uint8_t { ClientBytes, Forward, TargetDatagram, WriteRoom, EndClient, kOps };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::format_and_drop_logs();
  const std::size_t heap_base = heap_in_use();
  orv_fuzz::Input in(data, size);
  {
    auto w = make_world();
    settle(*w, heap_base, 0);
    uint64_t session = 0;
    while (!in.empty() && !w->finished) {
      const uint8_t op_byte = in.u8();
      const auto op = static_cast<Op>((op_byte & 0x7f) % kOps);
      // With the high bit set, the driver does not run before the next op: what both bring (the
      // client's last bytes and its end, say) reaches it in one pass.
      const bool with_next = (op_byte & 0x80) != 0;
      switch (op) {
        case ClientBytes: {
          const std::size_t n = std::min<std::size_t>(in.u16() % (kMaxClientWrite + 1), in.remaining());
          const auto bytes = in.take(n);
          w->pipe.write(bytes);
          w->oracle.feed(bytes);
          break;
        }
        case Forward: {
          // Another peer's capsule for this one, as the endpoint routes it.
          const bool offer = in.boolean();
          using PeerEvent = orvanta_p2p::proto::server::connection::PeerEvent;
          auto wire = forwarded_capsule(offer, ++session);
          PeerEvent pe;
          if (offer) {
            pe.kind = PeerEvent::Offer{session, kOther, kSelf, wire};
          } else {
            pe.kind = PeerEvent::Answer{session, kOther, kSelf, wire};
          }
          w->registry.apply(ep::RoutedEvent{w->other_id, common::IpAddr::v4(203, 0, 113, 8), std::move(pe)});
          break;
        }
        case TargetDatagram: {
          if (w->scripts.empty()) break;
          auto& script = w->scripts[in.u8() % w->scripts.size()];
          const std::size_t n = std::min<std::size_t>(in.u16() % 1500, in.remaining());
          auto bytes = in.take(n);
          script->datagrams.emplace_back(bytes.begin(), bytes.end());
          if (script->datagrams.size() > 64) script->datagrams.pop_front();
          script->waker.wake();
          break;
        }
        case WriteRoom:
          // 0 stops the pipe until the next write room; anything else lets that much through.
          w->pipe.set_write_room(in.u8() == 0 ? 0 : std::size_t{1} << (in.u8() % 20));
          break;
        case EndClient:
          w->pipe.end();
          break;
        default:
          break;
      }
      if (!with_next) settle(*w, heap_base, size);
    }
    settle(*w, heap_base, size);
    // The connection ends as a closed peer's does: everything it held goes.
    w->record->close(orvanta_p2p::server::connection::PeerConnectionError(
        orvanta_p2p::server::connection::PeerConnectionError::ConnectionClosed{}));
    settle(*w, heap_base, size);
    w->scripts.clear();
  }
  return 0;
}
