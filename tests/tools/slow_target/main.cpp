// slow-target: one peer that reads its /signal at a fixed rate, an honest sender at another
// address that sends it one Offer at a time at a fixed pace, and optionally flooders, each at an
// address of its own, that send it Offers as fast as the server takes them (or at a rate). Prints
// how many of the honest sender's Offers arrived, whether in order, and how many of the flooders':
// what hosts that know a peer's key cost that peer's other senders.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load_options.hpp"
#include "signal_client.hpp"

namespace {

using namespace quic_test_peer;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Options {
  Address target;
  double seconds = 30;       // how long the honest sender sends
  double every_ms = 1000;    // its pace
  uint64_t bytes = 60000;    // each Offer's size
  double read_rate = 80000;  // bytes a second the target lets the server send it
  double flood_rate = -1;    // each flooder's Offers a second; 0: as fast as it can; below 0: none
  unsigned flooders = 1;
  uint64_t flood_bytes = 0;  // the size of the flooders' Offers; 0: --bytes
  double drain = 15;         // seconds the target goes on reading after the sending ends
};

const char* kUsage =
    "usage: slow-target --target ADDR:PORT [--seconds S] [--every-ms E] [--bytes B] [--read-rate R]\n"
    "                   [--flood-rate F] [--flooders N] [--flood-bytes FB] [--drain D]\n"
    "  A target at 127.0.0.1 opens /signal and lets the server send it R bytes a second (80000) on\n"
    "  it; an honest sender at 127.0.0.2 sends it one Offer of B bytes (60000; 100 to 65000) every\n"
    "  E ms (1000) for S seconds (30); with --flood-rate F, N flooders (1) at 127.0.0.10, .11, ...\n"
    "  each send the target Offers of FB bytes (B; 100 to 65000), F a second each (0: as fast as the\n"
    "  server takes them). The target reads on for D seconds (15) after the sending. Prints the\n"
    "  honest sender's Offers delivered (and whether in order), and the flooders' sent and delivered.\n";

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  bool flood_given = false;
  const bool ok = read_load_options(argc, argv, o.target, [&](const std::string& a, const std::string& v) {
    auto n = number_option(v);
    if (!n) return false;
    if (a == "--seconds") o.seconds = *n;
    else if (a == "--every-ms") o.every_ms = std::max(1.0, *n);
    else if (a == "--bytes") o.bytes = uint64_t(*n);
    else if (a == "--read-rate") o.read_rate = *n;
    else if (a == "--flood-rate") o.flood_rate = *n, flood_given = true;
    else if (a == "--flooders") o.flooders = std::clamp(unsigned(*n), 1u, 200u);
    else if (a == "--flood-bytes") o.flood_bytes = uint64_t(*n);
    else if (a == "--drain") o.drain = *n;
    else return false;
    return true;
  });
  if (o.flood_bytes == 0) o.flood_bytes = o.bytes;
  if (!ok || o.bytes > 65000 || o.bytes < 100 || o.flood_bytes > 65000 || o.flood_bytes < 100) return std::nullopt;
  if (!flood_given) o.flood_rate = -1;
  return o;
}

std::unique_ptr<SignalClient> open_peer(const Options& o, const char* local, bool slow) {
  ClientConfig c;
  c.server = o.target;
  c.local = Address::parse(std::string(local) + ":0");
  if (slow) {
    // The server may send no more on /signal than the target grants as it reads.
    c.max_stream_data_bidi_local = 16384;
    c.extend_stream_windows = false;
  }
  auto s = SignalClient::connect(c, Millis(10000));
  if (!s || !(*s)->key()) {
    std::fprintf(stderr, "error: %s could not connect: %s\n", local, s ? "no key" : s.error().c_str());
    return nullptr;
  }
  if ((*s)->open_signal(Millis(10000)) != 200) {
    std::fprintf(stderr, "error: %s: /signal was not accepted\n", local);
    return nullptr;
  }
  return std::move(*s);
}

