#pragma once
// Scripted stand-ins for the tunnel I/O tests: a receiving socket, a sending handle, a counting
// waker, a log capture and a tunnel mounted on them.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "masque-proto/capsule.hpp"
#include "masque-proto/capsule_budget.hpp"
#include "masque-proto/proxy/payload.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "masque-proto/proxy/tunnel.hpp"
#include "masque/proxy/recv_batch.hpp"
#include "velk-udp/datagram_socket.hpp"

namespace tunnel_fakes {

using common::Bytes;
using common::Instant;
using common::IpAddr;
using common::SocketAddr;
using namespace masque_proto;
using namespace masque_proto::proxy;

inline const Instant T0 = Instant::from_nanos(int64_t{1000} * 1000000000);
inline const SocketAddr kTarget(IpAddr::v4(192, 0, 2, 1), 4433);
// The source the client's connection counts as in the capsule budget, and that source's share:
// each fixture has a budget of its own, with no open part, so the share binds from the start.
inline const IpAddr kClientSource = IpAddr::v4(203, 0, 113, 5);
inline constexpr std::size_t kClientShare = 256 * 1024;

using common::testing::LogCapture;

struct CountingWake : common::async::Wakeable {
  std::atomic<int> n{0};
  void wake() override { ++n; }
};

// Scripted receives: `rounds` receives of 32 ten-byte datagrams from the target, then not ready.
struct FakeSocket : velk_udp::DatagramSocket {
  int rounds = 0;
  int prepares = 0;
  std::string debug() const override { return "FakeSocket"; }
  std::unique_ptr<velk_udp::DatagramSender> create_sender() override { return nullptr; }
  velk_udp::Poll<std::size_t> poll_recv(std::span<const std::span<uint8_t>> bufs, std::span<velk_udp::ReceiveMeta> meta,
                                        const velk_udp::Waker&) override {
    ++prepares;
    if (rounds == 0) return std::nullopt;
    --rounds;
    for (std::size_t i = 0; i < 32; ++i) {
      meta[i] = velk_udp::ReceiveMeta{};
      meta[i].addr = kTarget;
      meta[i].len = 10;
      std::fill_n(bufs[i].begin(), 10, uint8_t(i));
    }
    return velk_udp::IoResult<std::size_t>(32);
  }
  velk_udp::IoResult<SocketAddr> local_addr() const override { return SocketAddr(IpAddr::v4(127, 0, 0, 1), 40000); }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return false; }
};

struct FakeSender : velk_udp::DatagramSender {
  std::size_t max_segments = 64;
  int not_ready = 0;  // sends refused with "not ready" before the socket takes them
  std::vector<std::pair<SocketAddr, std::size_t>> sends;  // destination, bytes
  std::string debug() const override { return "FakeSender"; }
  velk_udp::Poll<void> poll_send(const velk_udp::Transmit& t, const velk_udp::Waker&) override {
    if (not_ready > 0) {
      --not_ready;
      return std::nullopt;
    }
    sends.emplace_back(t.destination, t.size());
    return velk_udp::IoResult<void>();
  }
  std::size_t max_transmit_segments() const override { return max_segments; }
};

inline std::vector<uint8_t> capsule(uint64_t type, std::span<const uint8_t> value) {
  std::vector<uint8_t> out;
  encode_capsule(out, type, value);
  return out;
}
inline const std::vector<uint8_t> kAssign2 = {0x11, 0x02, 0x02, 0x00};
inline const std::vector<uint8_t> kAck2 = {0x12, 0x01, 0x02};

