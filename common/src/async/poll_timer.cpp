#include "common/async/poll_timer.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/small_mutex.hpp"

namespace common::async {

namespace asio = boost::asio;

namespace {
// Owners one handler run wakes at most: more due at once are left to a run right after it, so
// that the handler's room is fixed and waking allocates nothing.
constexpr std::size_t kWakesPerRun = 16;

Clock::rep ticks(Instant at) { return at.tp.time_since_epoch().count(); }
Instant instant(Clock::rep t) { return Instant{Clock::time_point{Clock::duration{t}}}; }
}  // namespace

// The timers' deadlines in a binary min-heap, with one runtime wait for the earliest. Every field
// is under `mu`, taken by the owners' polls and by the wait's handler, which may run on another
// thread. The runtime timer object lives in the derived record, typed for its executor.
struct PollTimer::Heap {
  struct Slot {
    Clock::rep at;
    PollTimer* owner;
  };

  virtual ~Heap() = default;
  // Under `mu`: starts the runtime wait ending at `at` (cancelling a pending one, whose handler
  // then does nothing); or cancels it; or lets go of the runtime timer for good.
  virtual void start_wait(Instant at, uint64_t gen) = 0;
  virtual void cancel_wait() = 0;
  virtual void drop_timer() = 0;

  void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // A reference held by a pending wait's handler.
  class Ref {
   public:
    explicit Ref(Heap* h) : h_(h) { h_->retain(); }
    Ref(Ref&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Ref(const Ref& o) : h_(o.h_) {
      if (h_) h_->retain();
    }
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
      if (h_) h_->release();
    }
    Heap* operator->() const { return h_; }

   private:
    Heap* h_;
  };

  // ---- the heap, under `mu` ----
  void place(std::size_t i, Slot s) {
    slots[i] = s;
    s.owner->slot_.store(uint32_t(i), std::memory_order_release);
  }
  void sift_up(std::size_t i) {
    Slot s = slots[i];
    while (i > 0) {
      std::size_t parent = (i - 1) / 2;
      if (slots[parent].at <= s.at) break;
      place(i, slots[parent]);
      i = parent;
    }
    place(i, s);
  }
  void sift_down(std::size_t i) {
    Slot s = slots[i];
    const std::size_t n = slots.size();
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && slots[child + 1].at < slots[child].at) ++child;
      if (s.at <= slots[child].at) break;
      place(i, slots[child]);
      i = child;
    }
    place(i, s);
  }
  void push(PollTimer* t, Clock::rep at) {
    slots.push_back(Slot{at, t});
    sift_up(slots.size() - 1);
  }
  void remove(std::size_t i) {
    slots[i].owner->slot_.store(kNotArmed, std::memory_order_release);
    Slot last = slots.back();
    slots.pop_back();
    if (i == slots.size()) return;
    slots[i] = last;
    // The moved entry goes whichever way its deadline says.
    if (i > 0 && slots[(i - 1) / 2].at > last.at) sift_up(i);
    else sift_down(i);
  }

  // Under `mu`: the runtime wait ends no later than the earliest entry; with no entry left it is
  // cancelled, so that an idle runtime is left with nothing pending.
  void rearm() {
    if (closed) return;
    if (slots.empty()) {
      if (waiting) {
        waiting = false;
        ++generation;
        cancel_wait();
      }
      return;
    }
    const Clock::rep top = slots.front().at;
    if (waiting && wait_at <= top) return;
    wait_at = top;
    waiting = true;
    start_wait(instant(top), ++generation);
  }

  // The handler of the wait of generation `gen`.
  void completed(const boost::system::error_code& ec, uint64_t gen) {
    if (ec) return;  // cancelled: re-armed, emptied, or the runtime shuts down
    std::array<Waker, kWakesPerRun> due;
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      // A wait that completed just before a re-arm could cancel it: the newer wait stands.
      if (gen != generation) return;
      waiting = false;
      const Clock::rep now = ticks(Instant::now());
      while (!slots.empty() && slots.front().at <= now) {
        PollTimer* t = slots.front().owner;
        // The owner moved its deadline later meanwhile: its entry waits for the rest without
        // waking it.
        const Clock::rep wanted = t->wanted_.load(std::memory_order_acquire);
        if (wanted > now) {
          slots.front().at = wanted;
          sift_down(0);
          continue;
        }
        if (n == due.size()) break;  // the rest at once, in the next run
        due[n++] = t->waker_;
        remove(0);
      }
      rearm();
    }
    // The first owner's pass may run right here; the others are queued.
    for (std::size_t i = 1; i < n; ++i) due[i].wake();
    if (n > 0) due[0].wake_from_handler();
  }

  std::atomic<uint32_t> refs{0};
  common::SmallMutex mu;
  bool waiting = false;  // a runtime wait is pending (or ended and its handler has yet to run)
  bool closed = false;   // the runtime shut down: no wait is armed any more
  Clock::rep wait_at = 0;  // where the pending runtime wait ends, while `waiting`
  uint64_t generation = 0;  // of the pending runtime wait
  std::vector<Slot> slots;
};

