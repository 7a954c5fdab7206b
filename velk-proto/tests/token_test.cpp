// Address-validation tokens, reset tokens and the token log.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/crypto/hmac_key.hpp"
#include "velk-proto/token.hpp"
#include "velk-proto/token_log.hpp"

namespace token_test_file {

using namespace velk_proto;
using common::IpAddr;
using common::SocketAddr;
using std::chrono::seconds;

namespace {

struct FakeClock final : TimeSource {
  SystemTime t = SystemTime(seconds(1'700'000'000));
  SystemTime now() const override { return t; }
};

// Counts consultations and refuses nothing.
struct CountingLog final : TokenLog {
  int calls = 0;
  std::expected<void, TokenReuseError> check_and_insert(std::span<const uint8_t, 16>, SystemTime, common::Duration) override {
    ++calls;
    return {};
  }
};

struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ServerConfig config{nullptr, crypto::HkdfTokenKey::random()};
  ConnectionId dcid{std::vector<uint8_t>{0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8}};
  SocketAddr client{IpAddr::v4(192, 0, 2, 7), 4433};
  Fixture() { config.time_source = clock; }

  std::expected<IncomingToken, InvalidRetryToken> decode(std::span<const uint8_t> token, const SocketAddr& from) const {
    return Token::decode(token, dcid, config, from);
  }
  IncomingToken ignored() const { return IncomingToken{std::nullopt, dcid, false}; }
  // A Retry token as the endpoint issues it, for a Retry that chose `dcid`; `number` gets its
  // number in the log.
  std::vector<uint8_t> retry_token(const SocketAddr& addr, SystemTime issued, const ConnectionId& odcid,
                                   uint64_t* number = nullptr) const {
    const uint64_t n = config.retry_token_log->issue();
    if (number) *number = n;
    Token t{RetryTokenPayload{addr, odcid, dcid, n, issued}, {}};
    t.nonce[0] = 0x42;
    return t.encode(*config.token_key);
  }
  // A sealed token around an arbitrary plaintext.
  std::vector<uint8_t> sealed(std::vector<uint8_t> plain) const {
    std::array<uint8_t, 16> nonce{};
    nonce[3] = 7;
    std::array<uint8_t, 16> tag{};
    EXPECT_TRUE(config.token_key->seal(nonce, plain, tag));
    plain.insert(plain.end(), tag.begin(), tag.end());
    plain.insert(plain.end(), nonce.begin(), nonce.end());
    return plain;
  }
};

std::array<uint8_t, 16> nonce_of(uint64_t low) {
  std::array<uint8_t, 16> n{};
  for (int i = 0; i < 8; ++i) n[i] = uint8_t(low >> (8 * i));
  return n;
}

}  // namespace

TEST(Token, ValidationTokenSealsAndOpens) {
  Fixture f;
  auto v4 = Token::validation(f.client.ip, f.clock->now()).encode(*f.config.token_key);
  EXPECT_EQ(v4.size(), 46u);
  IpAddr ip6 = *IpAddr::parse("2001:db8::7");
  auto v6 = Token::validation(ip6, f.clock->now()).encode(*f.config.token_key);
  EXPECT_EQ(v6.size(), 58u);

  // From another port of the same address: validated.
  auto r = f.decode(v4, SocketAddr(f.client.ip, 5555));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (IncomingToken{std::nullopt, f.dcid, true}));
  EXPECT_TRUE(f.decode(v6, SocketAddr(ip6, 1))->validated);
  // Presented again: the log refuses it.
  EXPECT_EQ(*f.decode(v4, f.client), f.ignored());
  // From another address: ignored.
  auto other = Token::validation(f.client.ip, f.clock->now()).encode(*f.config.token_key);
  EXPECT_EQ(*f.decode(other, SocketAddr(IpAddr::v4(192, 0, 2, 8), 4433)), f.ignored());
}

TEST(Token, ValidationTokenExpiry) {
  Fixture f;
  auto log = std::make_shared<CountingLog>();
  f.config.validation_token.log = log;
  SystemTime issued = f.clock->now();
  auto token = Token::validation(f.client.ip, issued).encode(*f.config.token_key);
  f.clock->t = issued + seconds(1209600);
  EXPECT_TRUE(f.decode(token, f.client)->validated);
  EXPECT_EQ(log->calls, 1);
  f.clock->t = issued + seconds(1209601);
  EXPECT_EQ(*f.decode(token, f.client), f.ignored());
  EXPECT_EQ(log->calls, 1);  // not consulted
}

TEST(Token, RetryTokenIsFullyChecked) {
  Fixture f;
  ConnectionId odcid(std::vector<uint8_t>{1, 2, 3, 4, 5});
  uint64_t number = 0;
  auto token = f.retry_token(f.client, f.clock->now(), odcid, &number);
  EXPECT_FALSE(f.decode(token, SocketAddr(f.client.ip, 4434)));
  EXPECT_FALSE(f.decode(token, SocketAddr(IpAddr::v4(192, 0, 2, 8), 4433)));
  f.clock->t += seconds(15);
  auto r = f.decode(token, f.client);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (IncomingToken{f.dcid, odcid, true, number}));
  auto again = f.retry_token(f.client, f.clock->now() - seconds(16), odcid);
  auto late = f.decode(again, f.client);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "invalid retry token");
}

