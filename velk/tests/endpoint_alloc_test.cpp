// Received datagrams that a connection keeps cost the endpoint no heap allocation once its
// receive pool is warm, and the pool keeps only a bounded number of idle blocks. A program of its
// own: it counts every heap allocation.
#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "client_initial.hpp"
#include "echo_server.hpp"
#include "endpoint_inner.hpp"
#include "fakes.hpp"
#include "endpoint_inspector.hpp"
#include "velk/endpoint.hpp"

namespace endpoint_alloc_test_file {

namespace {

using namespace velk_test;
using common::IpAddr;
using common::SocketAddr;

const Instant kStart = Instant::from_nanos(5'000'000'000'000);
const SocketAddr kServer(IpAddr::v4(127, 0, 0, 1), 4433);
const SocketAddr kClient(IpAddr::v4(127, 0, 0, 1), 50000);

// An endpoint on a scripted socket with one accepted connection (its handshake never completes:
// short-header datagrams routed to it are kept, handed over and dropped by its task).
struct Harness {
  std::shared_ptr<ManualRuntime> rt = std::make_shared<ManualRuntime>(kStart);
  std::shared_ptr<RecvScript> recv = std::make_shared<RecvScript>();
  std::shared_ptr<SendScript> sends = std::make_shared<SendScript>();
  std::optional<velk::QuicEndpoint> ep;
  std::shared_ptr<velk::EndpointInner> inner;
  std::optional<velk::PendingConnection> conn;
  std::vector<uint8_t> cid;  // routes to the connection

  explicit Harness(std::size_t gro) {
    auto cfg = std::make_shared<velk_proto::EndpointConfig>(velk_proto::EndpointConfig::default_config());
    auto r = velk::QuicEndpoint::create(cfg, velk_echo::server_config_self_signed({}),
                                        std::make_unique<ScriptedSocket>(recv, sends, kServer, gro), rt);
    EXPECT_TRUE(r);
    ep.emplace(std::move(*r));
    inner = velk::EndpointInspector::inner(*ep);
    rt->run();
    RecvScript::Message m;
    m.bytes = capture_client_initial();
    EXPECT_FALSE(m.bytes.empty());
    m.meta.addr = kClient;
    recv->push(std::move(m));
    rt->run();
    velk::WaitSlot slot;
    auto [flag, waker] = flag_waker();
    auto inc = ep->poll_accept(slot, waker);
    EXPECT_TRUE(inc && *inc);
    if (!inc || !*inc) return;
    auto pending = (*inc)->accept();
    EXPECT_TRUE(pending);
    if (!pending) return;
    conn.emplace(std::move(*pending));
    rt->run();
    for (const auto& s : sends->log) {
      cid = long_header_scid(s.bytes);
      if (!cid.empty()) break;
    }
    EXPECT_FALSE(cid.empty());
  }
  ~Harness() {
    conn.reset();
    ep.reset();
    inner.reset();
    rt->drop_tasks();
  }
  RecvScript::Message short_header(std::size_t size, std::size_t copies) const {
    std::vector<uint8_t> d(size, 0x5a);
    d[0] = 0x41;
    std::copy(cid.begin(), cid.end(), d.begin() + 1);
    RecvScript::Message m;
    for (std::size_t i = 0; i < copies; ++i) m.bytes.insert(m.bytes.end(), d.begin(), d.end());
    m.meta.addr = kClient;
    m.meta.stride = size;
    return m;
  }
  // Queues a batch of messages and lets the endpoint driver (task 0) take it in one pass,
  // returning the allocations that pass made; the connection then drops the datagrams.
  std::size_t driver_pass_allocations(std::size_t messages, std::size_t size, std::size_t per_message) {
    for (std::size_t i = 0; i < messages; ++i) recv->messages.push_back(short_header(size, per_message));
    recv->push(short_header(size, per_message));
    test_alloc::Scope scope;
    rt->poll(0);
    const std::size_t n = scope.count();
    rt->run();
    return n;
  }
};

TEST(EndpointReceive, KeptDatagramsCostNoAllocationOnceThePoolIsWarm) {
  struct Case {
    std::size_t gro, size, per_message;
  };
  for (const Case& c : {Case{1, 60, 1}, Case{1, 1200, 1}, Case{64, 1200, 10}, Case{64, 100, 40}}) {
    SCOPED_TRACE(testing::Message() << "gro " << c.gro << " size " << c.size << " x" << c.per_message);
    Harness h(c.gro);
    ASSERT_FALSE(h.cid.empty());
    for (int i = 0; i < 3; ++i) h.driver_pass_allocations(7, c.size, c.per_message);  // warms pool and channel
    EXPECT_EQ(h.driver_pass_allocations(7, c.size, c.per_message), 0u);
    EXPECT_EQ(h.inner->recv_pool.blocks_in_use(), 1u) << "only the block being filled";
  }
}

TEST(EndpointReceive, IdleBlocksAreBoundedAfterABurst) {
  // A burst the connection has not taken yet holds more blocks than the pool keeps idle: those
  // beyond its bound (a receive batch of full datagrams) are freed when they come back.
  Harness h(64);
  ASSERT_FALSE(h.cid.empty());
  auto& pool = h.inner->recv_pool;
  EXPECT_EQ(pool.max_free() * pool.block_size(), h.inner->recv_buf.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < 31; ++i) h.recv->messages.push_back(h.short_header(1400, 64));
    h.recv->push(h.short_header(1400, 64));
    h.rt->poll(0);
  }
  EXPECT_EQ(pool.blocks_in_use(), 2u * 32u * 64u);
  h.rt->run();
  EXPECT_EQ(pool.free_blocks(), pool.max_free());
  EXPECT_EQ(pool.blocks_in_use(), 1u);
}

}  // namespace

}  // namespace endpoint_alloc_test_file
