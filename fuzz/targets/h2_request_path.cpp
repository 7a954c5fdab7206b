// GCC 12 reports moves of the events' variant out of the channel as possibly uninitialised
// (the inactive alternatives); the warning is a known false positive for std::variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The client side of one HTTP/2 connection from fuzzer bytes (preface, frames, HPACK), fed
// through an in-memory pipe into the real server session, its driver (request routing, /signal,
// CONNECT-UDP tunnels on scripted UDP sockets) and a real connection registry with two more
// registered peers. Between the client's writes the input may forward a capsule to this peer
// from another, let a tunnel's target send a datagram, or throttle what the pipe takes.
//
// Checks beyond no crash:
// - what reaches another peer's inbox is an Offer or Answer that names this peer as its source
//   and that peer as its destination;
// - after every pass, the heap the connection holds stays under a fixed amount plus a bound per
//   input byte.
#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/channel.hpp"
#include "common/async/waker.hpp"
#include "fuzz_input.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "masque/proxy/delivery.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/server/connection/h2_driver.hpp"
#include "orvanta-p2p/server/connection/h2_peer_connection.hpp"
#include "orvanta-p2p/server/connection/h2_server.hpp"
#include "orvanta-p2p/server/connection/h2_transport.hpp"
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

namespace h2 = orvanta_p2p::server::connection::h2;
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

struct World {
  ep::ConnectionRegistry registry;
  common::async::Receiver<ep::RoutedEvent> events;
  h2::MemoryPipe pipe;
  std::shared_ptr<h2::H2PeerConnection> record;
  std::optional<h2::H2PeerDriver> driver;
  common::async::Receiver<ep::InboxMessage> other_inbox, third_inbox;
  ep::PeerHandleId self_id, other_id, third_id;
  std::shared_ptr<Flag> flag = std::make_shared<Flag>();
  Waker waker{flag};
  std::vector<std::shared_ptr<Script>> scripts;
  bool finished = false;

  World(ep::ConnectionRegistry reg, common::async::Receiver<ep::RoutedEvent> rx, h2::MemoryPipe p)
      : registry(std::move(reg)), events(std::move(rx)), pipe(std::move(p)) {}
};

std::unique_ptr<World> make_world() {
  auto [tx, rx] = common::async::unbounded_channel<ep::RoutedEvent>();
  auto [transport, pipe] = h2::MemoryPipe::create();
  auto w = std::make_unique<World>(ep::ConnectionRegistry(std::move(tx)), std::move(rx), std::move(pipe));
  auto conn = h2::H2ServerConnection::start(std::move(transport));
  FUZZ_CHECK(conn.has_value());

  orvanta_p2p::server::ServerSettings settings;
  settings.listen = common::SocketAddr(bind_ip(), 443);
  settings.transport_mode = orvanta_p2p::server::TransportMode::H2Only;
  h2::MasqueShared masque;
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
  w->record = h2::H2PeerConnection::create(kSelf, bind_ip(), common::SocketAddr(common::IpAddr::v4(198, 51, 100, 7), 50123),
                                           std::move(*conn), settings, w->self_id, std::move(masque));
  auto inbox = w->registry.register_connection(w->self_id, kSelf, true);
  w->record->attach(w->self_id, w->registry.event_sender(), std::move(inbox));
  w->other_inbox = w->registry.register_connection(w->other_id, kOther, true);
  w->third_inbox = w->registry.register_connection(w->third_id, kThird, true);
  using PeerEvent = orvanta_p2p::proto::server::connection::PeerEvent;
  w->registry.apply(ep::RoutedEvent{w->other_id, PeerEvent{PeerEvent::SignalOpened{}}});
  w->registry.apply(ep::RoutedEvent{w->third_id, PeerEvent{PeerEvent::SignalOpened{}}});
  w->driver.emplace(w->record);
  return w;
}

// Every forwarded capsule in another peer's inbox came from this peer and names that peer.
void check_inbox(common::async::Receiver<ep::InboxMessage>& inbox, const PubKey& owner, const Waker& waker) {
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
  }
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
    check_inbox(w.other_inbox, kOther, none);
    check_inbox(w.third_inbox, kThird, none);
    // The client reads everything the server wrote.
    (void)w.pipe.take_output();
    const std::size_t heap = heap_in_use();
    FUZZ_CHECK(heap <= heap_base + kFixedHeap + kHeapPerInputByte * input_bytes);
    if (r) {
      w.finished = true;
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
      const auto op = static_cast<Op>(in.u8() % kOps);
      switch (op) {
        case ClientBytes: {
          const std::size_t n = std::min<std::size_t>(in.u16() % (kMaxClientWrite + 1), in.remaining());
          w->pipe.write(in.take(n));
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
          w->registry.apply(ep::RoutedEvent{w->other_id, std::move(pe)});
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
      settle(*w, heap_base, size);
    }
    // The connection ends as a closed peer's does: everything it held goes.
    w->record->close(orvanta_p2p::server::connection::PeerConnectionError(
        orvanta_p2p::server::connection::PeerConnectionError::ConnectionClosed{}));
    settle(*w, heap_base, size);
    w->scripts.clear();
  }
  return 0;
}