// A Retry token proves its client's address for the one attempt its Retry answered: on an Initial
// to another CID than the Retry chose, or once redeemed, it counts as no token. Checking it uses
// nothing up: only the redemption does (after the Initial authenticated), and only once.
TEST(Token, RetryTokenStartsOneAttempt) {
  Fixture f;
  const ConnectionId odcid(std::vector<uint8_t>{1, 2, 3, 4, 5});
  const ConnectionId other(std::vector<uint8_t>{0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd9});
  auto token = f.retry_token(f.client, f.clock->now(), odcid);
  EXPECT_EQ(*Token::decode(token, other, f.config, f.client), (IncomingToken{std::nullopt, other, false}));
  auto first = f.decode(token, f.client);
  ASSERT_TRUE(first && first->validated);
  EXPECT_TRUE(f.decode(token, f.client)->validated);
  EXPECT_TRUE(Token::redeem(*first, f.config));
  EXPECT_FALSE(Token::redeem(*first, f.config));
  EXPECT_EQ(*f.decode(token, f.client), f.ignored());
  EXPECT_TRUE(Token::redeem(f.ignored(), f.config));  // nothing to use up
}

// The log of Retry tokens: each number it issued is taken once, none it did not issue, and none
// older than its window.
TEST(RetryTokenLog, EachIssuedNumberIsTakenOnce) {
  RetryTokenLog log;
  const uint64_t first = log.issue();
  EXPECT_FALSE(log.unused(first + 1));
  EXPECT_FALSE(log.take(first + 1));  // not issued yet
  EXPECT_TRUE(log.unused(first));
  EXPECT_TRUE(log.unused(first));  // looking uses nothing up
  EXPECT_TRUE(log.take(first));
  EXPECT_FALSE(log.unused(first));
  EXPECT_FALSE(log.take(first));
  const uint64_t second = log.issue();
  const uint64_t third = log.issue();
  for (uint64_t i = 0; i + 1 < RetryTokenLog::kWindow; ++i) log.issue();
  // The window holds the last kWindow numbers: `third` is its oldest, `second` fell out.
  EXPECT_FALSE(log.unused(second));
  EXPECT_FALSE(log.take(second));
  EXPECT_TRUE(log.unused(third));
  EXPECT_TRUE(log.take(third));
  // The number that took the place of `first` in the window starts unused.
  EXPECT_TRUE(log.take(first + RetryTokenLog::kWindow));
}

TEST(Token, DefectiveTokensAreIgnored) {
  Fixture f;
  auto good = Token::validation(f.client.ip, f.clock->now()).encode(*f.config.token_key);
  auto bad_tag = good;
  bad_tag[20] ^= 1;
  auto bad_nonce = good;
  bad_nonce.back() ^= 1;
  std::vector<uint8_t> v4_plain = {1, 0, 192, 0, 2, 7, 0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00};
  auto trailing = v4_plain;
  trailing.push_back(0);
  auto bad_family = v4_plain;
  bad_family[1] = 2;
  auto type2 = v4_plain;
  type2[0] = 2;
  std::vector<uint8_t> retry_long_cid = {0, 0, 192, 0, 2, 7, 0x11, 0x51, 21};
  retry_long_cid.resize(retry_long_cid.size() + 21 + 1 + 8 + 8, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> token;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"15 bytes", std::vector<uint8_t>(15, 1)},
      {"16 bytes", std::vector<uint8_t>(16, 1)},
      {"tag does not verify", bad_tag},
      {"other nonce", bad_nonce},
      {"empty plaintext", f.sealed({})},
      {"plaintext type 2", f.sealed(type2)},
      {"bad family", f.sealed(bad_family)},
      {"trailing byte", f.sealed(trailing)},
      {"short issued", f.sealed(std::vector<uint8_t>(v4_plain.begin(), v4_plain.end() - 1))},
      {"retry CID over 20", f.sealed(retry_long_cid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.decode(c.token, f.client);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, f.ignored());
  }
  // The untampered plaintext is accepted (the table's defects are the only difference).
  EXPECT_TRUE(f.decode(f.sealed(v4_plain), f.client)->validated);
}