// The session id and source key of an Offer.
uint64_t session_of(const capsule::Capsule& c) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < c.value.size(); ++i) v = (v << 8) | c.value[i];
  return v;
}
bool from(const capsule::Capsule& c, const PublicKey& k) {
  return c.value.size() >= 40 && std::equal(k.begin(), k.end(), c.value.begin() + 8);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = start_load_tool(argc, argv, parse, kUsage);
  auto target = open_peer(o, "127.0.0.1", true);
  auto honest = open_peer(o, "127.0.0.2", false);
  if (!target || !honest) return 1;
  std::vector<std::unique_ptr<SignalClient>> flooders;
  for (unsigned i = 0; o.flood_rate >= 0 && i < o.flooders; ++i) {
    const std::string local = "127.0.0." + std::to_string(10 + i);
    flooders.push_back(open_peer(o, local.c_str(), false));
    if (!flooders.back()) return 1;
  }
  const PublicKey target_key = *target->key(), honest_key = *honest->key();
  std::vector<PublicKey> flooder_keys;
  for (auto& f : flooders) flooder_keys.push_back(*f->key());
  auto candidates = [](uint64_t bytes) { return std::vector<capsule::Candidate>((bytes - 80) / 18); };

  std::atomic<bool> sending{true}, stop{false};
  std::atomic<uint64_t> flood_sent{0};
  std::vector<uint64_t> honest_got;
  uint64_t flood_got = 0;

  // The target: grants the server R bytes a second on /signal and takes what comes.
  std::thread reader([&] {
    // What the target had already granted (the stream's first window).
    double granted = 16384;
    const auto start = Clock::now();
    while (!stop.load()) {
      const double due = 16384 + o.read_rate * std::chrono::duration<double>(Clock::now() - start).count();
      if (due - granted >= 1200) {
        const auto n = uint64_t(due - granted);
        target->quic().extend_stream_window(target->signal_stream(), n);
        granted += double(n);
      }
      while (auto c = target->next_capsule(Millis(5))) {
        if (c->type != capsule::OFFER) continue;
        if (from(*c, honest_key)) {
          honest_got.push_back(session_of(*c));
        } else {
          for (const auto& k : flooder_keys) flood_got += from(*c, k);
        }
      }
      if (target->quic().finished()) break;
    }
  });

  std::vector<std::thread> floods;
  for (std::size_t i = 0; i < flooders.size(); ++i) {
    floods.emplace_back([&, i] {
      SignalClient& f = *flooders[i];
      const auto offer_candidates = candidates(o.flood_bytes);
      const auto start = Clock::now();
      uint64_t n = 0;
      while (sending.load()) {
        const bool due = o.flood_rate == 0 ||
                         double(n) < o.flood_rate * std::chrono::duration<double>(Clock::now() - start).count();
        // As fast as the server takes them: the next once the last has left.
        if (due && f.quic().all_written(f.signal_stream())) {
          f.send(capsule::encode_signaling(capsule::OFFER, ++n, flooder_keys[i], target_key, offer_candidates));
          ++flood_sent;
        }
        f.quic().run_for(Millis(1));
        if (f.quic().finished()) break;
      }
    });
  }

  const auto honest_candidates = candidates(o.bytes);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(o.every_ms));
  uint64_t sent = 0;
  for (auto next = start; next < end; next += every) {
    while (Clock::now() < next) honest->quic().run_for(Millis(1));
    honest->send(capsule::encode_signaling(capsule::OFFER, ++sent, honest_key, target_key, honest_candidates));
  }
  const auto drain_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.drain));
  sending.store(false);
  for (auto& t : floods) t.join();
  while (Clock::now() < drain_end) honest->quic().run_for(Millis(5));
  stop.store(true);
  reader.join();

  const bool in_order = std::is_sorted(honest_got.begin(), honest_got.end()) &&
                        std::adjacent_find(honest_got.begin(), honest_got.end()) == honest_got.end();
  std::printf("honest: delivered %zu of %llu (%s)\n", honest_got.size(), (unsigned long long)sent,
              in_order ? "in order" : "out of order");
  if (!flooders.empty())
    std::printf("flooders: delivered %llu of %llu\n", (unsigned long long)flood_got, (unsigned long long)flood_sent.load());
  return 0;
}
