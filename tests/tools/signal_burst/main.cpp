// signal-burst: many HTTP/3 peers that open /signal, each send one large Offer to another of them,
// and then all end at once: with a CONNECTION_CLOSE each (close), or by falling silent until the
// server's idle timeout ends them (vanish: the process exits without a word). A load for what the
// server does while thousands of connections end together; kill it from outside to end them
// mid-burst.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load_options.hpp"
#include "signal_client.hpp"

namespace {

using namespace quic_test_peer;
using Millis = std::chrono::milliseconds;

struct Options {
  Address target;
  unsigned connections = 1500;
  unsigned threads = 4;
  uint64_t offer_bytes = 60000;
  double hold = 1;  // seconds between the Offers and the end
  bool vanish = false;
  uint64_t idle_timeout_ms = 30000;
};

const char* kUsage =
    "usage: signal-burst --target ADDR:PORT [--connections N] [--threads T] [--offer-bytes B]\n"
    "                    [--hold S] [--end close|vanish] [--idle-timeout MS]\n"
    "  Connects N peers (1500) on T threads (4), each opening /signal; once all are up, each sends\n"
    "  the next one an Offer of about B bytes (60000), they run S seconds (1), and then all end at\n"
    "  once: close sends each one's CONNECTION_CLOSE, vanish exits without a word (the server ends\n"
    "  them at the idle timeout, which --idle-timeout announces). Prints how many connected and\n"
    "  how many Offers arrived.\n";

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  const bool ok = read_load_options(argc, argv, o.target, [&](const std::string& a, const std::string& v) {
    if (a == "--end") {
      if (v != "close" && v != "vanish") return false;
      o.vanish = v == "vanish";
      return true;
    }
    auto n = number_option(v);
    if (!n) return false;
    if (a == "--connections") o.connections = unsigned(*n);
    else if (a == "--threads") o.threads = std::max(1u, unsigned(*n));
    else if (a == "--offer-bytes") o.offer_bytes = uint64_t(*n);
    else if (a == "--hold") o.hold = *n;
    else if (a == "--idle-timeout") o.idle_timeout_ms = uint64_t(*n);
    else return false;
    return true;
  });
  if (!ok) return std::nullopt;
  return o;
}

struct Peer {
  std::unique_ptr<SignalClient> client;
  unsigned offers = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = start_load_tool(argc, argv, parse, kUsage);

  std::vector<Peer> peers(o.connections);
  std::atomic<unsigned> failed{0};
  std::atomic<unsigned> delivered{0};
  std::barrier connected(std::ptrdiff_t(o.threads));
  std::barrier sent(std::ptrdiff_t(o.threads));
  std::barrier ending(std::ptrdiff_t(o.threads));
  // Capsules of about offer_bytes: a candidate is 18 bytes on the wire.
  std::vector<capsule::Candidate> candidates(std::max<uint64_t>(1, o.offer_bytes / 18));
  for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].port = uint16_t(1024 + i);

  const auto start = std::chrono::steady_clock::now();
  auto drive = [&](unsigned t, std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      for (std::size_t i = t; i < peers.size(); i += o.threads) {
        auto& p = peers[i];
        if (!p.client) continue;
        p.client->quic().run_for(Millis(0));
        while (auto c = p.client->next_capsule(Millis(0))) {
          if (c->type == capsule::OFFER) ++p.offers, ++delivered;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < o.threads; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < peers.size(); i += o.threads) {
        ClientConfig c;
        c.server = o.target;
        c.idle_timeout_ms = o.idle_timeout_ms;
        auto s = SignalClient::connect(c, Millis(10000));
        if (!s || !(*s)->key()) {
          ++failed;
          continue;
        }
        auto status = (*s)->open_signal(Millis(10000));
        if (!status || *status != 200) {
          ++failed;
          continue;
        }
        peers[i].client = std::move(*s);
      }
      connected.arrive_and_wait();
      for (std::size_t i = t; i < peers.size(); i += o.threads) {
        auto& p = peers[i];
        if (!p.client) continue;
        // The next peer that connected (itself when it is the only one).
        std::size_t j = (i + 1) % peers.size();
        while (!peers[j].client) j = (j + 1) % peers.size();
        auto wire = capsule::encode_signaling(capsule::OFFER, i + 1, *p.client->key(), *peers[j].client->key(), candidates);
        // Queued, not waited for: every peer's Offer is under way at once.
        p.client->h3().send_data(p.client->signal_stream(), wire, false);
      }
      sent.arrive_and_wait();
      drive(t, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(o.hold)));
      ending.arrive_and_wait();
      if (o.vanish) return;
      for (std::size_t i = t; i < peers.size(); i += o.threads)
        if (peers[i].client) peers[i].client->quic().close(0, "");
    });
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("connected %u of %u, offers delivered %u, %.1f s, ended by %s\n", o.connections - failed.load(),
              o.connections, delivered.load(), secs, o.vanish ? "vanishing" : "closing");
  // Nothing more goes out: a vanished peer sends no close, and a closed one has sent its own.
  std::fflush(stdout);
  ::_exit(0);
}
