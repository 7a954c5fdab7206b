#pragma once
// An optional value kept in a box of its own: one pointer in the owning record while empty. For
// large fields that most records never fill (a migration's previous path, a tunnel table, a close
// reason), so that the many records that never need them stay small. Reads as std::optional does.
#include <memory>
#include <optional>
#include <utility>

namespace common {

template <typename T>
class BoxedOptional {
 public:
  BoxedOptional() = default;
  BoxedOptional(std::nullopt_t) noexcept {}
  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
  BoxedOptional(const BoxedOptional& o) : box_(o.box_ ? std::make_unique<T>(*o.box_) : nullptr) {}
  BoxedOptional& operator=(const BoxedOptional& o) {
    if (this != &o) box_ = o.box_ ? std::make_unique<T>(*o.box_) : nullptr;
    return *this;
  }

  // Into the box already there: a field updated again and again allocates once.
  BoxedOptional& operator=(T v) {
    if (box_) *box_ = std::move(v);
    else box_ = std::make_unique<T>(std::move(v));
    return *this;
  }

  template <typename... Args>
  T& emplace(Args&&... args) {
    box_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *box_;
  }
  void reset() noexcept { box_.reset(); }
  bool has_value() const noexcept { return box_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() { return *box_; }
  const T& operator*() const { return *box_; }
  T* operator->() { return box_.get(); }
  const T* operator->() const { return box_.get(); }
  friend bool operator==(const BoxedOptional& a, const T& v) { return a.has_value() && *a == v; }
  friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const BoxedOptional& a, std::nullopt_t) { return !a.has_value(); }

 private:
  std::unique_ptr<T> box_;
};

}  // namespace common
