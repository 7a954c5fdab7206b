#include "orvanta-p2p/util/worker_pool.hpp"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>

namespace orvanta_p2p::util {

namespace {

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Times the process's other threads blocked so far: the workers' waits for work, give or take a
// thread parked or a lock waited for now and then. Two system calls, on the watch's own thread.
long other_threads_waits() {
  rusage process{}, self{};
  ::getrusage(RUSAGE_SELF, &process);
  ::getrusage(RUSAGE_THREAD, &self);
  return process.ru_nvcsw - self.ru_nvcsw;
}

}  // namespace

unsigned ActiveTarget::next(double used_cores, unsigned waits, uint64_t receives, uint64_t full_receives,
                            std::optional<uint64_t> deep_receives, StreamReceives stream) {
  active = std::clamp(active, 1u, std::max(workers, 1u));
  if (since_probe >= 0 && ++since_probe > kProbeFail) {  // the trial held
    probe_interval = kProbeTicks;
    since_probe = -1;
  }
  if (used_cores > kGrowAbove * active) {
    // Busy: whether the threads fell behind shows at the end of the streak.
    quiet_ticks = 0;
    busy.waits += waits;
    busy.receives += receives;
    busy.full += full_receives;
    busy.deep += deep_receives.value_or(0);
    busy.depth_known &= deep_receives.has_value();
    busy.stream += stream;
    if (++busy.ticks < kGrowTicks) return active;
    const Streak b = std::exchange(busy, Streak{});
    // Full batches in most receives are a backlog whatever their age says.
    const bool shallow = b.depth_known && b.deep * kDeepShare < b.full && b.full * kMostlyFull < b.receives;
    const bool udp_kept_up = b.receives >= kUdpReceivesToJudge && (b.full * kFullBatchShare < b.receives || shallow);
    const bool deep_streams = b.stream.receives >= kStreamReceivesToJudge && b.stream.full * kMostlyFull >= b.stream.receives &&
                              b.stream.deep * kDeepShare >= b.stream.full;
    deep_stream_streaks = deep_streams ? deep_stream_streaks + 1 : 0;
    const bool stream_behind = deep_stream_streaks >= kDeepStreamStreaks;
    const bool behind = b.waits <= kBehindWaits * active && (!udp_kept_up || stream_behind);
    if (!behind) return kept_up(kGrowTicks);
    light_ticks = 0;
    deep_stream_streaks = 0;
    if (active < workers) {
      const auto wanted = unsigned(std::ceil(used_cores / kGrowTo));
      active = std::min(workers, std::max(active + 1, wanted));
      if (since_probe >= 0) {  // the trial failed: wait longer before the next
        probe_interval = std::min(kProbeMax, 2 * probe_interval);
        since_probe = -1;
      }
    }
    return active;
  }
  busy = Streak{};
  deep_stream_streaks = 0;
  if (active > 1 && used_cores <= kShrinkBelow * (active - 1)) {
    light_ticks = 0;
    if (++quiet_ticks >= kShrinkTicks) {
      --active;
      quiet_ticks = 0;
    }
    return active;
  }
  quiet_ticks = 0;
  return kept_up(1);
}

unsigned ActiveTarget::kept_up(int ticks) {
  if (active <= 1) {
    light_ticks = 0;
    return active;
  }
  light_ticks += ticks;
  if (light_ticks >= probe_interval) {
    --active;
    light_ticks = 0;
    since_probe = 0;
  }
  return active;
}

double CpuUseMeter::add(TimePoint wall, double cpu_seconds) {
  if (count_ == ring_.size()) {  // the oldest goes; the window then spans the rest, still long enough
    first_ = (first_ + 1) % ring_.size();
    --count_;
  }
  ring_[(first_ + count_) % ring_.size()] = Reading{wall, cpu_seconds};
  ++count_;
  // The newest earlier reading that starts a window of kWindow or more; older ones are not needed
  // again.
  while (count_ > 2 && wall - ring_[(first_ + 1) % ring_.size()].wall >= kWindow) {
    first_ = (first_ + 1) % ring_.size();
    --count_;
  }
  const Reading& from = ring_[first_];
  const double elapsed = std::chrono::duration<double>(wall - from.wall).count();
  if (count_ < 2 || elapsed <= 0) return 0;
  return std::max(0.0, cpu_seconds - from.cpu) / elapsed;
}

WorkerPool::WorkerPool(boost::asio::io_context& ioc, unsigned workers, ReceiveProbe receives)
    : ioc_(ioc), workers_(std::max(workers, 1u)), receives_(std::move(receives)) {
  try {
    threads_.reserve(workers_);
    for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([&ioc = ioc_] { ioc.run(); });
    // With one thread there is nothing to park and nothing to watch.
    if (workers_ > 1) watcher_ = std::thread([this] { watch(); });
  } catch (...) {
    // The threads already started run the runtime until the process ends, which the caller does
    // at once on this error; a joinable thread left behind would end it by std::terminate.
    for (auto& t : threads_) t.detach();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  release();
  join();
}

void WorkerPool::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  parked_cv_.notify_all();
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void WorkerPool::join() {
  release();  // a parked thread would never return
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

unsigned WorkerPool::parked() const {
  std::lock_guard lock(mu_);
  return parked_;
}

unsigned WorkerPool::active_target() const {
  std::lock_guard lock(mu_);
  return target_;
}

// Runs as a handler: the thread stays inside the runtime, but one blocked in a handler of ours is
// not one the runtime wakes. It holds nothing meanwhile (a handler starts with the thread's own
// queue empty).
void WorkerPool::park() {
  std::unique_lock lock(mu_);
  --posted_;
  if (released_ || parked_ + 1 > workers_ - target_) return;
  ++parked_;
  parked_cv_.wait(lock, [this] { return released_ || parked_ > workers_ - target_; });
  --parked_;
}

void WorkerPool::apply_locked() {
  const unsigned want = workers_ - target_;
  if (parked_ > want) {
    for (unsigned i = want; i < parked_; ++i) parked_cv_.notify_one();
  } else {
    for (unsigned n = parked_ + posted_; n < want; ++n) {
      ++posted_;
      boost::asio::post(ioc_, [this] { park(); });
    }
  }
}

void WorkerPool::watch() {
  ActiveTarget at{.workers = workers_, .active = 1};
  CpuUseMeter meter;
  meter.add(std::chrono::steady_clock::now(), process_cpu_seconds());
  long waited = other_threads_waits();
  ReceiveTotals received = receives_ ? receives_() : ReceiveTotals{};
  std::unique_lock lock(mu_);
  target_ = at.active;
  apply_locked();
  auto interval = kTick;
  while (!released_) {
    if (watch_cv_.wait_for(lock, interval, [this] { return released_; })) break;
    const double used = meter.add(std::chrono::steady_clock::now(), process_cpu_seconds());
    const long now_waited = other_threads_waits();
    const auto waits = unsigned(std::clamp(now_waited - waited, 0L, long(std::numeric_limits<unsigned>::max())));
    waited = now_waited;
    const ReceiveTotals now_received = receives_ ? receives_() : ReceiveTotals{};
    const uint64_t receives = now_received.receives - received.receives;
    const uint64_t full = now_received.full - received.full;
    const uint64_t deep = now_received.deep - received.deep;
    const StreamReceives stream = now_received.stream - received.stream;
    received = now_received;
    target_ = receives_ ? at.next(used, waits, receives, full, deep, stream) : at.next(used, waits);
    interval = target_ > 1 || used > 0.5 ? kTick : used > kIdleCores ? 10 * kTick : 50 * kTick;
    apply_locked();
  }
}

}  // namespace orvanta_p2p::util
