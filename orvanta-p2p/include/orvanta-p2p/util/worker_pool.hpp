#pragma once
// The worker threads that run the one io_context, and how many of them take part at a time.
//
// Every thread idle inside the runtime is a thread the runtime wakes: it hands the event loop on
// to an idle thread each time it takes a handler off its queue, so at light load every network
// event costs a futex wake and a context switch on another core, for nothing. Threads beyond what
// the load needs therefore wait outside its reach, parked in a handler of our own, and come back
// as soon as the process's CPU use says the running ones are busy and they fall behind: their UDP
// receives keep finding full batches or, where little UDP is read, they hardly ever wait for work.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace orvanta_p2p::util {

// A tick's TCP stream receives, how many of them filled their buffer, and how many of those left
// a deep queue behind them.
struct StreamReceives {
  uint64_t receives = 0;
  uint64_t full = 0;
  uint64_t deep = 0;

  StreamReceives& operator+=(const StreamReceives& o) {
    receives += o.receives;
    full += o.full;
    deep += o.deep;
    return *this;
  }
  // What running totals grew by since `earlier`.
  StreamReceives operator-(const StreamReceives& earlier) const {
    return {receives - earlier.receives, full - earlier.full, deep - earlier.deep};
  }
};

// How many threads should run handlers, from how many do now, how many cores the process used
// over the last tick and how often its threads waited for work in it. One more once the running
// ones were nearly all busy for `kGrowTicks` ticks in a row (20 ms) and fell behind meanwhile
// (enough threads at once to bring their use below two thirds), one fewer after `kShrinkTicks`
// ticks in a row in which one fewer would still have had a good share of its cores idle. Never
// below one nor above `workers`. A second thread costs a futex wake and a context switch on most
// network events (the runtime hands the rest of each batch of completions to it, and interrupts
// the poll of a thread that waits in it), so a load one thread carries goes back to one thread
// rather than keeping two, and the short bursts a light load has all the time do not bring a
// second one in.
//
// Busy is not behind. Batching makes a relay cheaper per datagram the busier it is, so one thread
// that reads as a whole core can still carry its load with nothing lost (MASQUE over HTTP/2 at
// 120k datagrams/s), and a second one would halve what each core delivers. A thread that keeps up
// runs out of work now and then and waits for the kernel; one that falls behind always finds
// more queued. A busy streak therefore grows only if the running threads waited at most
// `kBehindWaits` times each over its ticks; otherwise a new streak starts.
//
// Few waits are not proof either: a thread relaying 30k-60k datagrams/s alone, nothing lost, has
// most 20 ms streaks at 0-5 waits, as it finds another datagram ready each time it finishes one,
// and a second thread costs 1.6 cores instead of one for the same load. Where UDP sockets were
// read in the streak, their queues say it: a thread that falls behind finds full receive batches
// most of the time (HTTP/3 relay at 120k datagrams/s on one thread: 100-160 of 130-320 receives
// per streak), one that keeps up hardly ever (at 60k: 0-1 of about 300, a burst now and then). A
// streak in which fewer than one receive in `kFullBatchShare` found a full batch therefore counts
// as kept up; one with fewer than `kUdpReceivesToJudge` UDP receives is judged by its waits alone,
// so that a trickle of UDP (keep-alives of idle QUIC peers) cannot hold a thread that falls behind
// on other work, HTTP/2 signalling say, to one thread.
//
// Full batches are not proof either, once a thread is nearly always busy: it then finds a batch
// queued at many receives and carries its load all the same, batching making it cheaper the busier
// it gets (HTTP/3 relay at 80k-100k datagrams/s on one thread: nothing lost, one core; two threads
// cost 1.4-1.8 cores for it). What a thread that falls behind leaves is datagrams that wait, so
// where the receives say how long their first datagram waited in the kernel, a streak also counts
// as kept up while fewer than one full receive in `kDeepShare` found it waiting long (see
// velk_udp::ReceiveBacklog) and fewer than one receive in `kMostlyFull` was full at all: a QUIC
// peer that the relay keeps waiting slows down by itself, so that its datagrams never wait long in
// the kernel, but then nearly every receive is full (one thread at 120k-140k: 55-75 %, against
// 10-40 % where it keeps up).
//
// UDP queues say nothing of a load that comes over TCP: MASQUE over HTTP/2 at 200k datagrams/s on
// one thread loses a tenth or more of them, while its UDP receives (the targets' answers, which
// come only as fast as the thread relays) read as kept up; two threads carry it. Its TLS streams'
// receives say it instead. One that falls behind fills its buffer in nearly every receive and
// leaves a quarter MiB or more queued behind a third or more of the full ones. One that keeps up
// can fill its buffer in most receives too (at 120k), but leaves that much behind one in ten at
// most. So a streak with at least `kStreamReceivesToJudge` stream receives, of which one in
// `kMostlyFull` or more filled its buffer and one full one in `kDeepShare` or more left a deep
// queue, shows a backlog, and `kDeepStreamStreaks` such streaks in a row fall behind whatever UDP
// says. Fewer do not: the queues a relay's clients build while their tunnels are set up, or while
// a busy machine holds the thread off its core for a moment, read so for a streak or two and are
// gone after; one that lasts 80 ms is a load the thread does not carry.
//
// The hand-offs also hide a load one fewer thread would carry: they inflate the use they cause,
// so two threads can read as well over one core, even as busy, while one alone would carry the
// load with room to spare. Running threads that do not fall behind for `probe_interval` ticks
// therefore try one fewer; a trial the load undoes at once (a grow within `kProbeFail` ticks)
// doubles the interval, up to `kProbeMax` (16 s), and one that holds resets it.
struct ActiveTarget {
  static constexpr double kGrowAbove = 0.9;   // of the running threads' cores
  static constexpr double kGrowTo = 0.66;     // use per running thread after growing
  static constexpr double kShrinkBelow = 0.7;  // of one fewer thread's cores
  static constexpr int kGrowTicks = 10;
  static constexpr int kShrinkTicks = 50;
  static constexpr unsigned kBehindWaits = 5;  // per running thread over a busy streak
  static constexpr uint64_t kFullBatchShare = 8;  // one receive in this many full: behind
  static constexpr uint64_t kUdpReceivesToJudge = 100;  // per busy streak (5k receives/s)
  static constexpr uint64_t kDeepShare = 4;  // of the full receives, one in this many deep: behind
  static constexpr uint64_t kMostlyFull = 2;  // one receive in this many full: behind, however fresh
  static constexpr uint64_t kStreamReceivesToJudge = 100;  // per busy streak
  static constexpr int kDeepStreamStreaks = 4;  // busy streaks in a row with deep stream queues: behind
  static constexpr int kProbeTicks = 250;
  static constexpr int kProbeMax = 8000;
  static constexpr int kProbeFail = 100;