namespace {

template <typename Timer>
struct TimerHeap final : PollTimer::Heap {
  template <typename Executor>
  explicit TimerHeap(Executor executor) : timer(std::in_place, std::move(executor)) {}

  void start_wait(Instant at, uint64_t gen) override {
    timer->expires_at(at.tp);
    timer->async_wait([self = Ref(this), gen](const boost::system::error_code& ec) { self->completed(ec, gen); });
  }
  void cancel_wait() override { timer->cancel(); }
  void drop_timer() override { timer.reset(); }

  std::optional<Timer> timer;
};

using IoTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                           asio::io_context::executor_type>;

// The heap of one io_context's timers. On shutdown it arms nothing more, and it lets go of its
// runtime timer with the io_context even if some owner still holds the heap.
class TimerHeapService final : public asio::execution_context::service {
 public:
  using key_type = TimerHeapService;
  static inline asio::execution_context::id id;

  explicit TimerHeapService(asio::io_context& io) : asio::execution_context::service(io), heap_(new TimerHeap<IoTimer>(io.get_executor())) {
    heap_->retain();
  }
  ~TimerHeapService() override {
    {
      std::lock_guard lock(heap_->mu);
      heap_->closed = true;
      heap_->drop_timer();
    }
    heap_->release();
  }
  PollTimer::Heap* heap() const { return heap_; }

 private:
  void shutdown() override {
    std::lock_guard lock(heap_->mu);
    heap_->closed = true;
  }

  PollTimer::Heap* heap_;
};

PollTimer::Heap* heap_for(asio::any_io_executor executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::use_service<TimerHeapService>(io->context()).heap();
  }
  // Another kind of executor: a heap of this timer alone, its wait on that executor.
  return new TimerHeap<asio::steady_timer>(std::move(executor));
}

}  // namespace

PollTimer::PollTimer(asio::any_io_executor executor) : heap_(heap_for(std::move(executor))) { heap_->retain(); }

PollTimer::~PollTimer() {
  {
    std::lock_guard lock(heap_->mu);
    if (uint32_t slot = slot_.load(std::memory_order_relaxed); slot != kNotArmed) {
      heap_->remove(slot);
      heap_->rearm();
    }
  }
  // The waker goes after the lock: it may hold the last reference of a task whose end drops
  // other timers.
  heap_->release();
}

bool PollTimer::poll(Instant deadline, const Waker& waker) {
  if (Instant::now() >= deadline) return true;
  const Clock::rep d = ticks(deadline);
  // A wait armed no later than the deadline carries on to it by itself: armed entries end no
  // later than the owner's latest deadline, so one moved later needs only that deadline told.
  if (slot_.load(std::memory_order_acquire) != kNotArmed && d >= wanted_.load(std::memory_order_relaxed) &&
      waker_.will_wake(waker)) {
    wanted_.store(d, std::memory_order_release);
    return false;
  }
  Waker old;  // dropped after the lock, for the same reason as in the destructor
  std::lock_guard lock(heap_->mu);
  if (!waker_.will_wake(waker)) {
    old = std::move(waker_);
    waker_ = waker;
  }
  wanted_.store(d, std::memory_order_release);
  if (uint32_t slot = slot_.load(std::memory_order_relaxed); slot != kNotArmed) {
    // A wait that ends no later than the deadline (even one that ended and whose handler has
    // yet to run) carries on to it by itself.
    if (heap_->slots[slot].at <= d) return false;
    heap_->slots[slot].at = d;
    heap_->sift_up(slot);
  } else {
    heap_->push(this, d);
  }
  heap_->rearm();
  return false;
}

}  // namespace common::async
