#pragma once
// The worker threads that run the one io_context, and how many of them take part at a time.
//
// Every thread idle inside the runtime is a thread the runtime wakes: it hands the event loop on
// to an idle thread each time it takes a handler off its queue, so at light load every network
// event costs a futex wake and a context switch on another core, for nothing. Threads beyond what
// the load needs therefore wait outside its reach, parked in a handler of our own, and come back
// as soon as the process's CPU use says the running ones are busy.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace orvanta_p2p::util {

// How many threads should run handlers, from how many do now and how many cores the process used
// over the last tick. One more once the running ones were nearly all busy for `kGrowTicks` ticks
// in a row (20 ms; enough threads at once to bring their use below two thirds), one fewer after
// `kShrinkTicks` ticks in a row in which one fewer would still have had a good share of its cores
// idle. Never below one nor above `workers`. A second thread costs a futex wake and a context
// switch on most network events (the runtime hands the rest of each batch of completions to it),
// so a load one thread carries at two thirds goes back to one thread rather than keeping two
// half busy, and the short bursts a light load has all the time do not bring a second one in.
//
// That cost also hides a load one fewer thread would carry: the hand-offs inflate the use they
// cause, so two threads can stay above what the shrink rule asks while one alone would be well
// under its grow threshold. Running threads that stay under `kProbeBelow` each for
// `probe_interval` ticks therefore try one fewer; a trial the load undoes at once (a grow within
// `kProbeFail` ticks) doubles the interval, up to `kProbeMax` (16 s), and one that holds resets it.
struct ActiveTarget {
  static constexpr double kGrowAbove = 0.9;   // of the running threads' cores
  static constexpr double kGrowTo = 0.66;     // use per running thread after growing
  static constexpr double kShrinkBelow = 0.7;  // of one fewer thread's cores
  static constexpr int kGrowTicks = 10;
  static constexpr int kShrinkTicks = 50;
  static constexpr double kProbeBelow = 0.65;  // use per running thread
  static constexpr int kProbeTicks = 250;
  static constexpr int kProbeMax = 8000;
  static constexpr int kProbeFail = 100;

  unsigned workers = 1;
  unsigned active = 1;
  int busy_ticks = 0;
  int quiet_ticks = 0;
  int light_ticks = 0;
  int probe_interval = kProbeTicks;
  int since_probe = -1;  // ticks since the last trial of one fewer thread; -1 when it is settled

  // Takes one tick's use (in cores) and gives the new number of running threads.
  unsigned next(double used_cores);
};

// The process's CPU use, in cores, over the last few milliseconds. The kernel credits a running
// thread's time to the process clock only at its scheduler tick (every 4 ms here), so one thread
// busy all the time reads as about nothing and about two cores on alternate 2 ms ticks: judged
// tick by tick, a saturated thread never looked busy ten ticks in a row, and a server that needed
// a second thread never got it. Over a window of a few scheduler ticks it reads as the one core
// it is.
class CpuUseMeter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kWindow{12};

  // Takes a reading (wall time, process CPU seconds) and gives the cores used since the newest
  // earlier reading at least `kWindow` old (since the oldest one kept while there is none). The
  // first reading gives 0.
  double add(TimePoint wall, double cpu_seconds);

 private:
  struct Reading {
    TimePoint wall;
    double cpu = 0;
  };
  std::array<Reading, 16> ring_{};
  std::size_t first_ = 0;  // oldest reading kept
  std::size_t count_ = 0;
};

class WorkerPool {
 public:
  // Starts `workers` threads on `ioc`; all but one park at once and come back with load.
  WorkerPool(boost::asio::io_context& ioc, unsigned workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Brings every parked thread back and ends the load watch; the threads then run until the
  // io_context stops or runs out of work, and `join` (which releases first) waits for them.
  void release();
  void join();

  // Threads currently parked (for tests).
  unsigned parked() const;
  unsigned active_target() const;

  // The watch looks every tick while more than one thread runs or the one is half busy; a lightly
  // loaded server is looked at every 10 ticks, an idle one every 50 (each look costs a wake-up).
  static constexpr std::chrono::milliseconds kTick{2};
  static constexpr double kIdleCores = 0.05;

 private:
  void watch();
  void park();
  // Posts park handlers or wakes parked threads until their number matches the target.
  void apply_locked();

  boost::asio::io_context& ioc_;
  const unsigned workers_;
  mutable std::mutex mu_;
  std::condition_variable parked_cv_;
  std::condition_variable watch_cv_;
  unsigned target_ = 1;   // threads that should run handlers
  unsigned parked_ = 0;   // threads waiting in `park`
  unsigned posted_ = 0;   // park handlers not yet run
  bool released_ = false;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace orvanta_p2p::util
