// closing-senders: HTTP/2 peers that each open /signal, send one Offer to a single HTTP/3 receiver
// and close their connection a few milliseconds later, C of them at a time, N in all. Counts which
// Offers reached the receiver, and names the senders of those that did not (their local port, for
// the server's log and a capture), with how many bytes each left unread in its socket when it
// closed: a socket closed with bytes unread in it ends with a TCP reset instead of a FIN.
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "h2_test_peer/keys.hpp"
#include "h2_test_peer/test_peer.hpp"
#include "load_options.hpp"
#include "signal_client.hpp"

namespace {

using namespace quic_test_peer;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Each value picks a branch of the switch at the end of a worker's loop body. AsIs has no call
// there: the connection closes when the peer object goes out of scope.
enum class CloseMode { AsIs, Graceful, Abrupt, Reset };

// parse() fills this once, and the workers only read it afterwards. The receiver connects by
// `target`, the senders by `host` and `port`, which parse() derives from `target`, so both reach
// the same server address.
struct Options {
  Address target;
  std::string host;
  uint16_t port = 0;
  unsigned senders = 400;
  unsigned at_once = 16;
  uint64_t bytes = 200;
  double close_after_ms = 10;
  unsigned keys = 0;  // 0: one per sender
  CloseMode close = CloseMode::Graceful;
  double timeout_s = 10;
  std::string key_dir;
  // Zero means no signal is sent to any process.
  long stop_server = 0;
  unsigned sources = 1;  // local addresses 127.0.0.1 on, in turn
};

const char* kUsage =
    "usage: closing-senders --target ADDR:PORT [--senders N] [--at-once C] [--bytes B] [--close-after-ms M]\n"
    "                       [--keys K] [--close as-is|graceful|abrupt|reset] [--timeout S] [--key-dir DIR]\n"
    "                       [--stop-server PID] [--sources N]\n"
    "  One HTTP/3 peer opens /signal and reads; N HTTP/2 peers (400), C at a time (16), each open\n"
    "  /signal, wait for their observed address, send the HTTP/3 peer one Offer of about B bytes\n"
    "  (200), read for M ms (10) and close. --close graceful (the default) sends close_notify and\n"
    "  the FIN and reads until the server's end; as-is sends close_notify and closes the socket at\n"
    "  once (a reset when bytes came meanwhile), as the test peer's destructor does; abrupt closes\n"
    "  the socket alone; reset closes it with a TCP reset. --stop-server PID stops the server (SIGSTOP) from\n"
    "  before each Offer until the sender has closed (graceful: until its close_notify is out),\n"
    "  as a server that gets no CPU meanwhile.\n"
    "  --keys K: the senders share K keys in turn (0: a key each; a sender whose key a later one\n"
    "  takes over is closed by the server). Keys are made under --key-dir (a scratch directory by\n"
    "  default) and kept there for later runs. Prints the Offers delivered within S s (10) after\n"
    "  the last was sent, and each lost one's sender. --sources N: the senders come from N loopback\n"
    "  addresses in turn (1), 127.0.0.1, 127.0.0.2, ...\n";

// Returns nothing for an unknown option, a malformed value or a limit broken below. Text options
// are matched first, because whatever falls through to number_option() must be a number.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  const bool ok = read_load_options(argc, argv, o.target, [&](const std::string& a, const std::string& v) {
    if (a == "--close") {
      if (v == "as-is") o.close = CloseMode::AsIs;
      else if (v == "graceful") o.close = CloseMode::Graceful;
      else if (v == "abrupt") o.close = CloseMode::Abrupt;
      else if (v == "reset") o.close = CloseMode::Reset;
      else return false;
      return true;
    }
    if (a == "--key-dir") {
      o.key_dir = v;
      return true;
    }
    auto n = number_option(v);
    if (!n) return false;
    if (a == "--senders") o.senders = unsigned(*n);
    else if (a == "--at-once") o.at_once = std::max(1u, unsigned(*n));
    else if (a == "--bytes") o.bytes = uint64_t(*n);
    else if (a == "--close-after-ms") o.close_after_ms = *n;
    else if (a == "--keys") o.keys = unsigned(*n);
    else if (a == "--timeout") o.timeout_s = *n;
    else if (a == "--stop-server") o.stop_server = long(*n);
    else if (a == "--sources") o.sources = std::clamp(unsigned(*n), 1u, 60000u);
    else return false;
    return true;
  });
  if (!ok || o.senders == 0 || o.bytes > 65000) return std::nullopt;
  // The HTTP/2 peer connects by host text and port.
  char host[64] = "";
  const auto& ss = o.target.storage;
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    o.port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    o.port = ntohs(v6->sin6_port);
  }
  o.host = host;
  return o;
}