  unsigned workers = 1;
  unsigned active = 1;
  // The current busy streak: what it saw so far.
  struct Streak {
    int ticks = 0;
    unsigned waits = 0;     // waits for work
    uint64_t receives = 0;  // UDP receives that returned datagrams
    uint64_t full = 0;      // of them, those that filled their batch
    uint64_t deep = 0;      // of those, the ones whose datagrams waited long
    bool depth_known = true;  // every tick said how long datagrams waited
    StreamReceives stream;  // TCP stream receives
  };
  Streak busy;
  int quiet_ticks = 0;
  int light_ticks = 0;  // ticks in a row in which the running threads kept up
  int deep_stream_streaks = 0;  // busy streaks in a row whose TCP streams left deep queues
  int probe_interval = kProbeTicks;
  int since_probe = -1;  // ticks since the last trial of one fewer thread; -1 when it is settled

  // Takes one tick's use (in cores), the times the running threads waited for work in it (none:
  // they never ran dry) and the UDP receives that returned datagrams in it with how many of them
  // filled their batch (none: no UDP to judge by) and how many of those found their datagrams
  // waiting long (none given: unknown, and full batches judge alone), and the TCP stream receives
  // in it, and gives the new number of running threads.
  unsigned next(double used_cores, unsigned waits = 0, uint64_t receives = 0, uint64_t full_receives = 0,
                std::optional<uint64_t> deep_receives = std::nullopt, StreamReceives stream = {});

 private:
  // `ticks` more in which the running threads kept up; a trial of one fewer once they add up.
  unsigned kept_up(int ticks);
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
  // The process's UDP receives that returned datagrams, those that filled their batch and those of
  // them whose datagrams waited long, and its TCP stream receives, those that filled their
  // buffer and those of them that left a deep queue, as running totals (see `ActiveTarget`).
  struct ReceiveTotals {
    uint64_t receives = 0;
    uint64_t full = 0;
    uint64_t deep = 0;
    StreamReceives stream;
  };
  using ReceiveProbe = std::function<ReceiveTotals()>;

  // Starts `workers` threads on `ioc`; all but one park at once and come back with load. Without
  // a probe the load watch judges by CPU use and waits alone.
  WorkerPool(boost::asio::io_context& ioc, unsigned workers, ReceiveProbe receives = {});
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
  const ReceiveProbe receives_;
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