// A payload for `target` on context 2, as an HTTP/3 datagram carries it.
inline Bytes bound_payload(const SocketAddr& target, std::string_view payload) {
  return *BoundPayload::encode(2, target, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}
// The same in a DATAGRAM capsule, as the HTTP/2 request stream carries it.
inline std::vector<uint8_t> datagram(const SocketAddr& target, std::string_view payload) {
  return capsule(DATAGRAM_CAPSULE_TYPE, bound_payload(target, payload).span());
}

// A tunnel awaiting its compression capsule, mounted by `mount` (the transport's own) on a scripted
// proxy socket and sender, with a waker that counts its wake-ups: what the HTTP/2 and HTTP/3
// fixtures share.
template <class Handle>
struct MountedTunnel {
  common::SourceBudget capsules{64 * kClientShare, kClientShare};  // outlives the tunnel's claims
  Tunnel tunnel;
  FakeSocket* socket = nullptr;
  FakeSender* sender = nullptr;
  Handle h;
  masque::proxy::UdpRecvBatch batch;
  std::shared_ptr<CountingWake> wake = std::make_shared<CountingWake>();
  common::async::Waker waker{wake};

  template <class Mount>
  MountedTunnel(TunnelTransport transport, Mount mount) : tunnel{nullptr, true, transport} {
    auto s = std::make_unique<FakeSocket>();
    auto tx = std::make_unique<FakeSender>();
    socket = s.get();
    sender = tx.get();
    tunnel.state = TunnelState::AwaitingCompressionCapsule;
    ProxyEndpoint e{{SocketAddr(IpAddr::v4(192, 0, 2, 100), 40000)}, SocketAddr(IpAddr::v4(127, 0, 0, 1), 40000)};
    h = mount(tunnel, masque::proxy::BoundProxySocket{e, std::move(s), std::move(tx)});
  }
};

// A client that writes DATAGRAM capsules on its stream faster than the socket takes them is held
// back by the stream's flow control instead of losing datagrams: the tunnel stops reading while
// half its transmit queue waits. `after_first_poll` sees the fixture and the size of one chunk.
template <class Fixture, class Check>
void expect_a_full_transmit_queue_holds_the_stream_back(Fixture& f, Check after_first_poll) {
  f.activate();
  f.sender->not_ready = 1 << 20;
  f.sender->max_segments = 1;
  std::vector<uint8_t> chunk;
  for (int i = 0; i < 10; ++i) {
    auto d = datagram(kTarget, "x");
    chunk.insert(chunk.end(), d.begin(), d.end());
  }
  for (int i = 0; i < 20; ++i) f.feed(chunk);
  ASSERT_TRUE(f.run().running);
  // Seven chunks read (one datagram waits as the refused send), the rest left in the stream.
  EXPECT_EQ(f.tunnel.transmit_queue.size(), 69u);
  EXPECT_EQ(f.stream.incoming.size(), 13u);
  after_first_poll(f, chunk.size());
  ASSERT_TRUE(f.run().running);
  EXPECT_EQ(f.stream.incoming.size(), 13u);
  // The socket takes datagrams again: everything reaches the targets, nothing was shed.
  f.sender->not_ready = 0;
  for (int i = 0; i < 20 && f.sender->sends.size() < 200; ++i) ASSERT_TRUE(f.run().running);
  EXPECT_EQ(f.sender->sends.size(), 200u);
  EXPECT_TRUE(f.stream.incoming.empty());
  EXPECT_EQ(f.tunnel.rx_dropped, 0u);
}

// A capsule larger than what its source's share of the capsule budget has left is not gathered:
// the chunk it begins in stays unread and nothing more of the stream is read (the task is not
// woken for it) until the budget grants it; it then goes through whole. `released` gives the
// bytes the stream's window got back (nullptr: the transport gives them back as it reads).
template <class Fixture, class Released>
void expect_a_capsule_past_its_sources_share_waits_unread(Fixture& f, Released released) {
  constexpr bool counted = !std::is_same_v<Released, std::nullptr_t>;
  f.activate();
  std::size_t before = 0;
  if constexpr (counted) before = released(f);
  const std::vector<uint8_t> big = datagram(kTarget, std::string(60000, 'x'));
  common::BudgetClaim others;  // the rest of the source's connections
  ASSERT_TRUE(others.acquire(f.capsules, kClientSource, kClientShare - big.size() + 1, common::async::Waker{}));
  f.feed({big.begin(), big.begin() + 16384});
  f.feed({big.begin() + 16384, big.end()});
  const int wakes = f.wake->n;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(f.run().running);
    EXPECT_EQ(f.stream.incoming.size(), 1u) << pass;
    EXPECT_EQ(f.h.unread.size(), 16384u) << pass;
    EXPECT_TRUE(f.tunnel.stream_buffer.empty()) << pass;
    if constexpr (counted) EXPECT_EQ(released(f), before) << pass;
    EXPECT_EQ(f.capsules.waiting(), 1u) << pass;
    EXPECT_EQ(f.wake->n, wakes) << pass;
  }
  EXPECT_TRUE(f.sender->sends.empty());
  others.release();
  EXPECT_EQ(f.wake->n, wakes + 1);
  ASSERT_TRUE(f.run().running);
  EXPECT_TRUE(f.stream.incoming.empty());
  EXPECT_TRUE(f.h.unread.empty());
  ASSERT_EQ(f.sender->sends.size(), 1u);
  EXPECT_EQ(f.sender->sends[0], std::pair(kTarget, std::size_t(60000)));
  if constexpr (counted) EXPECT_EQ(released(f), before + big.size());
  EXPECT_EQ(f.capsules.held(), 0u);
  EXPECT_EQ(f.capsules.waiting(), 0u);
}

}  // namespace tunnel_fakes