// One slot per sender, written only by the worker that drew its index and read by main after the
// workers are joined, so it needs no lock. `sent` false with an empty `failure` means that the
// send itself failed.
struct Sent {
  bool sent = false;
  uint16_t port = 0;
  std::size_t unread_at_close = 0;
  std::string failure;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = start_load_tool(argc, argv, parse, kUsage);
  if (o.key_dir.empty()) {
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/closing-senders-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    o.key_dir = tmpl;
  }
  // Never more keys than senders: 400 senders with --keys 3 make 3 keys, with --keys 500 they make
  // 400.
  const unsigned key_count = o.keys == 0 ? o.senders : std::min(o.keys, o.senders);
  auto made = h2_test_peer::ed25519_keys(o.key_dir, "sender", key_count);
  if (!made) {
    std::fprintf(stderr, "error: cannot make keys under %s (certtool)\n", o.key_dir.c_str());
    return 1;
  }
  const std::vector<h2_test_peer::KeyFiles> keys = std::move(*made);

  ClientConfig c;
  c.server = o.target;
  auto receiver = SignalClient::connect(c, Millis(10000));
  if (!receiver) {
    std::fprintf(stderr, "error: receiver: %s\n", receiver.error().c_str());
    return 1;
  }
  if (auto status = (*receiver)->open_signal(Millis(10000)); !status || *status != 200) {
    std::fprintf(stderr, "error: receiver's /signal was not accepted\n");
    return 1;
  }
  const PublicKey target = *(*receiver)->key();

  // Guards `arrived` while the reader inserts and main polls its size.
  std::mutex mu;
  std::set<uint64_t> arrived;
  std::atomic<bool> stop{false};
  // The receiver reads on its own thread for the whole run.
  std::thread reader([&] {
    // The 20 ms wait bounds how long the reader takes to notice `stop` when no capsules come.
    while (!stop.load()) {
      auto got = (*receiver)->next_capsule(Millis(20));
      if (!got || got->type != capsule::OFFER || got->value.size() < 8) continue;
      // The first eight bytes are the session number, most significant byte first: a value ending
      // in 1, 2 after six zero bytes reads as 258. It is the sender's index plus one, which ties
      // an arrival to its sender, and the set counts a repeated one once.
      uint64_t session = 0;
      for (int i = 0; i < 8; ++i) session = (session << 8) | got->value[std::size_t(i)];
      std::lock_guard l(mu);
      arrived.insert(session);
    }
  });

