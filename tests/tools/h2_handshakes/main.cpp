// h2-handshakes: HTTP/2 peers that connect again and again, as peers behind one address that keep
// coming and going: each attempt is a TCP connect, the TLS handshake with the peer's key, the
// server's SETTINGS, CONNECT /signal and its ObservedAddress capsule (the peer is registered),
// then an orderly close. Counts the attempts that got that far, and why the others did not.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "h2_test_peer/keys.hpp"
#include "h2_test_peer/test_peer.hpp"
#include "tool_figures.hpp"

namespace {

using tool_figures::percentile;

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Runs a set of slots, one thread apiece, that repeat attempts against one server and tally the
// outcomes. main parses the options and makes the keys, then releases the slots together through
// the ready and go atomics. A slot walks through its own share of the keys, calls attempt and
// files the result under the mutex. The deadline is written before go is set and read after it,
// and the tallies are read without the lock only once the threads are joined.
const char* kUsage =
    "usage: h2-handshakes --target HOST:PORT [--peers P] [--at-once C] [--seconds S] [--attempts N]\n"
    "                     [--timeout S] [--pause-ms M] [--from IP] [--key-dir DIR]\n"
    "  P peers (8), each with a key of its own, connect to the server over TLS and HTTP/2 again and\n"
    "  again, C at a time (P; at most P): a TCP connect, the TLS handshake with the peer's key, the\n"
    "  server's SETTINGS, CONNECT /signal and its ObservedAddress capsule, then close_notify and\n"
    "  the FIN (reading until the server's end, 2 s at most). All C start together; each begins its\n"
    "  next attempt M ms (0; at least 20 after a failed connect) after its last ended, for S\n"
    "  seconds (30) or until N attempts (0: no bound) have begun; the attempts under way then end\n"
    "  as they do. An attempt has S' seconds (--timeout, 10) to register. Slot i takes the keys i,\n"
    "  i+C, i+2C, ... in turn, so no two attempts of one key run at once. --from IP connects from\n"
    "  that local address. Keys are made under --key-dir (a scratch directory by default) with\n"
    "  certtool and kept there.\n"
    "  Prints the attempts begun and completed, the p50/p90/max ms of the completed ones (from the\n"
    "  connect to the ObservedAddress capsule), how many of the peers' first attempts completed,\n"
    "  and each reason for a failure with its count and its p50 ms from the connect.\n";

struct Options {
  std::string host;
  uint16_t port = 0;
  unsigned peers = 8;
  unsigned at_once = 0;  // 0: P
  double seconds = 30;
  uint64_t attempts = 0;
  double timeout = 10;
  double pause_ms = 0;
  std::optional<std::string> from;
  // Left empty when --key-dir is absent; main then fills in a scratch directory before the keys
  // are made.
  std::string key_dir;
};

std::optional<double> number(const std::string& text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be consumed, so "5x" is refused. Writing the test as !(d >= 0) refuses NaN
  // as well as negative numbers.
  if (ec != std::errc{} || end != text.data() + text.size() || !(d >= 0)) return std::nullopt;
  return d;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  // Options come as name and value, so with the program name argc must be odd. A lone --help also
  // ends here, and main recognises it afterwards.
  if (argc % 2 == 0) return std::nullopt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--target") {
      // The last colon splits off the port, so an IPv6 address keeps its own: "[::1]:8443" gives
      // "[::1]" and 8443, and the brackets are then stripped to "::1".
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) return std::nullopt;
      o.host = v.substr(0, colon);
      if (o.host.size() > 2 && o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
      auto p = number(v.substr(colon + 1));
      if (!p || *p < 1 || *p > 65535) return std::nullopt;
      o.port = uint16_t(*p);
    } else if (a == "--from") {
      o.from = v;
    } else if (a == "--key-dir") {
      o.key_dir = v;
    } else {
      auto n = number(v);
      if (!n) return std::nullopt;
      // Out-of-range counts are clamped, not refused: --peers 0 becomes 1. An explicit --at-once 0
      // also becomes 1, whereas leaving the option out means P.
      if (a == "--peers") o.peers = unsigned(std::clamp(*n, 1.0, 10000.0));
      else if (a == "--at-once") o.at_once = unsigned(std::clamp(*n, 1.0, 10000.0));
      else if (a == "--seconds") o.seconds = *n;
      else if (a == "--attempts") o.attempts = uint64_t(*n);
      else if (a == "--timeout") o.timeout = std::max(0.1, *n);
      else if (a == "--pause-ms") o.pause_ms = *n;
      else return std::nullopt;
    }
  }
  // A given target has a port of at least 1, so 0 here means that --target is missing.
  if (o.port == 0) return std::nullopt;
  // With C no larger than P, each slot number is a valid key index and the slots' shares of the
  // keys stay disjoint.
  if (o.at_once == 0 || o.at_once > o.peers) o.at_once = o.peers;
  return o;
}

