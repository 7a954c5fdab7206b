#pragma once
// An optional value whose empty state is a value the field never takes: a packet number or a
// sequence number (both below 2^62) never reaches 2^64 - 1, a deadline or a time of sending is
// never the earliest representable instant, a timeout or an interval is never negative. It
// costs no flag and no padding: 8 bytes where std::optional takes 16. The records of a connection
// keep many such fields, and a server keeps a connection per idle peer. Reads and is assigned as
// std::optional is, and converts to and from it. Storing the sentinel as a value would read back
// as none: builds with assertions (tests and the program) abort on it.
#include <cassert>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/time.hpp"

namespace common {

// The value standing for "none" of each type a SlimOptional holds. A record type may also say
// which one field marks it (`is_none`), so that a test for a value reads one word rather than
// comparing every field with the marker's.
template <typename T>
struct SlimNone;
template <>
struct SlimNone<uint64_t> {
  static constexpr uint64_t value = UINT64_MAX;
};
template <>
struct SlimNone<Instant> {
  static constexpr Instant value{Clock::time_point::min()};
};
// Minus one nanosecond rather than the most negative duration: compared with an immediate, where
// the other would be loaded into a register first, on paths that ask for every packet.
template <>
struct SlimNone<Duration> {
  static constexpr Duration value{-1};
};
// A packet number with the time it was received: the number is never 2^64 - 1.
template <>
struct SlimNone<std::pair<uint64_t, Instant>> {
  static constexpr std::pair<uint64_t, Instant> value{UINT64_MAX, Instant{Clock::time_point::min()}};
  static constexpr bool is_none(const std::pair<uint64_t, Instant>& v) noexcept { return v.first == UINT64_MAX; }
};

template <typename T>
class SlimOptional {
  template <typename U>
  static constexpr bool kFromValue = std::is_convertible_v<const U&, T> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, SlimOptional> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>;

 public:
  using value_type = T;

  constexpr SlimOptional() noexcept = default;
  constexpr SlimOptional(std::nullopt_t) noexcept {}
  // From a value of T or of a type converting to it (a duration of other units), as std::optional.
  template <typename U = T>
    requires(kFromValue<U>)
  constexpr SlimOptional(const U& v) noexcept : v_(v) {
    assert(has_value() && "a value stored in a SlimOptional is its type's sentinel");
  }
  constexpr SlimOptional(const std::optional<T>& o) noexcept : v_(o ? *o : kNone) {
    assert((!o || has_value()) && "a value stored in a SlimOptional is its type's sentinel");
  }

  constexpr SlimOptional& operator=(std::nullopt_t) noexcept {
    v_ = kNone;
    return *this;
  }
  template <typename U = T>
    requires(kFromValue<U>)
  constexpr SlimOptional& operator=(const U& v) noexcept {
    v_ = v;
    assert(has_value() && "a value stored in a SlimOptional is its type's sentinel");
    return *this;
  }
  constexpr SlimOptional& operator=(const std::optional<T>& o) noexcept {
    v_ = o ? *o : kNone;
    assert((!o || has_value()) && "a value stored in a SlimOptional is its type's sentinel");
    return *this;
  }

  constexpr bool has_value() const noexcept {
    if constexpr (requires { SlimNone<T>::is_none(v_); }) return !SlimNone<T>::is_none(v_);
    else return v_ != kNone;
  }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr const T& operator*() const noexcept { return v_; }
  constexpr T& operator*() noexcept { return v_; }
  constexpr const T* operator->() const noexcept { return &v_; }
  constexpr T* operator->() noexcept { return &v_; }
  constexpr T value_or(const T& other) const noexcept { return has_value() ? v_ : other; }
  constexpr void reset() noexcept { v_ = kNone; }
  constexpr T& emplace(const T& v) noexcept {
    v_ = v;
    assert(has_value() && "a value stored in a SlimOptional is its type's sentinel");
    return v_;
  }
  constexpr std::optional<T> get() const noexcept { return has_value() ? std::optional<T>(v_) : std::nullopt; }
  constexpr operator std::optional<T>() const noexcept { return get(); }

  friend constexpr bool operator==(const SlimOptional& a, const SlimOptional& b) noexcept { return a.v_ == b.v_; }
  // Against a value of any type comparable with T (a duration of other units), as std::optional.
  template <typename U>
    requires(!std::is_same_v<U, SlimOptional> && !std::is_same_v<U, std::nullopt_t> &&
             !std::is_same_v<U, std::optional<T>> && requires(const T& t, const U& u) { t == u; })
  friend constexpr bool operator==(const SlimOptional& a, const U& v) noexcept {
    return a.has_value() && a.v_ == v;
  }
  friend constexpr bool operator==(const SlimOptional& a, std::nullopt_t) noexcept { return !a.has_value(); }
  friend constexpr bool operator==(const SlimOptional& a, const std::optional<T>& o) noexcept { return a.get() == o; }

 private:
  static constexpr T kNone = SlimNone<T>::value;
  T v_ = kNone;
};

static_assert(sizeof(SlimOptional<uint64_t>) == 8 && sizeof(SlimOptional<Instant>) == 8 &&
              sizeof(SlimOptional<Duration>) == 8);

}  // namespace common