  std::vector<Sent> sent(o.senders);
  std::atomic<unsigned> next{0};
  std::vector<std::thread> workers;
  const auto started = Clock::now();
  for (unsigned t = 0; t < std::min(o.at_once, o.senders); ++t)
    workers.emplace_back([&] {
      // fetch_add gives each index to one worker, so a slow sender holds up only its own thread. A
      // worker ends when it draws an index past the last sender.
      for (unsigned i; (i = next.fetch_add(1)) < o.senders;) {
        Sent& s = sent[i];
        const auto& key = keys[i % keys.size()];
        h2_test_peer::PeerOptions options{key.key, key.pub};
        const unsigned source = i % o.sources;
        if (o.sources > 1)
          options.local_address = "127.0." + std::to_string(source / 254) + "." + std::to_string(1 + source % 254);
        auto peer = h2_test_peer::TestPeer::connect(o.host, o.port, options);
        if (!peer) {
          s.failure = peer.error();
          continue;
        }
        auto& p = **peer;
        p.wait_settings(Millis(10000));
        const int32_t sid = p.open_signal(Millis(10000));
        // Waiting for a first capsule shows that the server is answering on the stream before the
        // Offer goes out.
        if (sid < 0 || !p.next_capsule(sid, Millis(10000))) {
          s.failure = "no /signal";
          continue;
        }
        s.port = p.local_port();
        // Sizes the Offer by its candidates, counting 80 bytes as fixed and 18 for each candidate:
        // 200 bytes give (200 - 80) / 18 = 6. The min keeps the unsigned subtraction from
        // wrapping, so anything under 80 gives none.
        std::vector<capsule::Candidate> candidates((o.bytes - std::min<uint64_t>(o.bytes, 80)) / 18);
        for (std::size_t k = 0; k < candidates.size(); ++k) candidates[k].port = uint16_t(k);
        const auto offer = capsule::encode_signaling(capsule::OFFER, i + 1, p.key(), target, candidates);
        // The stop must come before the send, or the server could read the Offer while it still
        // runs.
        if (o.stop_server) ::kill(pid_t(o.stop_server), SIGSTOP);
        s.sent = p.send(sid, offer);
        const auto close_at = Clock::now() + std::chrono::duration<double, std::milli>(o.close_after_ms);
        // Keeps reading until the close time, or less if the connection closes first. The cast
        // drops fractions, so with 0.4 ms left it would pump for zero; the floor of 1 ms avoids
        // spinning.
        for (auto now = Clock::now(); now < close_at && !p.closed(); now = Clock::now())
          p.pump(std::max(Millis(1), std::chrono::duration_cast<Millis>(close_at - now)));
        // Has to be read before the switch, while the socket is still open.
        s.unread_at_close = p.unread_in_socket();
        switch (o.close) {
          case CloseMode::AsIs: break;  // the destructor: close_notify, then the socket closed
          case CloseMode::Graceful:
            // The closing bytes go out while the server is stopped. It must then run again before
            // close_gracefully(), which waits for the server's end and would otherwise use up its
            // 5 s.
            p.end_writing(true);
            if (o.stop_server) ::kill(pid_t(o.stop_server), SIGCONT);
            p.close_gracefully(Millis(5000));
            break;
          case CloseMode::Abrupt: p.close(); break;
          case CloseMode::Reset: p.reset(); break;
        }
        // Resumes the server for the modes that did not do so above; after a graceful close this
        // second SIGCONT changes nothing.
        if (o.stop_server) ::kill(pid_t(o.stop_server), SIGCONT);
      }
    });
  for (auto& w : workers) w.join();
  const double send_s = std::chrono::duration<double>(Clock::now() - started).count();

  unsigned want = 0;
  // Only Offers that were sent are expected, so a sender that failed earlier does not make the
  // wait below run to its deadline.
  for (const Sent& s : sent) want += s.sent;
  const auto deadline = Clock::now() + std::chrono::duration<double>(o.timeout_s);
  for (;;) {
    {
      std::lock_guard l(mu);
      if (arrived.size() >= want) break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(Millis(10));
  }
  // The reader is stopped and joined before the report, which is why `arrived` is read below
  // without the lock.
  stop.store(true);
  reader.join();

  unsigned failed = 0, delivered = 0, reset_closes = 0;
  for (unsigned i = 0; i < o.senders; ++i) {
    const Sent& s = sent[i];
    if (!s.sent) {
      ++failed;
      std::printf("sender %u failed: %s\n", i + 1, s.failure.empty() ? "send" : s.failure.c_str());
      continue;
    }
    // Counts delivered and lost senders alike, so the total can be compared with the losses.
    reset_closes += s.unread_at_close > 0;
    if (arrived.count(i + 1)) {
      ++delivered;
      continue;
    }
    std::printf("lost session=%u local_port=%u unread_at_close=%zu\n", i + 1, unsigned(s.port), s.unread_at_close);
  }
  std::printf("senders %u in %.1f s, failed %u, closed with bytes unread %u\n", o.senders, send_s, failed, reset_closes);
  std::printf("delivered %u of %u\n", delivered, want);
  (*receiver)->quic().close(0, "");
  // Success means that every Offer sent has arrived. Failed senders are outside `want`, so they
  // appear in the printed counts but do not change the exit status.
  return delivered == want ? 0 : 1;
}
