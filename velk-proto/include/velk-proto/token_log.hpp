#pragma once
// The logs of address-validation tokens already used, so that a token validates only once.
//
// `BloomTokenLog`, for Validation tokens, keeps two filters for two consecutive periods of one token lifetime each. A
// filter starts as an exact set of fingerprints and turns into a fixed-size Bloom filter once the
// set would need more than `bitmap_bytes`, which bounds memory at about twice that.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "common/time.hpp"
#include "velk-proto/token.hpp"

namespace velk_proto {

struct TokenReuseError {
  std::string_view display() const { return "token reuse"; }
  bool operator==(const TokenReuseError&) const = default;
};

class TokenLog {
 public:
  virtual ~TokenLog() = default;
  // Records the token's use; fails when it was (probably) used before or cannot be tracked.
  virtual std::expected<void, TokenReuseError> check_and_insert(std::span<const uint8_t, 16> nonce, SystemTime issued,
                                                                common::Duration lifetime) = 0;
};

class BloomTokenLog final : public TokenLog {
 public:
  static constexpr uint64_t kDefaultBitmapBytes = 5 * 1024 * 1024;
  static constexpr uint32_t kDefaultKNum = 58;

  explicit BloomTokenLog(uint64_t bitmap_bytes = kDefaultBitmapBytes, uint32_t k_num = kDefaultKNum);

  std::expected<void, TokenReuseError> check_and_insert(std::span<const uint8_t, 16> nonce, SystemTime issued,
                                                        common::Duration lifetime) override;

  // For tests and status: whether filter 1 / 2 has become a Bloom filter, and the period start.
  struct Snapshot {
    bool filter_1_bloom;
    bool filter_2_bloom;
    std::size_t filter_1_entries;  // exact sets only
    std::size_t filter_2_entries;
    SystemTime period_1_start;
  };
  Snapshot snapshot() const;

 private:
  struct FingerprintHash {
    std::size_t operator()(uint64_t v) const noexcept;
  };
  using ExactSet = boost::unordered_flat_set<uint64_t, FingerprintHash>;
  struct Bloom {
    std::vector<uint64_t> words;
  };
  using Filter = std::variant<ExactSet, Bloom>;

  bool insert(Filter& f, uint64_t fingerprint) const;
  bool bloom_insert(Bloom& b, uint64_t fingerprint) const;

  const uint64_t bitmap_bytes_;
  const uint32_t k_num_;
  mutable std::mutex mu_;
  Filter filter_1_;
  Filter filter_2_;
  SystemTime period_1_start_{};
};

// The Retry tokens of one token key, so that each starts at most one handshake. A Retry token is
// issued by the endpoint itself, so the log numbers them as they go out and keeps one bit per
// number for the last kWindow of them (32 KiB, whatever the load): exact, where a filter of random
// nonces would need room per token used and turn probabilistic past it. A token older than the
// window counts as used: at the highest rate one endpoint sends Retries that is still a second or
// two, many round trips. Thread-safe.
class RetryTokenLog {
 public:
  static constexpr uint64_t kWindow = uint64_t(1) << 18;

  // The number of the next Retry token.
  uint64_t issue();
  // Whether token `number` may still be taken: issued, within the window and not used. Looked at
  // before the Initial carrying the token is authenticated; taken only once it is, so that a
  // forged packet with a genuine token cannot use it up.
  bool unused(uint64_t number) const;
  // Records the use of token `number`; false when it was used before, was never issued, or is
  // older than the window.
  bool take(uint64_t number);

 private:
  bool in_window(uint64_t number) const { return number < next_ && next_ - number <= kWindow; }

  mutable std::mutex mu_;
  uint64_t next_ = 0;
  // Bit n % kWindow: token n was used. Cleared when number n + kWindow is issued.
  std::array<uint64_t, kWindow / 64> used_{};
};

}  // namespace velk_proto