TEST(ResetToken, DeterministicPerKeyAndCid) {
  auto key = crypto::HmacSha256Key::random();
  ConnectionId a(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  ConnectionId shorter(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(ResetToken::create(*key, a), ResetToken::create(*key, a));
  EXPECT_NE(ResetToken::create(*key, a), ResetToken::create(*key, shorter));
  EXPECT_NE(ResetToken::create(*key, a), ResetToken::create(*crypto::HmacSha256Key::random(), a));
  auto t = ResetToken::create(*key, a);
  EXPECT_TRUE(t.ct_eq(t.span()));
  std::array<uint8_t, 16> other = t.bytes;
  other[15] ^= 1;
  EXPECT_FALSE(t.ct_eq(other));
  std::array<uint8_t, 16> b{};
  b[0] = 7;
  b[2] = 255;
  EXPECT_EQ(ResetToken(b).debug(), "ResetToken([7, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])");
  std::array<uint8_t, 32> sig;
  key->sign(a.span(), sig);
  EXPECT_TRUE(key->verify(a.span(), sig));
  sig[0] ^= 1;
  EXPECT_FALSE(key->verify(a.span(), sig));
}

TEST(BloomTokenLog, PeriodRotation) {
  BloomTokenLog log;
  const common::Duration life = seconds(100);
  const SystemTime t0 = SystemTime(seconds(1'000'000));
  auto check = [&](uint64_t n, SystemTime issued) { return log.check_and_insert(nonce_of(n), issued, life).has_value(); };

  EXPECT_FALSE(log.check_and_insert(nonce_of(1), t0, common::Duration::zero()));
  EXPECT_EQ(log.snapshot().period_1_start, SystemTime());
  // First token: period 3 or more moves the start to its expiry.
  EXPECT_TRUE(check(1, t0));
  EXPECT_EQ(log.snapshot().period_1_start, t0 + life);
  EXPECT_FALSE(check(1, t0));  // reuse
  // Expiring one lifetime later: filter 2.
  EXPECT_TRUE(check(2, t0 + life));
  EXPECT_EQ(log.snapshot().filter_1_entries, 1u);
  EXPECT_EQ(log.snapshot().filter_2_entries, 1u);
  // Two lifetimes later: the filters rotate.
  EXPECT_TRUE(check(3, t0 + 2 * life));
  auto s = log.snapshot();
  EXPECT_EQ(s.period_1_start, t0 + 2 * life);
  EXPECT_EQ(s.filter_1_entries, 1u);  // the old filter 2 (token 2)
  EXPECT_EQ(s.filter_2_entries, 1u);  // token 3
  EXPECT_FALSE(check(2, t0 + life));
  // Expiring before the current periods.
  auto& logs = common::testing::LogCapture::start("warn");
  EXPECT_FALSE(check(4, t0));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("BloomTokenLog presented with token too far in past"), std::string::npos);
  EXPECT_NE(lines[0].find("velk_proto::bloom_token_log"), std::string::npos);
}

TEST(BloomTokenLog, ExactSetBecomesBloomFilter) {
  // 256 bytes: the set turns into a 2048-bit filter once it needs more than 32 slots.
  BloomTokenLog log(256, 3);
  const SystemTime t = SystemTime(seconds(5000));
  const common::Duration life = seconds(10);
  ASSERT_TRUE(log.check_and_insert(nonce_of(1000), t, life));
  EXPECT_FALSE(log.snapshot().filter_1_bloom);
  for (uint64_t n = 1; n < 100; ++n) log.check_and_insert(nonce_of(n * 0x9e3779b97f4a7c15ULL), t, life);
  EXPECT_TRUE(log.snapshot().filter_1_bloom);
  // Every inserted token is still refused.
  EXPECT_FALSE(log.check_and_insert(nonce_of(1000), t, life));
  for (uint64_t n = 1; n < 100; ++n) EXPECT_FALSE(log.check_and_insert(nonce_of(n * 0x9e3779b97f4a7c15ULL), t, life));
}

TEST(BloomTokenLog, FalsePositivesStayRare) {
  BloomTokenLog log(1024, 4);  // 8192 bits
  const SystemTime t = SystemTime(seconds(5000));
  const common::Duration life = seconds(10);
  for (uint64_t n = 1; n <= 300; ++n) ASSERT_TRUE(log.check_and_insert(nonce_of(n << 20), t, life));
  ASSERT_TRUE(log.snapshot().filter_1_bloom);
  int refused = 0;
  for (uint64_t n = 1; n <= 1000; ++n)
    if (!log.check_and_insert(nonce_of((n << 20) | 0xabc), t, life)) ++refused;
  EXPECT_LT(refused, 50);
}

TEST(BloomTokenLog, ConcurrentInserts) {
  BloomTokenLog log;
  const SystemTime t = SystemTime(seconds(5000));
  const common::Duration life = seconds(10);
  ASSERT_TRUE(log.check_and_insert(nonce_of(0), t, life));  // settles the period first
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&, k] {
      for (uint64_t i = 1; i <= 500; ++i)
        if (log.check_and_insert(nonce_of(uint64_t(k) << 32 | i), t, life)) ++ok;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8 * 500);
  for (uint64_t i = 1; i <= 500; ++i) EXPECT_FALSE(log.check_and_insert(nonce_of(uint64_t(3) << 32 | i), t, life));
}

}  // namespace token_test_file
