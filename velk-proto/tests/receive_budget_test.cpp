// Connection receive windows drawn from a process's receive budget: every connection keeps its
// guaranteed window, a window grows only while its peer uses it up and only with the budget's
// credit, and the credit comes back when the connection goes.
#include <gtest/gtest.h>

#include <memory>

#include "stream_test_util.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/connection/streams/handles.hpp"
#include "velk-proto/connection/streams/state.hpp"
#include "velk-proto/receive_budget.hpp"

namespace receive_budget_test_file {

using velk_proto::Dir;
using velk_proto::ReceiveBudget;
using velk_proto::Side;
using velk_proto::StreamId;
using velk_proto::TransportConfig;
using velk_proto::connection::Retransmits;
using namespace velk_proto::connection::streams;
namespace frame = velk_proto::frame;

namespace {

constexpr uint64_t kGuaranteed = 16 * 1024;
constexpr uint64_t kMaxWindow = 128 * 1024;

TransportConfig config_with(std::shared_ptr<ReceiveBudget> budget) {
  TransportConfig c;
  c.receive_window = wire::VarInt::from_u32(kMaxWindow);
  c.stream_receive_window = wire::VarInt::from_u32(kMaxWindow);
  c.receive_budget = std::move(budget);
  return c;
}

// One connection's receive side, and a peer that sends on one stream in order.
struct Receiver {
  StreamsState s;
  Retransmits pending;
  StreamId id = StreamId::make(Side::Client, Dir::Bi, 0);
  uint64_t offset = 0;

  explicit Receiver(const TransportConfig& c) : s(Side::Server, c) {}