// How long a slot waits after its connect failed, at least.
constexpr double kNoConnectionPauseMs = 20;

struct Attempt {
  std::string failure;  // empty when the peer registered
  double ms = 0;        // from the connect to the ObservedAddress capsule, or to the failure
  bool no_connection = false;  // the connect itself failed (the server gone, say)
};

// Makes one connection and walks it through the registration steps, stopping at the first that
// fails. One deadline covers the steps together, and the wording of the failure is the key under
// which main groups it.
Attempt attempt(const Options& o, const h2_test_peer::KeyFiles& key) {
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
  auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  // Hands the next step what remains of the time: with a timeout of 10 s and 3 s gone it gives
  // 7000 ms. Past the deadline it still gives 1 ms, so a wait is never zero or negative.
  auto left = [&] { return std::max(Millis(1), std::chrono::duration_cast<Millis>(deadline - Clock::now())); };
  h2_test_peer::PeerOptions options{key.key, key.pub};
  options.local_address = o.from;
  auto peer = h2_test_peer::TestPeer::connect(o.host, o.port, options, left());
  // Whatever error connect returns counts as no connection, which makes the slot pause before its
  // next attempt.
  if (!peer) return {peer.error(), since(), true};
  auto& p = **peer;
  std::string failure;
  // At each step closed() tells a connection that has ended from a server that is merely slow, so
  // it must be asked before our own close below.
  if (!p.wait_settings(left())) {
    failure = p.closed() ? "closed before SETTINGS" : "no SETTINGS in time";
  } else if (const int32_t sid = p.open_signal(left()); sid < 0) {
    failure = p.closed() ? "closed before /signal was answered" : "/signal not accepted in time";
  } else if (!p.next_capsule(sid, left())) {
    failure = p.closed() ? "closed before the ObservedAddress capsule" : "no ObservedAddress capsule in time";
  }
  // Taken before the close, which may last up to 2 s and must not count as time to register.
  const double ms = since();
  if (!p.closed()) p.close_gracefully(Millis(2000));
  return {failure, ms};
}

// The tally for one reason text; ms holds one entry per counted failure, for the median.
struct Failure {
  uint64_t count = 0;
  std::vector<double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse(argc, argv);
  if (!parsed) {
    const bool help = argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  Options o = *parsed;
  // Line buffering lets each line out as it is finished, even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (o.key_dir.empty()) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/h2-handshakes-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    o.key_dir = tmpl;
  }
  // The keys are made before the clock starts, so certtool's time is not part of the run.
  auto made = h2_test_peer::ed25519_keys(o.key_dir, "peer", o.peers);
  if (!made) {
    std::fprintf(stderr, "error: cannot make keys under %s (certtool)\n", o.key_dir.c_str());
    return 1;
  }
  const std::vector<h2_test_peer::KeyFiles> keys = std::move(*made);

