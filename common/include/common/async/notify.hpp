#pragma once
// A notification without payload.
//
// notify_one wakes the oldest registered waiter, or stores one permit for the next waiter when
// nobody waits. notify_waiters wakes every waiter registered at that moment and stores nothing.
// A waiter counts from its registration (`Notify::waiter()`), so the usual pattern is:
// register, check the condition, then wait; a notification sent in between is not missed.
// Copies of a Notify share one state.
//
// `LazyNotifyGroup` holds several such notifications in one shared record under one lock, for an
// owner with a few kinds of wait: one record instead of one per kind.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/small_mutex.hpp"
#include "common/async/waker.hpp"

namespace common::async {

template <std::size_t N>
class LazyNotifyGroup;
class LazyNotify;

class Notify {
  struct Node;
  struct List;
  struct Inner;

 public:
  // A registration for the next notification. Dropping a waiter that was picked by
  // notify_one without having observed it passes the notification on.
  class Waiter {
   public:
    Waiter(Waiter&& o) noexcept;
    Waiter& operator=(Waiter&&) = delete;
    Waiter(const Waiter&) = delete;
    ~Waiter();
    // True once notified (and then always); otherwise stores the waker for the notification.
    bool poll(const Waker& waker);

   private:
    friend class Notify;
    Waiter(std::shared_ptr<Inner> inner, std::unique_ptr<Node> node) : inner_(std::move(inner)), node_(std::move(node)) {}
    std::shared_ptr<Inner> inner_;
    std::unique_ptr<Node> node_;
  };

  Notify();

  Waiter waiter() const { return make_waiter(inner_, 0); }
  void notify_one() const;
  void notify_waiters() const { notify_waiters_of(*inner_, 0); }

 private:
  template <std::size_t N>
  friend class LazyNotifyGroup;
  friend class LazyNotify;
  // No record yet (see LazyNotify).
  struct Unmade {};
  explicit Notify(Unmade) {}

  enum class State : uint8_t { Waiting, NotifiedOne, NotifiedAll, Observed };
  // A waiter's record, owned by its Waiter and linked into its notification's waiting list while
  // Waiting: one allocation per wait, no list node or shared count beside it.
  struct Node {
    State state = State::Waiting;
    uint8_t list = 0;  // which of the record's notifications it waits for
    Waker waker;
    Node* prev = nullptr;
    Node* next = nullptr;
  };
  struct List {
    Node* head = nullptr;  // oldest first
    Node* tail = nullptr;
    void push_back(Node* n);
    void unlink(Node* n);
  };
  // The shared record: the lock, and the waiters of all its notifications in one list in the
  // order they registered (a record has a handful of waiters at most, so picking those of one
  // notification by a walk costs less than a list per notification kept in every record), with
  // the stored permits as bits of one word, in the room the lock leaves.
  struct Inner {
    common::SmallMutex mu;
    uint32_t permits = 0;  // bit i: notification i holds a permit
    List waiting;
    Inner() = default;
    Inner(const Inner&) = delete;
    // Picks the oldest waiter of notification `i`, or stores its permit; returns the waker to call
    // after unlocking.
    Waker notify_one_locked(uint8_t i);
    // Takes notification `i`'s permit if it holds one.
    bool take_permit(uint8_t i) {
      const uint32_t bit = uint32_t(1) << i;
      if (!(permits & bit)) return false;
      permits &= ~bit;
      return true;
    }
  };

  static std::shared_ptr<Inner> make_single();
  static Waiter make_waiter(const std::shared_ptr<Inner>& inner, uint8_t list);
  static void notify_waiters_of(Inner& inner, uint8_t list);

  std::shared_ptr<Inner> inner_;
};

// N notifications made when the first waiter of any registers: most records never wait on most
// of theirs. Used only with the owner's lock held, which orders the making against the notifying;
// with none made yet nobody waits, so notifying is a no-op.
template <std::size_t N>
class LazyNotifyGroup {
  static_assert(N > 0 && N <= 32);

 public:
  Notify::Waiter waiter(std::size_t i) {
    if (!inner_) inner_ = std::make_shared<Notify::Inner>();
    return Notify::make_waiter(inner_, static_cast<uint8_t>(i));
  }
  void notify_waiters(std::size_t i) const {
    if (inner_) Notify::notify_waiters_of(*inner_, static_cast<uint8_t>(i));
  }
  bool made() const { return static_cast<bool>(inner_); }

 private:
  std::shared_ptr<Notify::Inner> inner_;
};

}  // namespace common::async