  // The peer sends n bytes; all of them are read, and what the read queued goes out.
  void send_and_read(uint64_t n) {
    send_at(id, offset, n);
    offset += n;
    read(id);
  }
  void send_at(StreamId on, uint64_t at, uint64_t n) {
    auto announce = s.on_stream_frame(frame::Stream{on, at, false, test_streams::pattern(at, n)}, n);
    ASSERT_TRUE(announce);
    if (*announce) pending.max_data = true;
  }
  // Reads what can be read on the stream, and sends what the read queued.
  void read(StreamId on) {
    auto rc = RecvStream(s, pending, on).read(true);
    ASSERT_TRUE(rc);
    while (auto chunk = rc->next(SIZE_MAX)) {
      if (!*chunk) break;
    }
    rc->finalize();
    test_streams::FakeBuilder b(1200);
    s.write_control_frames(b, pending);
  }
  // What the peer may have outstanding (unread, or still to send up to its limit) beyond the
  // guaranteed window must be credit held from the budget.
  void expect_within_credit() const {
    const uint64_t read_or_given_up = s.local_max_data - s.receive_window;
    EXPECT_LE(s.sent_max_data - read_or_given_up, kGuaranteed + s.budget_credit.held);
    EXPECT_GE(s.local_max_data, s.sent_max_data);
  }
  // The peer sends all the credit it was sent, which is then read.
  void fill_and_read() { send_and_read(s.sent_max_data - s.data_recvd); }
};

}  // namespace

TEST(ReceiveBudget, AWindowGrowsWithTheBudgetsCreditWhileItsPeerUsesItUp) {
  auto budget = std::make_shared<ReceiveBudget>(64 * 1024, kGuaranteed);
  const TransportConfig c = config_with(budget);
  EXPECT_EQ(c.initial_receive_window(), kGuaranteed);
  Receiver r(c);
  EXPECT_EQ(r.s.local_max_data, kGuaranteed);
  // Doubling each time the peer used up its window, until the budget runs out: 16 + 16 + 32 of
  // the budget's 64 KiB, then the 16 KiB left.
  for (uint64_t want : {32u * 1024, 64u * 1024, 80u * 1024, 80u * 1024}) {
    r.fill_and_read();
    EXPECT_EQ(r.s.receive_window, want);
    EXPECT_EQ(r.s.sent_max_data, r.s.data_recvd + want);
  }
  EXPECT_EQ(budget->held(), 64u * 1024);
}

TEST(ReceiveBudget, ASpentBudgetLeavesEveryConnectionItsGuaranteedWindowAndComesBack) {
  auto budget = std::make_shared<ReceiveBudget>(kMaxWindow - kGuaranteed, kGuaranteed);
  const TransportConfig c = config_with(budget);
  auto first = std::make_unique<Receiver>(c);
  for (int i = 0; i < 4; ++i) first->fill_and_read();
  EXPECT_EQ(first->s.receive_window, kMaxWindow);
  EXPECT_EQ(budget->held(), budget->capacity());

  // The budget is spent: another connection still takes its whole guaranteed window, round after
  // round, but no more.
  Receiver second(c);
  for (int i = 0; i < 3; ++i) {
    second.fill_and_read();
    EXPECT_EQ(second.s.receive_window, kGuaranteed);
    EXPECT_EQ(second.s.sent_max_data, second.s.data_recvd + kGuaranteed);
  }
  EXPECT_EQ(second.offset, 3 * kGuaranteed);

  // The first connection goes, and its credit with it: the second grows.
  first.reset();
  EXPECT_EQ(budget->held(), 0u);
  second.fill_and_read();
  EXPECT_EQ(second.s.receive_window, 2 * kGuaranteed);
  EXPECT_EQ(budget->held(), kGuaranteed);
}

TEST(ReceiveBudget, APeerThatDoesNotUseItsWindowTakesNothing) {
  auto budget = std::make_shared<ReceiveBudget>(1 << 20, kGuaranteed);
  Receiver r(config_with(budget));
  // Capsule-sized messages, each read at once: far from the limit the peer was sent.
  for (int i = 0; i < 200; ++i) r.send_and_read(300);
  EXPECT_EQ(r.s.receive_window, kGuaranteed);
  EXPECT_EQ(budget->held(), 0u);
}

// Data behind a gap that never fills (or waiting for a reader that does not come) is not what a
// larger window is for: however often the reader looks, and whatever it reads elsewhere, a peer
// that keeps its window filled with such data takes nothing from the budget.
TEST(ReceiveBudget, AWindowFilledWithDataNobodyReadsDoesNotGrow) {
  auto budget = std::make_shared<ReceiveBudget>(1 << 20, kGuaranteed);
  Receiver r(config_with(budget));
  const StreamId stalled = StreamId::make(Side::Client, Dir::Bi, 1);
  // Half the window behind a missing first byte, the reader looking after every frame.
  for (uint64_t at = 1; at < kGuaranteed / 2; at += 1000) {
    r.send_at(stalled, at, 1000);
    r.read(stalled);
  }
  // The rest in order on another stream, read as it comes, round after round.
  for (int i = 0; i < 8; ++i) r.fill_and_read();
  EXPECT_EQ(r.s.receive_window, kGuaranteed);
  EXPECT_EQ(budget->held(), 0u);
  // Up to the whole window behind the gap.
  for (uint64_t at = kGuaranteed / 2; r.s.sent_max_data > r.s.data_recvd; at += 1000) {
    r.send_at(stalled, at, std::min<uint64_t>(1000, r.s.sent_max_data - r.s.data_recvd));
    r.read(stalled);
  }
  EXPECT_EQ(r.s.receive_window, kGuaranteed);
  EXPECT_EQ(budget->held(), 0u);
}

// A connection that went quiet gives back at once the credit it never announced, without ever
// lowering a limit the peer was sent. When its peer comes back while the budget has room, the
// window it had comes back in one step, announced with the next packet, and stays while used.
TEST(ReceiveBudget, AQuietConnectionGetsItsWindowBackInOneStepWhileTheBudgetHasRoom) {
  auto budget = std::make_shared<ReceiveBudget>(1 << 20, kGuaranteed);
  Receiver r(config_with(budget));
  for (int i = 0; i < 3; ++i) r.fill_and_read();
  ASSERT_EQ(r.s.receive_window, kMaxWindow);
  // Read, but too little to be worth a MAX_DATA: the credit it freed is not announced.
  r.send_and_read(kMaxWindow / 16);
  const uint64_t announced = r.s.sent_max_data;
  ASSERT_EQ(r.s.local_max_data, announced + kMaxWindow / 16);

  r.s.release_idle();
  EXPECT_EQ(budget->held(), kMaxWindow - kGuaranteed - kMaxWindow / 16);
  EXPECT_EQ(r.s.local_max_data, announced);
  r.expect_within_credit();
  // The peer is back: its first data takes the window back, announced as it is worth it.
  r.send_and_read(1000);
  EXPECT_EQ(r.s.receive_window, kMaxWindow);
  EXPECT_EQ(budget->held(), kMaxWindow - kGuaranteed);
  EXPECT_EQ(r.s.local_max_data, r.s.data_recvd + kMaxWindow);
  r.expect_within_credit();
  for (int i = 0; i < 200; ++i) {
    r.send_and_read(1000);
    EXPECT_GE(r.s.sent_max_data + kMaxWindow / 8, r.s.local_max_data);
  }
  EXPECT_EQ(r.s.receive_window, kMaxWindow);
  EXPECT_EQ(r.s.local_max_data, r.s.data_recvd + kMaxWindow);
}

// With the budget spent by others while it was quiet, the credit it announced comes back as its
// peer's later data is read, the peer's limit staying where it was sent until the window is the
// guaranteed one again; a peer that then uses up its window again grows it again.
TEST(ReceiveBudget, AQuietConnectionGivesItsCreditBackAsItsPeerUsesWhatWasAnnounced) {
  auto budget = std::make_shared<ReceiveBudget>(1 << 20, kGuaranteed);
  Receiver r(config_with(budget));
  for (int i = 0; i < 3; ++i) r.fill_and_read();
  ASSERT_EQ(r.s.receive_window, kMaxWindow);
  r.send_and_read(kMaxWindow / 16);
  const uint64_t announced = r.s.sent_max_data;
  r.s.release_idle();
  const uint64_t others = budget->take_up_to(budget->capacity());
  EXPECT_EQ(budget->held(), budget->capacity());
  // Capsule-sized messages, each read at once.
  const uint64_t held = r.s.budget_credit.held;
  EXPECT_EQ(held, kMaxWindow - kGuaranteed - kMaxWindow / 16);
  for (int i = 0; i < 1000 && r.s.budget_credit.held > 0; ++i) {
    r.send_and_read(1000);
    r.expect_within_credit();
    if (r.s.budget_credit.held > 0) {
      EXPECT_EQ(r.s.sent_max_data, announced);
    }
  }
  EXPECT_EQ(budget->held(), others);
  EXPECT_EQ(r.s.receive_window, kGuaranteed);
  EXPECT_EQ(r.s.local_max_data, r.s.data_recvd + kGuaranteed);
  EXPECT_LE(r.s.data_recvd, announced);
  // From here on the guaranteed window moves with what is read, and grows again when used up.
  for (int i = 0; i < 3; ++i) {
    r.send_and_read(1000);
    EXPECT_EQ(r.s.receive_window, kGuaranteed);
  }
  EXPECT_EQ(r.s.local_max_data, r.s.data_recvd + kGuaranteed);
  budget->give(others);
  r.fill_and_read();
  EXPECT_EQ(r.s.receive_window, 2 * kGuaranteed);
  EXPECT_EQ(budget->held(), kGuaranteed);
  r.expect_within_credit();
}

TEST(ReceiveBudget, WithoutABudgetTheConfiguredWindowIsAnnouncedAndKept) {
  Receiver r(config_with(nullptr));
  EXPECT_EQ(r.s.local_max_data, kMaxWindow);
  for (int i = 0; i < 3; ++i) r.fill_and_read();
  EXPECT_EQ(r.s.receive_window, kMaxWindow);
  EXPECT_EQ(TransportConfig{}.initial_receive_window(), uint64_t{8} << 20);
}

}  // namespace receive_budget_test_file
