/*
 * Puts a test in the place of the runtime and the network under an endpoint. Spawned tasks make
 * progress only inside poll or run, and time moves only through advance, which wakes the tasks
 * whose timers are due. The test and the socket share the script objects: queued messages and send
 * outcomes go in, and logged sends and offered batch sizes come out. A push wakes the waker left
 * by the last empty receive, which marks the driver's task, and the next poll of that task reads
 * the message and may answer through the sender.
 */
#pragma once
// A runtime the test drives by hand (manual clock, tasks polled on demand) and scripted sockets,
// so that driver passes can be counted and their budgets checked exactly.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/waker.hpp"
#include "velk/runtime.hpp"

namespace velk_test {

using common::Instant;
using common::async::Waker;

// Counts wakes without running anything, so a test can check that a waiter was notified.
struct Flag : common::async::Wakeable {
  std::atomic<int> wakes{0};
  void wake() override { wakes.fetch_add(1); }
};
inline std::pair<std::shared_ptr<Flag>, Waker> flag_waker() {
  auto f = std::make_shared<Flag>();
  return {f, Waker(f)};
}

// Declared ahead because the runtime keeps pointers to timers while a timer needs the complete
// runtime. The two runtime methods that need the full timer type are defined after it.
class ManualTimer;

class ManualRuntime final : public velk::RuntimeBinding {
 public:
  struct Task : common::async::Wakeable {
    velk::TaskBody body;
    // Further wakes before the next poll merge into it, since poll sets the whole count back to
    // zero.
    std::atomic<int> wakes{1};  // polled once at the start
    bool done = false;
    void wake() override { wakes.fetch_add(1); }
  };

  Instant clock;
  // Finished tasks stay in the list, so an index keeps naming the same task for the runtime's
  // whole life.
  std::vector<std::shared_ptr<Task>> tasks;
  // Not owned: a timer adds itself when constructed and removes itself when destroyed.
  std::vector<ManualTimer*> timers;

  explicit ManualRuntime(Instant start) : clock(start) {}
  std::string debug() const override { return "ManualRuntime"; }
  std::unique_ptr<velk::DriverTimer> create_timer(Instant deadline) override;
  // Runs the task's passes itself; the body is dropped with the task's.
  void spawn_task(std::shared_ptr<velk::RuntimeTask> task) override {
    // Ties drop_body to the lifetime of the callable stored below. It is held by a shared pointer,
    // so drop_body runs once, when the last copy of that callable is gone.
    struct Held {
      std::shared_ptr<velk::RuntimeTask> task;
      ~Held() { task->drop_body(); }
    };
    auto t = std::make_shared<Task>();
    t->body = [held = std::make_shared<Held>(std::move(task))](const Waker& self) { return held->task->run_pass(self); };
    tasks.push_back(t);
  }
  velk::IoResult<std::unique_ptr<velk::DatagramSocket>> adopt_socket(int) override {
    return std::unexpected(velk::IoError::other("no sockets here"));
  }
  Instant now() const override { return clock; }

  // Polls task `i` once if it was woken; true when it ran.
  bool poll(std::size_t i) {
    // Refers to the task object and not to the vector's slot, so it stays valid if the body spawns
    // a task and the vector grows.
    Task& t = *tasks.at(i);
    // The count is cleared before the body runs. A wake made during the pass therefore survives it
    // and leads to another poll.
    if (t.done || t.wakes.exchange(0) == 0) return false;
    if (t.body(Waker(tasks.at(i)))) {
      t.done = true;
      // Releases what the finished body holds, which also triggers drop_body.
      t.body = nullptr;
    }
    return true;
  }
  bool woken(std::size_t i) const { return tasks.at(i)->wakes.load() > 0; }
  bool done(std::size_t i) const { return tasks.at(i)->done; }
  // Polls every woken task until none is woken (at most `rounds` rounds).
  void run(int rounds = 100) {
    // The size is read again at each step, so a task spawned during a round is polled in that same
    // round. The limit on rounds ends the call even if a task keeps waking itself.
    for (int r = 0; r < rounds; ++r) {
      bool any = false;
      for (std::size_t i = 0; i < tasks.size(); ++i) any |= poll(i);
      if (!any) return;
    }
  }
  // Drops every task body, as a runtime that shuts down does.
  void drop_tasks() {
    for (auto& t : tasks) {
      t->done = true;
      // Moved into a local so that the body is destroyed at the end of this iteration, after its
      // task is marked done and can no longer be polled.
      velk::TaskBody b = std::move(t->body);
    }
  }
  void advance(common::Duration d);
};

class ManualTimer final : public velk::DriverTimer {
 public:
  ManualTimer(ManualRuntime& rt, Instant deadline) : rt_(rt), deadline_(deadline) { rt_.timers.push_back(this); }
  ~ManualTimer() override { std::erase(rt_.timers, this); }
  std::string debug() const override { return "ManualTimer"; }
  // Keeps the stored waker, so a task already waiting is woken at the new deadline.
  void reset(Instant deadline) override {
    deadline_ = deadline;
    ++resets;
  }
  // A deadline equal to the current time counts as reached. Otherwise the waker replaces the one
  // from the poll before.
  bool poll(const Waker& w) override {
    if (rt_.clock >= deadline_) return true;
    waker_ = w;
    return false;
  }
  void fire_if_due() {
    // The waker is taken out, so one waiting poll gets at most one wake.
    if (rt_.clock >= deadline_ && waker_) std::exchange(waker_, Waker{}).wake();
  }
  Instant deadline() const { return deadline_; }
  int resets = 0;

