#pragma once
// A notification without payload.
//
// notify_one wakes the oldest registered waiter, or stores one permit for the next waiter when
// nobody waits. notify_waiters wakes every waiter registered at that moment and stores nothing.
// A waiter counts from its registration (`Notify::waiter()`), so the usual pattern is:
// register, check the condition, then wait; a notification sent in between is not missed.
// Copies of a Notify share one state.
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/async/waker.hpp"

namespace common::async {

class Notify {
  struct Node;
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

  Waiter waiter() const;
  void notify_one() const;
  void notify_waiters() const;

 private:
  enum class State : uint8_t { Waiting, NotifiedOne, NotifiedAll, Observed };
  // A waiter's record, owned by its Waiter and linked into the waiting list while Waiting: one
  // allocation per wait, no list node or shared count beside it.
  struct Node {
    State state = State::Waiting;
    Waker waker;
    Node* prev = nullptr;
    Node* next = nullptr;
  };
  struct Inner {
    std::mutex mu;
    bool permit = false;
    Node* head = nullptr;  // oldest first
    Node* tail = nullptr;
    void push_back(Node* n);
    void unlink(Node* n);
    // Picks the oldest waiter, or stores the permit; returns the waker to call after unlocking.
    Waker notify_one_locked();
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace common::async
