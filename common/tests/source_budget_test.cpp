#include "common/source_budget.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace source_budget_test_file {

namespace {

using common::BudgetClaim;
using common::IpAddr;
using common::SourceBudget;
using common::SourceCredit;
using common::async::Waker;

struct Counting : common::async::Wakeable {
  std::atomic<int> wakes{0};
  void wake() override { wakes.fetch_add(1); }
};

// A holder: its claim and the waker of its task, which counts what woke it.
struct Holder {
  std::shared_ptr<Counting> woken = std::make_shared<Counting>();
  Waker waker{woken};
  BudgetClaim claim;

  bool ask(SourceBudget& b, const IpAddr& source, std::size_t n, bool force = false) {
    return claim.acquire(b, source, n, waker, force);
  }
  int wakes() const { return woken->wakes.load(); }
};

const IpAddr kA = IpAddr::v4(192, 0, 2, 1);
const IpAddr kB = IpAddr::v4(192, 0, 2, 2);
const IpAddr kC = IpAddr::v4(192, 0, 2, 3);

// Within its share and the capacity a claim is granted at once and whole; past its source's share
// it waits for that source's own room, past the capacity for room in all, behind every source that
// came to wait for it before (with a smaller claim too). Room that comes back goes first to the
// sources that waited for room in all, in the order they came, then to the rest; each holder is
// woken once, when its claim is granted.
TEST(SourceBudget, ClaimsAreGrantedWholeWithinTheShareAndTheCapacityInTheOrderAsked) {
  SourceBudget budget(1000, 400);
  Holder a1, a2, b1, b2, c1, c2, d;
  const IpAddr kD = IpAddr::v4(192, 0, 2, 4);
  EXPECT_TRUE(a1.ask(budget, kA, 300));
  EXPECT_FALSE(a2.ask(budget, kA, 200));  // over A's share
  EXPECT_TRUE(b1.ask(budget, kB, 400));
  EXPECT_FALSE(c1.ask(budget, kC, 400));  // over the capacity: 700 + 400
  EXPECT_FALSE(b2.ask(budget, kB, 50));   // over B's share
  EXPECT_FALSE(c2.ask(budget, kC, 100));  // behind c1 in C's line
  EXPECT_FALSE(d.ask(budget, kD, 100));   // it fits, but C came to wait for room first
  EXPECT_EQ(budget.held(), 700u);
  EXPECT_EQ(budget.held_by(kA), 300u);
  EXPECT_EQ(budget.waiting(), 5u);
  // Asking again for the same keeps the claim's place.
  EXPECT_FALSE(a2.ask(budget, kA, 200));
  EXPECT_EQ(budget.waiting(), 5u);
  for (const Holder* h : {&a1, &a2, &b1, &b2, &c1, &c2, &d}) EXPECT_EQ(h->wakes(), 0);

  // A gives back 300: C's 400, then D's 100; A's own 200 now waits behind them for room in all.
  a1.claim.release();
  EXPECT_EQ(c1.wakes(), 1);
  EXPECT_EQ(d.wakes(), 1);
  EXPECT_EQ(a2.wakes() + b2.wakes() + c2.wakes(), 0);
  EXPECT_TRUE(c1.ask(budget, kC, 400));
  EXPECT_TRUE(d.ask(budget, kD, 100));
  EXPECT_EQ(budget.held(), 900u);

  // B gives back 400: A's 200, then B's own 50; C's 100 waits for C's share.
  b1.claim.release();
  EXPECT_EQ(a2.wakes(), 1);
  EXPECT_EQ(b2.wakes(), 1);
  EXPECT_EQ(c2.wakes(), 0);
  EXPECT_TRUE(a2.ask(budget, kA, 200));
  EXPECT_TRUE(b2.ask(budget, kB, 50));
  EXPECT_EQ(budget.held(), 750u);
  c1.claim.release();
  EXPECT_EQ(c2.wakes(), 1);
  EXPECT_EQ(budget.held(), 450u);
  EXPECT_EQ(budget.waiting(), 0u);
  for (Holder* h : {&a2, &b2, &c2, &d}) h->claim.release();
  EXPECT_EQ(budget.held(), 0u);
  for (const Holder* h : {&a1, &a2, &b1, &b2, &c1, &c2, &d}) EXPECT_LE(h->wakes(), 1);
}

// A claim that goes away while it waits leaves the line, and one behind it that now fits is
// granted; a granted claim that goes away hands its room on. A claim for another amount gives back
// the first. Nothing is lost either way: the budget ends empty.
TEST(SourceBudget, ClaimsThatGoAwayHandTheirPlaceAndTheirRoomOn) {
  SourceBudget budget(1000, 400);
  Holder held, big, small;
  EXPECT_TRUE(held.ask(budget, kA, 300));
  EXPECT_FALSE(big.ask(budget, kA, 400));
  EXPECT_FALSE(small.ask(budget, kA, 100));  // would fit, but waits behind `big`
  {
    BudgetClaim gone = std::move(big.claim);  // the stream ends while it waits
  }
  EXPECT_EQ(small.wakes(), 1);
  EXPECT_TRUE(small.ask(budget, kA, 100));
  EXPECT_EQ(budget.held_by(kA), 400u);

  Holder next;
  EXPECT_FALSE(next.ask(budget, kA, 250));
  held.claim = BudgetClaim{};  // a granted claim replaced: its 300 go back
  EXPECT_EQ(next.wakes(), 1);
  EXPECT_TRUE(next.ask(budget, kA, 250));
  // Another amount: the 250 go back first, then 300 are asked for.
  EXPECT_TRUE(next.ask(budget, kA, 300));
  EXPECT_EQ(budget.held_by(kA), 400u);
  small.claim.release();
  next.claim.release();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// An IPv4 address counts the same in its mapped form, an IPv6 host by its /64; `force` grants past
// the share and the capacity (and counts), also for a claim that was waiting.
TEST(SourceBudget, SourcesAreAddressesOrSlash64sAndForceGrantsWhateverIsHeld) {
  SourceBudget budget(1000, 400);
  Holder v4, mapped, host1, host2, other;
  EXPECT_TRUE(v4.ask(budget, kA, 300));
  EXPECT_FALSE(mapped.ask(budget, kA.to_v6_mapped(), 200));
  EXPECT_EQ(budget.held_by(kA.to_v6_mapped()), 300u);
  const IpAddr h1 = *IpAddr::parse("2001:db8:1:2::1"), h2 = *IpAddr::parse("2001:db8:1:2:ffff::9");
  const IpAddr o = *IpAddr::parse("2001:db8:1:3::1");
  EXPECT_TRUE(host1.ask(budget, h1, 400));
  EXPECT_FALSE(host2.ask(budget, h2, 1));
  EXPECT_TRUE(other.ask(budget, o, 100));
  EXPECT_TRUE(mapped.ask(budget, kA, 200, true));
  EXPECT_TRUE(host2.ask(budget, h2, 1, true));
  EXPECT_EQ(budget.held(), 1001u);
  EXPECT_EQ(budget.held_by(h1), 401u);
  EXPECT_EQ(budget.waiting(), 0u);
  Holder late;
  EXPECT_TRUE(late.ask(budget, kC, 700, true));
  EXPECT_EQ(budget.held(), 1701u);
}

// Credit taken whole without waiting fits as a new claim would or is refused, leaving nothing
// behind; it never passes a claim of its source that waits, nor a source waiting for room in all.
// What is given back goes first to the claims that wait, which are woken.
TEST(SourceBudget, CreditTakenNowFitsWholeOrNotAtAllAndGoesBackToWhoWaits) {
  SourceBudget budget(1000, 400);
  SourceCredit a(budget, kA), a_too(budget, IpAddr::v4(192, 0, 2, 1)), b(budget, kB), c_credit(budget, kC);
  EXPECT_TRUE(a.take_now(0));
  EXPECT_TRUE(a.take_now(300));
  EXPECT_FALSE(a.take_now(101));  // over A's share
  EXPECT_TRUE(a_too.take_now(100));
  EXPECT_EQ(budget.held_by(kA), 400u);
  EXPECT_TRUE(b.take_now(400));
  EXPECT_FALSE(budget.fits(kC, 201));  // over the capacity
  EXPECT_FALSE(c_credit.take_now(201));
  EXPECT_EQ(c_credit.held(), 0u);
  EXPECT_EQ(budget.held(), 800u);

  // A claim of A waits for A's share: A takes nothing past it, B still does.
  Holder wait_a;
  EXPECT_FALSE(wait_a.ask(budget, kA, 200));
  a.give(100);
  EXPECT_EQ(wait_a.wakes(), 0);  // 100 is not enough for it
  EXPECT_FALSE(budget.fits(kA, 50));
  EXPECT_FALSE(a.take_now(50));
  a.give(100);
  EXPECT_EQ(wait_a.wakes(), 1);
  EXPECT_TRUE(wait_a.ask(budget, kA, 200));
  EXPECT_EQ(budget.held(), 800u);

  // C waits for room in all: nobody takes ahead of it.
  Holder wait_c;
  EXPECT_FALSE(wait_c.ask(budget, kC, 400));
  b.give(100);
  EXPECT_FALSE(b.take_now(50));
  b.give(100);
  EXPECT_EQ(wait_c.wakes(), 1);
  EXPECT_TRUE(wait_c.ask(budget, kC, 400));
  EXPECT_EQ(budget.held(), 1000u);

  a = SourceCredit{};
  a_too = SourceCredit{};
  b = SourceCredit{};
  wait_a.claim.release();
  wait_c.claim.release();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// With an open part, a source goes past its share while all together hold no more than it; past
// it the shares bind again, so one host holds at most the open part (or its share). A source that
// waits past its share is granted as soon as the open part has room again, whoever gave it back,
// and after the sources that waited for room within their shares.
TEST(SourceBudget, AnOpenPartLetsASourcePastItsShareUntilItIsUsed) {
  SourceBudget budget(1000, 100, 500);
  Holder a[5], b1, c1;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(a[i].ask(budget, kA, 100)) << i;  // 400, past A's share
  EXPECT_TRUE(b1.ask(budget, kB, 100));     // 500: the open part is used
  EXPECT_FALSE(a[4].ask(budget, kA, 100));  // past its share and the open part
  SourceCredit c(budget, kC);
  EXPECT_TRUE(c.take_now(100));  // C's share still: 600
  EXPECT_FALSE(c.take_now(1));
  EXPECT_EQ(budget.waiting(), 1u);
  // Room given back that leaves the total past the open part for it: A still waits.
  b1.claim.release();  // 500
  EXPECT_EQ(a[4].wakes(), 0);
  c.give(100);  // 400: A's 100 fits the open part again
  EXPECT_EQ(a[4].wakes(), 1);
  EXPECT_TRUE(a[4].ask(budget, kA, 100));
  EXPECT_EQ(budget.held_by(kA), 500u);
  // With one host holding the whole open part, others still find their whole shares.
  EXPECT_TRUE(b1.ask(budget, kB, 100));
  EXPECT_TRUE(c1.ask(budget, kC, 100));
  for (auto& h : a) h.claim.release();
  b1.claim.release();
  c1.claim.release();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// Credit is taken as far as the share and the capacity have room, without waiting, and never
// ahead of claims that wait (their source's own line, or any source waiting for room in all);
// what it gives back goes to them first. Forced credit counts past the limits; all of it goes
// back with its holder.
TEST(SourceBudget, CreditTakesWhatThereIsRoomForBehindWaitingClaims) {
  SourceBudget budget(1000, 400);
  SourceCredit a(budget, kA), a2(budget, kA.to_v6_mapped()), b(budget, kB);
  EXPECT_EQ(a.take_up_to(300), 300u);
  EXPECT_EQ(a2.take_up_to(300), 100u);  // the rest of A's share
  EXPECT_EQ(a.take_up_to(1), 0u);
  EXPECT_EQ(b.take_up_to(1000), 400u);
  EXPECT_EQ(budget.held_by(kA), 400u);
  EXPECT_EQ(budget.held(), 800u);

  Holder c;
  EXPECT_FALSE(c.ask(budget, kC, 300));  // over the capacity: C waits for room in all
  b.give(50);
  EXPECT_EQ(c.wakes(), 0);
  EXPECT_EQ(b.take_up_to(100), 0u);  // room goes to C first
  b.give(100);
  EXPECT_EQ(c.wakes(), 1);
  EXPECT_TRUE(c.ask(budget, kC, 300));
  EXPECT_EQ(b.held(), 250u);

  Holder a_claim;
  a.give(300);
  EXPECT_FALSE(a_claim.ask(budget, kA, 350));  // 100 held by a2: it waits in A's line
  EXPECT_EQ(a.take_up_to(50), 0u);             // behind it
  a2.give(100);
  EXPECT_EQ(a_claim.wakes(), 1);
  EXPECT_TRUE(a_claim.ask(budget, kA, 350));

  a.take_forced(500);
  EXPECT_EQ(budget.held_by(kA), 850u);
  EXPECT_EQ(a.held(), 500u);
  SourceCredit moved = std::move(a);
  EXPECT_EQ(a.held(), 0u);
  {
    SourceCredit gone = std::move(moved);
  }
  EXPECT_EQ(budget.held_by(kA), 350u);
  a_claim.claim.release();
  c.claim.release();
  b = SourceCredit{};
  EXPECT_EQ(budget.held(), 0u);
}

// Holders on several threads, each asking for more than is left often, beside holders of credit
// taking and giving back: every claim that waits is granted once room comes back (a lost wake-up
// would leave its thread stuck), and all of it goes back in the end.
TEST(SourceBudget, NoGrantIsLostBetweenThreads) {
  SourceBudget budget(1000, 500);
  constexpr int kThreads = 8, kRounds = 2000;
  std::atomic<int> stuck{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Holder h;
      const IpAddr source = IpAddr::v4(10, 0, 0, uint8_t(t % 3));
      for (int i = 0; i < kRounds; ++i) {
        const std::size_t n = std::size_t(100 + (t * 37 + i * 11) % 300);
        const int before = h.wakes();
        if (!h.ask(budget, source, n)) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (h.wakes() == before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
          if (!h.ask(budget, source, n)) {
            stuck.fetch_add(1);
            return;
          }
        }
        h.claim.release();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      SourceCredit credit(budget, IpAddr::v4(10, 0, 0, uint8_t(t)));
      for (int i = 0; i < kRounds * 4; ++i) {
        credit.take_up_to(std::size_t(50 + i % 200));
        credit.give(credit.held() / 2);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stuck.load(), 0);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace

}  // namespace source_budget_test_file
