/*
 * Remembers which tokens were used, so that a second use is refused. BloomTokenLog files nonce
 * fingerprints in two filters covering consecutive expiry periods; each starts as an exact set and
 * turns into a Bloom filter when it outgrows its memory budget. RetryTokenLog keeps one used bit
 * per issued number in a ring. In both, a mutex guards the shared state, and checking and marking
 * happen under one lock.
 */
#include "velk-proto/token_log.hpp"

#include <limits>
#include <string>

#include "common/log.hpp"

namespace velk_proto {
namespace {

constexpr std::string_view kTokenLogTarget = "velk_proto::bloom_token_log";

// A fixed, unkeyed mixer: fingerprints are random already (splitmix64's finaliser).
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

uint64_t fingerprint_of(std::span<const uint8_t, 16> nonce) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | nonce[i];
  return v;
}

}  // namespace

std::size_t BloomTokenLog::FingerprintHash::operator()(uint64_t v) const noexcept { return mix(v); }

// With zero probes bloom_insert would find all bits set and call every token reused, hence at
// least one.
BloomTokenLog::BloomTokenLog(uint64_t bitmap_bytes, uint32_t k_num)
    : bitmap_bytes_(bitmap_bytes), k_num_(k_num == 0 ? 1 : k_num) {}

// Returns true if some bit was still clear, so the fingerprint is surely new. False can also be a
// chance collision, which refuses an unused token but never admits a reused one.
bool BloomTokenLog::bloom_insert(Bloom& b, uint64_t fp) const {
  uint64_t nbits = uint64_t(b.words.size()) * 64;
  // Double hashing: position i is h1 + i * h2 (h2 odd).
  uint64_t h1 = mix(fp), h2 = mix(fp ^ 0x9e3779b97f4a7c15ULL) | 1;
  bool all_set = true;
  for (uint32_t i = 0; i < k_num_; ++i) {
    uint64_t bit = (h1 + uint64_t(i) * h2) % nbits;
    uint64_t& word = b.words[bit / 64];
    uint64_t mask = uint64_t{1} << (bit % 64);
    if (!(word & mask)) all_set = false;
    word |= mask;
  }
  return !all_set;
}

bool BloomTokenLog::insert(Filter& f, uint64_t fp) const {
  if (auto* b = std::get_if<Bloom>(&f)) return bloom_insert(*b, fp);
  auto& set = std::get<ExactSet>(f);
  if (!set.insert(fp).second) return false;
  // Eight bytes are counted per bucket: a budget of 1000 bytes allows 125 buckets, then becomes
  // 125 words. The new filter is filled before f is replaced, because set refers into f.
  if (uint64_t(set.bucket_count()) * 8 > bitmap_bytes_) {
    Bloom b;
    b.words.assign(std::max<uint64_t>(1, (bitmap_bytes_ * 8 + 63) / 64), 0);
    for (uint64_t x : set) bloom_insert(b, x);
    f = std::move(b);
  }
  return true;
}

std::expected<void, TokenReuseError> BloomTokenLog::check_and_insert(std::span<const uint8_t, 16> nonce,
                                                                     SystemTime issued, common::Duration lifetime) {
  uint64_t fp = fingerprint_of(nonce);
  if (common::log::enabled(common::log::Level::Trace, kTokenLogTarget)) {
    // The 128-bit nonce as one number (the wire holds it least significant byte first).
    std::string hex;
    for (int i = 15; i >= 0; --i) hex += fmt::format("{:02x}", nonce[i]);
    ORV_TRACE(kTokenLogTarget, "check_and_insert", common::log::kv("nonce", hex));
  }
  // Also keeps the division by lifetime below from dividing by zero.
  if (lifetime <= common::Duration::zero()) return std::unexpected(TokenReuseError{});

  std::lock_guard lock(mu_);
  // Saturate rather than overflow for far-future times.
  SystemTime expires = issued > SystemTime::max() - lifetime ? SystemTime::max() : issued + lifetime;
  // The filter for such an expiry is already gone, so reuse cannot be ruled out and the token is
  // refused.
  if (expires < period_1_start_) {
    ORV_WARN(kTokenLogTarget, "BloomTokenLog presented with token too far in past");
    return std::unexpected(TokenReuseError{});
  }
  // With a lifetime of 10 and a start of 100, expiry 105 falls in filter 1 and 115 in filter 2.
  // 125 shifts the start to 110 and lands in the new filter 2; 135 clears both and restarts there.
  auto since = std::chrono::duration_cast<common::Duration>(expires - period_1_start_);
  auto period = since / lifetime;
  Filter* filter;
  if (period == 0) {
    filter = &filter_1_;
  } else if (period == 1) {
    filter = &filter_2_;
  } else if (period == 2) {
    filter_1_ = std::move(filter_2_);
    filter_2_ = ExactSet{};
    period_1_start_ += std::chrono::duration_cast<SystemTime::duration>(lifetime);
    filter = &filter_2_;
  } else {
    filter_1_ = ExactSet{};
    filter_2_ = ExactSet{};
    period_1_start_ = expires;
    filter = &filter_1_;
  }
  if (!insert(*filter, fp)) return std::unexpected(TokenReuseError{});
  return {};
}

BloomTokenLog::Snapshot BloomTokenLog::snapshot() const {
  std::lock_guard lock(mu_);
  auto entries = [](const Filter& f) -> std::size_t {
    auto* s = std::get_if<ExactSet>(&f);
    return s ? s->size() : 0;
  };
  return Snapshot{std::holds_alternative<Bloom>(filter_1_), std::holds_alternative<Bloom>(filter_2_), entries(filter_1_),
                  entries(filter_2_), period_1_start_};
}

// The new number takes over the slot of the one kWindow earlier, so its stale used bit must be
// cleared.
uint64_t RetryTokenLog::issue() {
  std::lock_guard lock(mu_);
  const uint64_t n = next_++;
  used_[(n % kWindow) / 64] &= ~(uint64_t{1} << (n % 64));
  return n;
}

bool RetryTokenLog::unused(uint64_t number) const {
  std::lock_guard lock(mu_);
  return in_window(number) && !(used_[(number % kWindow) / 64] & (uint64_t{1} << (number % 64)));
}

// Tests and sets under one lock, so of two concurrent callers with the same number one gets true.
bool RetryTokenLog::take(uint64_t number) {
  std::lock_guard lock(mu_);
  if (!in_window(number)) return false;
  uint64_t& word = used_[(number % kWindow) / 64];
  const uint64_t bit = uint64_t{1} << (number % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace velk_proto
