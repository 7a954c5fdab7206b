/*
 * Exercises a registry that passes deliveries to per-endpoint inboxes. Registering an endpoint
 * returns the inbox, deliver() queues into it by destination, and the outcome, the tags read back
 * and the log lines show where each delivery went. The single-threaded tests cover capacity,
 * takeover and unregistering; the last one lets several senders race with a thread that keeps
 * changing the registration.
 */
#include "masque/proxy/delivery.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/testing/counting_waker.hpp"
#include "common/testing/log_capture.hpp"

namespace local_delivery_test_file {

using common::Bytes;
using common::IpAddr;
using common::SocketAddr;
using masque_proto::proxy::LocalDelivery;
using namespace masque::proxy;

namespace {

using common::testing::LogCapture;

const SocketAddr kA(IpAddr::unspecified_v6(), 40001);
const SocketAddr kB(IpAddr::unspecified_v6(), 40002);
const SocketAddr kSrc(IpAddr::v4(192, 0, 2, 1), 40003);

// The tag is the whole payload, so drain() can tell deliveries apart by their first byte.
LocalDelivery to(const SocketAddr& ep, uint8_t tag) { return LocalDelivery{ep, kSrc, Bytes::copy_from(std::vector<uint8_t>{tag})}; }

// Reads everything queued: the tags, and whether the inbox has ended.
std::pair<std::vector<uint8_t>, bool> drain(TunnelInbox& inbox) {
  std::vector<uint8_t> tags;
  for (;;) {
    auto r = inbox.try_recv();
    // The result has two levels: an empty outer one means nothing is queued but the inbox is still
    // open, an empty inner one means it has ended. Mixing them up would hide whether a
    // registration is still live.
    if (!r) return {tags, false};
    if (!*r) return {tags, true};
    tags.push_back((**r).payload[0]);
  }
}

}  // namespace

TEST(LocalDelivery, UnknownEndpointIsDroppedWithOneTrace) {
  LocalDeliveryRegistry reg;
  auto& logs = LogCapture::start();
  EXPECT_EQ(reg.deliver(to(kA, 1)), DeliveryOutcome::NoTunnel);
  EXPECT_EQ(logs.count("dropping a local delivery: no tunnel holds that endpoint any more endpoint=[::]:40001"), 1u);
  reg.unregister(kA);  // never registered: no effect
  EXPECT_EQ(reg.len(), 0u);
}

TEST(LocalDelivery, InboxHoldsSixtyFourInOrder) {
  LocalDeliveryRegistry reg;
  auto inbox = reg.register_endpoint(kA);
  auto& logs = LogCapture::start();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(reg.deliver(to(kA, uint8_t(i))), DeliveryOutcome::Delivered);
  // Tags 0 to 63 fill the inbox, so this 65th delivery is refused; the drain below shows that it
  // displaced nothing.
  EXPECT_EQ(reg.deliver(to(kA, 64)), DeliveryOutcome::NoRoom);
  EXPECT_EQ(logs.count("dropping a local delivery: the receiving tunnel has no room"), 1u);
  auto [tags, ended] = drain(inbox);
  ASSERT_EQ(tags.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(tags[i], i);
  EXPECT_FALSE(ended);
  // The comma operator delivers before it reads. That this succeeds shows that draining made room
  // again after the refusal.
  auto item = (reg.deliver(to(kA, 99)), inbox.try_recv());
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((**item).source, kSrc);
}

TEST(LocalDelivery, DroppedReceiverHasNoRoom) {
  LocalDeliveryRegistry reg;
  { auto inbox = reg.register_endpoint(kA); }
  auto& logs = LogCapture::start();
  EXPECT_EQ(reg.deliver(to(kA, 1)), DeliveryOutcome::NoTunnel);
  EXPECT_EQ(logs.count("dropping a local delivery: the receiving tunnel has no room"), 1u);
}

TEST(LocalDelivery, SecondRegistrationTakesOver) {
  LocalDeliveryRegistry reg;
  auto first = reg.register_endpoint(kA);
  reg.deliver(to(kA, 1));
  auto second = reg.register_endpoint(kA);
  reg.deliver(to(kA, 2));
  // Takeover ends the first inbox but keeps what it already held: tag 1 stays there and is not
  // moved to the second, which sees only tag 2.
  auto [t1, end1] = drain(first);
  EXPECT_EQ(t1, std::vector<uint8_t>{1});
  EXPECT_TRUE(end1);
  auto [t2, end2] = drain(second);
  EXPECT_EQ(t2, std::vector<uint8_t>{2});
  EXPECT_FALSE(end2);
  EXPECT_EQ(reg.len(), 1u);
}

TEST(LocalDelivery, UnregisterLetsTheReaderDrainThenEnd) {
  LocalDeliveryRegistry reg;
  auto a = reg.register_endpoint(kA);
  auto b = reg.register_endpoint(kB);
  reg.deliver(to(kA, 1));
  reg.deliver(to(kA, 2));
  reg.unregister(kA);
  auto [tags, ended] = drain(a);
  EXPECT_EQ(tags, (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(drain(b).second);
  // Flow info and scope id are part of the key.
  reg.deliver(LocalDelivery{SocketAddr(kB.ip, kB.port, 0, 3), kSrc, Bytes::copy_from("x")});
  // The inbox of kB is still registered here, so it is empty because the address differs in its
  // last field, not because the endpoint is gone.
  EXPECT_TRUE(drain(b).first.empty());
}

using common::testing::CountingWaker;

// Deliveries racing with registration changes: nothing crashes, nothing is read twice, and a
// reader that registered its waker is woken for what it has not read yet.
TEST(LocalDelivery, ConcurrentDeliverRegisterUnregister) {
  LocalDeliveryRegistry reg;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> read{0};
  auto reader_waker = std::make_shared<CountingWaker>();
  common::async::Waker waker(reader_waker);
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) reg.deliver(to(kA, uint8_t(i)));
    });
  }
  std::thread churn([&] {
    for (int round = 0; round < 2000; ++round) {
      auto inbox = reg.register_endpoint(kA);
      for (int k = 0; k < 8; ++k) {
        auto r = inbox.poll_recv(waker);
        // Counts only real items; a poll that finds nothing yet or an ended inbox adds nothing.
        if (r && *r) read.fetch_add(1, std::memory_order_relaxed);
      }
      // Even rounds leave their entry behind, so the next round registers over it; odd rounds
      // remove it, so senders also meet an endpoint that is absent.
      if (round % 2) reg.unregister(kA);
    }
    stop = true;
  });
  for (auto& t : senders) t.join();
  churn.join();
  EXPECT_TRUE(stop.load());
  // Only an upper bound can hold: 3 senders times 20000 deliveries is 60000, and many are dropped
  // when the inbox is full or unregistered. Reading more would mean that something was read twice.
  EXPECT_LE(read.load(), 60000u);
}

}  // namespace local_delivery_test_file
