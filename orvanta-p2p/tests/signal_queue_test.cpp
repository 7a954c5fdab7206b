#include <gtest/gtest.h>

#include "common/testing/log_capture.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"

namespace signal_queue_test_file {

using orvanta_p2p::server::connection::kSignalBytesGuaranteed;
using orvanta_p2p::server::connection::SignalQueue;
using orvanta_p2p::server::connection::SignalQueueEntry;
using orvanta_p2p_proto::PubKey;

namespace {

common::Bytes capsule(int n) { return common::Bytes::copy_from(std::to_string(n)); }
int id(const common::Bytes& b) { return std::stoi(std::string(b.as_string_view().substr(0, b.as_string_view().find(' ')))); }
// Capsule `n` of `size` bytes (or of its digits, when more).
common::Bytes big(int n, std::size_t size) {
  std::string s = std::to_string(n);
  if (s.size() < size) s.resize(size, ' ');
  return common::Bytes::copy_from(s);
}

PubKey key(uint8_t fill) {
  PubKey k;
  k.bytes.fill(fill);
  return k;
}

const auto kFlood = common::IpAddr::v4(198, 51, 100, 9);
const auto kHonest = common::IpAddr::v4(203, 0, 113, 5);

struct SignalQueueTest : ::testing::Test {
  // The test's own signal budget, at the server's sizes; it outlives the test's queues.
  common::SourceBudget signals{64 << 20, 2 << 20};
  common::testing::LogCapture& log = common::testing::LogCapture::start();
  common::Instant t0 = common::Instant::from_nanos(1'000'000'000);
  const PubKey to = key(0x77);
  void SetUp() override { log.clear(); }
  void TearDown() override { EXPECT_EQ(signals.held(), 0u) << "every queue gives back what it held"; }
  std::size_t warnings() { return log.count("discarding signalling capsules: the peer's control channel is not keeping up"); }
  static std::vector<int> ids(const SignalQueue& q) {
    std::vector<int> out;
    for (const auto& e : q.entries()) out.push_back(id(e.capsule));
    return out;
  }
  static std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  }
};

}  // namespace

// One sender past the count: the queue's own capsules (those that came while it was within its
// allowance) stay, the oldest of those counted against the sender give way, and the first loss is
// logged once for the connection's life with the bound and the queue's real length.
TEST_F(SignalQueueTest, TheOwnPartStaysAndTheOldestCountedCapsulesGiveWay) {
  constexpr int kMax = int(SignalQueue::MAX_ENTRIES), kOwn = int(SignalQueue::OWN_ENTRIES);
  SignalQueue q;
  for (int i = 0; i < kMax + 50; ++i) q.push_back(capsule(i), t0, signals, kHonest, to);
  std::vector<int> want = range(0, kOwn);
  for (int i : range(kOwn + 50, kMax + 50)) want.push_back(i);
  EXPECT_EQ(ids(q), want);
  EXPECT_EQ(q.dropped(), 50u);
  EXPECT_EQ(q.entries_of(kHonest), SignalQueue::MAX_ENTRIES - SignalQueue::OWN_ENTRIES);
  EXPECT_EQ(signals.held_by(kHonest), q.bytes_of(kHonest));
  ASSERT_EQ(warnings(), 1u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("orvanta_p2p::server::connection"), std::string::npos);
  EXPECT_NE(lines[0].find("queued=200 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("bound=entries "), std::string::npos) << lines[0];

  q.clear();
  EXPECT_EQ(q.dropped(), 50u);
  EXPECT_EQ(q.entries_of(kHonest), 0u);
  EXPECT_EQ(signals.held(), 0u);
  for (int i = 0; i < kMax + 1; ++i) q.push_back(capsule(i), t0, signals, kHonest, to);
  EXPECT_EQ(q.dropped(), 51u);
  EXPECT_EQ(warnings(), 1u);
  q.clear();
}

TEST_F(SignalQueueTest, AgesAndTakes) {
  SignalQueue q;
  EXPECT_FALSE(q.front_age(t0));
  EXPECT_FALSE(q.pop_front());
  q.push_back(capsule(1), t0, signals, {}, to);
  q.push_back(capsule(2), t0 + std::chrono::seconds(1), signals, {}, to);
  EXPECT_EQ(q.front_age(t0 + std::chrono::milliseconds(1500)), std::chrono::milliseconds(1500));
  EXPECT_EQ(q.front_age(t0 - std::chrono::seconds(1)), common::Duration::zero());
  auto e = q.pop_front();
  ASSERT_TRUE(e);
  EXPECT_EQ(id(e->capsule), 1);
  EXPECT_EQ(q.front_age(t0 + std::chrono::seconds(5)), std::chrono::seconds(4));
  EXPECT_EQ(ids(q), (std::vector<int>{2}));
}

// A queue gives its memory back only when the connection reports it idle and empty, and takes
// capsules again in order after that; its count of losses outlives its books.
TEST_F(SignalQueueTest, AQueueReleasedWhileIdleTakesCapsulesAgain) {
  SignalQueue q;
  q.release_idle();
  for (int round = 0; round < 2; ++round) {
    q.push_back(capsule(1), t0, signals, {}, to);
    q.push_back(capsule(2), t0, signals, {}, to);
    q.release_idle();  // not empty: kept
    EXPECT_EQ(ids(q), (std::vector<int>{1, 2}));
    q.pop_front();
    q.pop_front();
    q.release_idle();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.len(), 0u);
    EXPECT_EQ(q.front(), nullptr);
    EXPECT_FALSE(q.pop_front());
    EXPECT_TRUE(ids(q).empty());
    for (int i = 3; i < 3 + int(SignalQueue::MAX_ENTRIES) + round; ++i) q.push_back(capsule(i), t0, signals, kFlood, to);
    EXPECT_EQ(q.dropped(), uint64_t(round));
    while (q.pop_front()) {
    }
    q.release_idle();
    EXPECT_EQ(q.entries().capacity(), 0u);
    EXPECT_EQ(q.dropped(), uint64_t(round));
    EXPECT_EQ(signals.held(), 0u);
  }
}

// Large capsules meet the byte bound before the count; the queue holds at most MAX_BYTES, its
// count of bytes follows every way in and out, and what it counts against the sender is every
// capsule but its own.
TEST_F(SignalQueueTest, LargeCapsulesMeetTheByteBound) {
  const std::size_t w = SignalQueue::weight(big(0, 60'000));
  ASSERT_LE(w, kSignalBytesGuaranteed);
  SignalQueue q;
  for (int i = 0; i < 20; ++i) q.push_back(big(i, 60'000), t0, signals, kFlood, to);
  EXPECT_EQ(q.len(), 17u);  // 17 x 60,000 fit in 1 MiB, 18 do not
  std::vector<int> want{0};
  for (int i : range(4, 20)) want.push_back(i);
  EXPECT_EQ(ids(q), want);
  EXPECT_EQ(q.dropped(), 3u);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_NE(log.lines().at(0).find("bound=bytes "), std::string::npos) << log.lines().at(0);
  EXPECT_NE(log.lines().at(0).find("queued=17 "), std::string::npos) << log.lines().at(0);
  EXPECT_EQ(q.bytes(), 17u * w);
  EXPECT_LE(q.bytes(), SignalQueue::MAX_BYTES);
  EXPECT_EQ(signals.held_by(kFlood), 16u * w);
  EXPECT_EQ(q.bytes_of(kFlood), 16u * w);

  for (int i = 0; i < 5; ++i) q.pop_front();
  EXPECT_EQ(q.bytes(), 12u * w);
  EXPECT_EQ(signals.held_by(kFlood), 12u * w);
  q.clear();
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_EQ(signals.held_by(kFlood), 0u);
  q.push_back(big(7, 60'000), t0, signals, kFlood, to);
  EXPECT_EQ(signals.held_by(kFlood), 0u) << "an empty queue takes it as its own";
}

// A sender whose share is taken loses the capsules it sends to queues past their own part, and
// they push nothing out; another sender's go in; and a capsule reaching a queue within its own
// part goes in whatever its sender holds.
TEST_F(SignalQueueTest, ASenderPastItsShareLosesOnlyItsOwnCapsules) {
  const auto honest = common::IpAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5});
  std::vector<std::unique_ptr<SignalQueue>> full;
  const std::size_t w = SignalQueue::weight(big(0, 60'000));
  // The flooder fills queues of its own targets until its share refuses it.
  while (signals.held_by(kFlood) + w <= signals.share()) {
    full.push_back(std::make_unique<SignalQueue>());
    for (int i = 0; i < 17 && signals.held_by(kFlood) + w <= signals.share(); ++i)
      full.back()->push_back(big(i, 60'000), t0, signals, kFlood, to);
  }
  EXPECT_GT(signals.held_by(kFlood), signals.share() - w);
  EXPECT_EQ(warnings(), 0u);

  SignalQueue target;
  target.push_back(big(1, 60'000), t0, signals, kFlood, to);  // the queue's own: in
  target.push_back(big(2, 60'000), t0, signals, honest, to);
  target.push_back(big(3, 60'000), t0, signals, kFlood, to);  // dropped as it arrives
  EXPECT_EQ(ids(target), (std::vector<int>{1, 2}));
  EXPECT_EQ(target.dropped(), 1u);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_NE(log.lines().at(0).find("bound=share "), std::string::npos) << log.lines().at(0);
  for (int i = 4; i < 40; ++i) target.push_back(big(i, 60'000), t0, signals, i % 2 ? kFlood : honest, to);
  // The honest sender's capsules fill the queue, its oldest giving way; the flooder's never got in.
  std::vector<int> want{1};
  for (int i = 40 - 2 * 16; i < 40; i += 2) want.push_back(i);
  EXPECT_EQ(ids(target), want);
  EXPECT_EQ(signals.held_by(honest), 16 * w);

  // A capsule reaching an empty queue asks nothing of the budget.
  SignalQueue reading;
  reading.push_back(big(99, 60'000), t0, signals, kFlood, to);
  EXPECT_EQ(ids(reading), (std::vector<int>{99}));

  full.clear();
  target.clear();
  reading.clear();
}

// Flooders aimed at one peer, from other addresses than an honest sender's, while the peer reads
// a fixed number of bytes a round (none: it does not read) and the honest sender sends one capsule
// a round amid the flood: with large Offers, with many small capsules (the count is the bound)
// and with the honest sender the one sending large ones; from one address, and from many, each
// holding fewer capsules or bytes than the honest sender sends at once. The flooders lose their
// own capsules and the honest sender none, in order; the first loss names a flooder and the bound
// that ran out; the flooders' drops give them back what they held, so their shares are never taken.
TEST_F(SignalQueueTest, FloodersAimedAtOnePeerLoseOnlyTheirOwnCapsules) {
  struct Case {
    const char* name;
    int flooders;  // addresses, 198.51.100.9 on, sending in turn
    std::size_t flood_size, honest_size;
    int rounds, per_round;       // pushes a round, the honest sender's in the middle
    std::size_t read_per_round;  // bytes the peer reads a round, spread over its pushes
    const char* bound;           // of the first loss
  };
  const Case cases[] = {
      {"large Offers both", 1, 60'000, 60'000, 5, 80, 0, "bytes"},
      {"many small capsules against large Offers", 1, 1, 60'000, 5, 80, 0, "entries"},
      {"large Offers against small capsules", 1, 60'000, 1, 5, 80, 0, "bytes"},
      // Each holds about 8 of the entries, less than the honest sender's one Offer is of the bytes.
      {"24 addresses of small capsules fill the entries against large Offers", 24, 100, 60'000, 30, 401, 80'000,
       "entries"},
      {"40 addresses of small capsules fill the entries against large Offers", 40, 100, 60'000, 30, 401, 80'000,
       "entries"},
      // Each holds one Offer, one entry as the honest sender does.
      {"20 addresses of large Offers fill the bytes against small capsules", 20, 60'000, 100, 30, 21, 80'000, "bytes"},
      {"40 addresses of large Offers fill the bytes against small capsules", 40, 60'000, 100, 30, 41, 80'000, "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    std::vector<common::IpAddr> flooders;
    for (int k = 0; k < c.flooders; ++k) flooders.push_back(common::IpAddr::v4(198, 51, 100, uint8_t(9 + k)));
    SignalQueue q;
    std::vector<int> honest_sent, honest_kept;
    int flood_sent = 0, flood_kept = 0;
    auto take = [&](const SignalQueueEntry& e) {
      const int n = id(e.capsule);
      if (n % c.per_round == c.per_round / 2) honest_kept.push_back(n);
      else ++flood_kept;
    };
    double readable = 0;
    for (int i = 0; i < c.rounds * c.per_round; ++i) {
      if (i % c.per_round == c.per_round / 2) {
        q.push_back(big(i, c.honest_size), t0, signals, kHonest, to);
        honest_sent.push_back(i);
      } else {
        const common::IpAddr& from = flooders[flood_sent % c.flooders];
        q.push_back(big(i, c.flood_size), t0, signals, from, to);
        ++flood_sent;
        ASSERT_LE(signals.held_by(from), SignalQueue::MAX_BYTES);
      }
      readable += double(c.read_per_round) / c.per_round;
      while (q.front() && double(q.front()->capsule.size()) <= readable) {
        readable -= double(q.front()->capsule.size());
        take(*q.pop_front());
      }
    }
    while (auto e = q.pop_front()) take(*e);
    EXPECT_EQ(honest_kept, honest_sent);
    EXPECT_GT(flood_kept, 0);
    EXPECT_EQ(q.dropped(), uint64_t(flood_sent - flood_kept));
    EXPECT_EQ(signals.held(), 0u);
    ASSERT_EQ(warnings(), 1u);
    const std::string line = log.lines().at(0);
    EXPECT_NE(line.find(std::string("bound=") + c.bound + " "), std::string::npos) << line;
    EXPECT_NE(line.find("sender=198.51.100."), std::string::npos) << line;
  }
}

// When the arriving capsule fits neither bound, the source holding the larger part of either gives
// way first; its capsule frees an entry, and from then on only the bytes decide. So the holder of
// most entries pays for the entry when its part is the larger, but no more than that, and a
// holder of most bytes whose part is the larger frees both at once, the senders of small capsules
// losing none.
TEST_F(SignalQueueTest, WhenNeitherBoundFitsTheLargerPartGivesWayFirst) {
  struct Case {
    const char* name;
    int small_sources, large_sources;  // the 183 small capsules and 16 Offers, split evenly
    int small_lost, large_lost;
    const char* first_sender;
  };
  const Case cases[] = {
      {"one source holds most of the entries", 1, 2, 1, 1, "sender=192.0.2.10"},
      {"one source holds most of the bytes", 2, 1, 0, 1, "sender=192.0.2.20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto small = [&](int k) { return common::IpAddr::v4(192, 0, 2, uint8_t(10 + k % c.small_sources)); };
    auto large = [&](int k) { return common::IpAddr::v4(192, 0, 2, uint8_t(20 + k % c.large_sources)); };
    SignalQueue q;
    q.push_back(big(0, 60'000), t0, signals, common::IpAddr::v4(192, 0, 2, 1), to);  // the queue's own
    for (int k = 0; k < 16; ++k) q.push_back(big(100 + k, 60'000), t0, signals, large(k), to);
    for (int k = 0; q.len() < SignalQueue::MAX_ENTRIES; ++k) q.push_back(big(1000 + k, 100), t0, signals, small(k), to);
    const common::Bytes offer = big(9, 60'000);
    ASSERT_EQ(q.dropped(), 0u);
    ASSERT_GT(q.bytes() + SignalQueue::weight(offer), SignalQueue::MAX_BYTES);
    q.push_back(offer, t0, signals, common::IpAddr::v4(192, 0, 2, 30), to);
    EXPECT_EQ(ids(q).back(), 9);
    int small_kept = 0, large_kept = 0;
    for (int n : ids(q)) {
      small_kept += n >= 1000;
      large_kept += n >= 100 && n < 1000;
    }
    EXPECT_EQ(int(SignalQueue::MAX_ENTRIES) - 17 - small_kept, c.small_lost);
    EXPECT_EQ(16 - large_kept, c.large_lost);
    EXPECT_EQ(q.dropped(), uint64_t(c.small_lost + c.large_lost));
    ASSERT_EQ(warnings(), 1u);
    const std::string line = log.lines().at(0);
    EXPECT_NE(line.find("bound=both "), std::string::npos) << line;
    EXPECT_NE(line.find(c.first_sender), std::string::npos) << line;
    q.clear();
  }
}

// What a source holds counts the arriving capsule: of two sources holding the same, the one that
// sends gives way; a third that holds less takes room from them, the oldest of the two going
// first; and a capsule that would hold more than any other source is dropped itself, pushing
// nothing out.
TEST_F(SignalQueueTest, TheArrivingCapsuleCountsWithItsSender) {
  const auto a = common::IpAddr::v4(192, 0, 2, 1), b = common::IpAddr::v4(192, 0, 2, 2),
             third = common::IpAddr::v4(192, 0, 2, 3);
  SignalQueue q;
  q.push_back(big(0, 60'000), t0, signals, a, to);  // the queue's own
  for (int i = 1; i <= 16; ++i) q.push_back(big(i, 60'000), t0, signals, i % 2 ? a : b, to);
  ASSERT_EQ(q.len(), 17u);
  ASSERT_FALSE(q.has_room(SignalQueue::weight(big(0, 60'000))));
  q.push_back(big(17, 60'000), t0, signals, a, to);  // a's oldest counted, 1, goes
  q.push_back(big(18, 60'000), t0, signals, b, to);  // b's oldest, 2, goes
  EXPECT_EQ(ids(q).at(1), 3);
  EXPECT_EQ(q.dropped(), 2u);
  q.push_back(big(19, 60'000), t0, signals, third, to);  // the oldest of a and b, 3 (a's), goes
  EXPECT_EQ(ids(q).at(1), 4);
  EXPECT_EQ(ids(q).back(), 19);
  EXPECT_EQ(q.entries_of(a), 7u);
  EXPECT_EQ(q.entries_of(b), 8u);
  EXPECT_EQ(q.entries_of(third), 1u);

  const std::vector<int> before = ids(q);
  q.push_back(big(20, 900'000), t0, signals, common::IpAddr::v4(192, 0, 2, 4), to);
  EXPECT_EQ(ids(q), before);
  EXPECT_EQ(q.dropped(), 4u);
  EXPECT_EQ(signals.held_by(common::IpAddr::v4(192, 0, 2, 4)), 0u);
  q.clear();
}

// The line of the first loss says which bound was hit, how long the queue is, and whose capsule
// went to whom: the sender's key and source, the target's key.
TEST_F(SignalQueueTest, TheFirstLossNamesTheBoundTheQueueAndBothEnds) {
  const PubKey flooder = key(0x11);
  auto offer = [&](uint64_t session, std::size_t candidates) {
    orvanta_p2p_proto::SignalingCapsulePayload p{session, flooder, to, {}};
    p.candidates.assign(candidates, {common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), 4433)});
    return orvanta_p2p_proto::encode_signaling_capsule(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, p);
  };
  struct Case {
    const char* bound;
    std::size_t candidates;
    bool share_taken;
  };
  const Case cases[] = {
      {"entries", 1, false},
      {"bytes", 3300, false},
      {"share", 3300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    log.clear();
    common::SourceCredit others(signals, kFlood);  // its other targets' queues
    if (c.share_taken) {
      ASSERT_TRUE(others.take_now(signals.share() - 1000));
    }
    SignalQueue q;
    for (uint64_t s = 0; q.dropped() == 0; ++s) q.push_back(offer(s, c.candidates), t0, signals, kFlood, to);
    ASSERT_EQ(warnings(), 1u);
    // The length when the bound was hit: the capsule that went made room for the one that came.
    EXPECT_EQ(q.len(), c.share_taken ? 1u : c.candidates == 1 ? SignalQueue::MAX_ENTRIES : 17u);
    const std::string line = log.lines().at(0);
    for (const std::string& field :
         {std::string("bound=") + c.bound, "queued=" + std::to_string(q.len()) + " ", "to_peer=" + to.to_string(),
          "src_pk=" + flooder.to_string(), std::string("sender=198.51.100.9")})
      EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
    q.clear();
  }
}

}  // namespace signal_queue_test_file