 private:
  ManualRuntime& rt_;
  Instant deadline_;
  Waker waker_;
};

inline std::unique_ptr<velk::DriverTimer> ManualRuntime::create_timer(Instant deadline) {
  return std::make_unique<ManualTimer>(*this, deadline);
}
inline void ManualRuntime::advance(common::Duration d) {
  clock += d;
  // Walks a copy, so a change to the list during a wake does not disturb the loop. Woken tasks do
  // not run here; the caller follows with run or poll.
  for (auto* t : std::vector<ManualTimer*>(timers)) t->fire_if_due();
}

// What a scripted sender saw.
struct SendRecord {
  std::vector<uint8_t> bytes;
  std::size_t segments = 1;
  bool accepted = true;  // false: answered pending or with an error
};

struct SendScript {
  enum class Outcome { Sent, Pending, Error };
  std::deque<Outcome> outcomes;  // per call; empty: Sent
  std::vector<SendRecord> log;
  std::size_t max_segments = 1;
  Waker pending_waker;
  // Lets a pending send go on.
  void release_pending() { std::exchange(pending_waker, Waker{}).wake(); }
};

class ScriptedSender final : public velk::DatagramSender {
 public:
  explicit ScriptedSender(std::shared_ptr<SendScript> s) : s_(std::move(s)) {}
  std::string debug() const override { return "ScriptedSender"; }
  velk_udp::Poll<void> poll_send(const velk_udp::Transmit& t, const Waker& waker) override {
    SendScript::Outcome o = SendScript::Outcome::Sent;
    if (!s_->outcomes.empty()) {
      o = s_->outcomes.front();
      s_->outcomes.pop_front();
    }
    SendRecord r;
    r.bytes.assign(t.contents.begin(), t.contents.end());
    // Rounds up, since the last segment may be short: 3,000 bytes in segments of 1,200 give (3000
    // + 1199) / 1200 = 3.
    r.segments = t.segment_size ? (t.contents.size() + *t.segment_size - 1) / *t.segment_size : 1;
    r.accepted = o == SendScript::Outcome::Sent;
    // Logged whatever the outcome, so a transmit that is tried again after a pending answer
    // appears twice.
    s_->log.push_back(std::move(r));
    switch (o) {
      case SendScript::Outcome::Sent: return velk::IoResult<void>{};
      case SendScript::Outcome::Pending: s_->pending_waker = waker; return std::nullopt;
      case SendScript::Outcome::Error: return velk::IoResult<void>(std::unexpected(velk::IoError::other("socket gone")));
    }
    return std::nullopt;
  }
  std::size_t max_transmit_segments() const override { return s_->max_segments; }

 private:
  std::shared_ptr<SendScript> s_;
};

// A socket whose received messages the test queues.
struct RecvScript {
  struct Message {
    std::vector<uint8_t> bytes;
    velk_udp::ReceiveMeta meta;
  };
  std::deque<Message> messages;
  std::optional<velk::IoError> error;  // returned once
  std::vector<std::size_t> batch_sizes;  // buffers offered per call
  std::size_t buffer_size = 0;           // bytes of each buffer
  Waker waker;
  // Adding to the queue directly leaves the driver asleep. To have several messages found at once,
  // add all but the last that way and push the last.
  void push(Message m) {
    messages.push_back(std::move(m));
    std::exchange(waker, Waker{}).wake();
  }
};

class ScriptedSocket final : public velk::DatagramSocket {
 public:
  ScriptedSocket(std::shared_ptr<RecvScript> r, std::shared_ptr<SendScript> s, common::SocketAddr local,
                 std::size_t gro = 1)
      : r_(std::move(r)), s_(std::move(s)), local_(local), gro_(gro) {}
  std::string debug() const override { return "ScriptedSocket"; }
  std::unique_ptr<velk::DatagramSender> create_sender() override { return std::make_unique<ScriptedSender>(s_); }
  velk_udp::Poll<std::size_t> poll_recv(std::span<const std::span<uint8_t>> bufs, std::span<velk_udp::ReceiveMeta> meta,
                                        const Waker& waker) override {
    r_->batch_sizes.push_back(bufs.size());
    if (!bufs.empty()) r_->buffer_size = bufs[0].size();
    // An error goes ahead of queued messages, which stay in place for the next call.
    if (r_->error) {
      auto e = std::move(*r_->error);
      r_->error.reset();
      return velk::IoResult<std::size_t>(std::unexpected(std::move(e)));
    }
    std::size_t n = 0;
    while (n < bufs.size() && !r_->messages.empty()) {
      auto& m = r_->messages.front();
      // A message has to fit its buffer, so a test with coalesced messages needs a matching
      // segment count.
      std::copy(m.bytes.begin(), m.bytes.end(), bufs[n].begin());
      meta[n] = m.meta;
      meta[n].len = m.bytes.size();
      if (meta[n].stride == 0) meta[n].stride = m.bytes.size();
      r_->messages.pop_front();
      ++n;
    }
    if (n > 0) return velk::IoResult<std::size_t>(n);
    // The waker is kept only when nothing was delivered. A driver that received messages has to
    // call again until it gets nothing before a push can wake it.
    r_->waker = waker;
    return std::nullopt;
  }
  velk::IoResult<common::SocketAddr> local_addr() const override { return local_; }
  std::size_t max_receive_segments() const override { return gro_; }
  bool may_fragment() const override { return false; }

 private:
  std::shared_ptr<RecvScript> r_;
  std::shared_ptr<SendScript> s_;
  common::SocketAddr local_;
  std::size_t gro_;
};

}  // namespace velk_test
