#pragma once
// An optional value in a box that outlives the value: filled and emptied again and again while its
// owner is busy (a write in flight, say), it allocates once; an idle owner gives the empty box
// back, and the next value makes it again. One pointer in the owning record while there is no box.
#include <memory>
#include <optional>
#include <utility>

namespace common {

template <typename T>
class KeptBox {
 public:
  explicit operator bool() const noexcept { return has_value(); }
  bool has_value() const noexcept { return box_ && box_->has_value(); }
  T& operator*() { return **box_; }
  const T& operator*() const { return **box_; }
  T* operator->() { return &**box_; }
  const T* operator->() const { return &**box_; }
  template <typename... Args>
  T& emplace(Args&&... args) {
    if (!box_) box_ = std::make_unique<std::optional<T>>();
    return box_->emplace(std::forward<Args>(args)...);
  }
  // Empties the value; the box stays for the next one.
  void reset() noexcept {
    if (box_) box_->reset();
  }
  // Gives the box back unless it holds a value.
  void release_idle() noexcept {
    if (box_ && !box_->has_value()) box_.reset();
  }
  bool boxed() const noexcept { return box_ != nullptr; }

 private:
  std::unique_ptr<std::optional<T>> box_;
};

}  // namespace common