  std::mutex mu;
  std::vector<double> ok_ms;
  std::map<std::string, Failure> failures;
  // Sized to the number of peers up front, so the slots never resize it.
  std::vector<int> first(o.peers, -1);  // per key: -1 not tried, 0 failed, 1 completed
  std::atomic<uint64_t> begun{0};
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start, end;
  std::vector<std::thread> slots;
  for (unsigned s = 0; s < o.at_once; ++s)
    slots.emplace_back([&, s] {
      // A slot reports in, then spins until go. main waits for the full count before it takes the
      // start time, so creating the threads costs none of the S seconds and the first connects
      // fall together.
      ++ready;
      while (!go.load()) std::this_thread::yield();
      // Steps by C and wraps back to s. With 8 peers and C = 3, slot 0 takes keys 0, 3, 6, 0, slot
      // 1 takes 1, 4, 7, 1 and slot 2 takes 2, 5, 2.
      for (unsigned k = s;; k = k + o.at_once < o.peers ? k + o.at_once : s) {
        if (Clock::now() >= end) return;
        // fetch_add hands out distinct numbers, so exactly N attempts can start: with N = 5 the
        // values 0 to 4 go ahead, and a slot that draws 5 or more leaves.
        if (o.attempts > 0 && begun.fetch_add(1) >= o.attempts) return;
        if (o.attempts == 0) begun.fetch_add(1);
        const auto [failure, ms, no_connection] = attempt(o, keys[k]);
        {
          std::lock_guard l(mu);
          // Written once per key; later attempts with the same key leave the first outcome as it
          // is.
          if (first[k] < 0) first[k] = failure.empty() ? 1 : 0;
          if (failure.empty()) {
            ok_ms.push_back(ms);
          } else {
            auto& f = failures[failure];
            ++f.count;
            f.ms.push_back(ms);
          }
        }
        // A refused connect comes back at once: without a pause many slots would spin on a server
        // that has stopped listening, starving it (and its drain) of the processors.
        const double pause = no_connection ? std::max(o.pause_ms, kNoConnectionPauseMs) : o.pause_ms;
        // Sleeps outside the lock, so a pausing slot does not hold up the others' results.
        if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pause));
      }
    });
  while (ready.load() < o.at_once) std::this_thread::yield();
  start = Clock::now();
  // Must be set before go, because the slots read it without a lock as soon as they are released.
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  go = true;
  for (auto& t : slots) t.join();
  // Includes attempts that were still under way at the deadline and any last pause, so it can
  // exceed S.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();

  uint64_t failed = 0;
  for (const auto& [why, f] : failures) failed += f.count;
  const uint64_t attempted = ok_ms.size() + failed;
  unsigned first_tried = 0, first_ok = 0;
  for (int r : first) {
    // Keys that no slot got round to stay at -1 and are left out: with 8 peers and --attempts 5,
    // at most 5 count as tried.
    first_tried += r >= 0;
    first_ok += r == 1;
  }
  // The guard avoids 0/0 when no attempt was made, as with --seconds 0.
  const double share = attempted ? 100.0 * double(ok_ms.size()) / double(attempted) : 0.0;
  std::printf("attempted=%llu completed=%zu (%.1f %%) failed=%llu in %.1f s, completed p50_ms=%.0f p90_ms=%.0f "
              "max_ms=%.0f\n",
              (unsigned long long)attempted, ok_ms.size(), share, (unsigned long long)failed, secs,
              percentile(ok_ms, 0.5), percentile(ok_ms, 0.9), percentile(ok_ms, 1.0));
  std::printf("first attempts: completed=%u of %u peers\n", first_ok, first_tried);
  for (const auto& [why, f] : failures)
    std::printf("failed count=%llu p50_ms=%.0f reason=%s\n", (unsigned long long)f.count, percentile(f.ms, 0.5),
                why.c_str());
  return 0;
}
