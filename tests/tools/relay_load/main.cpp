// relay-load: a fixed offered load of UDP datagrams through a relay, and what comes back.
//
// N flows each send datagrams of B bytes at an equal share of the offered rate for S seconds to
// UDP echo sockets the tool runs on loopback, through one of:
//   direct  plain loopback UDP, the anchor;
//   masque  a CONNECT-UDP bind tunnel of the super peer (one connection and key per flow);
//   turn    a TURN allocation (long-term credentials, a permission and a channel per flow).
// It counts what comes back, the loss, the round-trip times, and with --relay-pid the relay
// process's CPU time, and ends with one `result` line of name=value figures for scripts.
// Every run is bounded in rate, count and time and stops by itself.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "h2_test_peer/keys.hpp"
#include "relay_load/flow.hpp"
#include "relay_load/masque_flow.hpp"
#include "relay_load/turn_flow.hpp"
#include "relay_load/udp.hpp"

using namespace relay_load;

namespace {

constexpr std::size_t kMaxFlows = 64;
constexpr double kMaxRate = 2'000'000;
constexpr double kMaxSeconds = 60;
constexpr std::size_t kMaxLatencySamples = 100'000;  // per flow

void usage() {
  std::puts(
      "usage: relay-load --mode direct|masque|turn [options]\n"
      "  --flows N        flows, each to its own echo socket (default 4, at most 64)\n"
      "  --rate PPS       offered datagrams per second over all flows (default 20000)\n"
      "  --seconds S      sending time (default 3, at most 60); then --drain S (default 0.5) to collect\n"
      "  --size B         payload bytes per datagram (default 1200, 24..1400)\n"
      "  --relay-pid PID  also report that process's CPU time (the relay's cost per core)\n"
      "masque: --connect HOST:PORT of the super peer; --transport h2 (HTTP/2 over TLS, default) or h3\n"
      "        (HTTP/3 over QUIC, payloads as HTTP datagrams);\n"
      "        one Ed25519 key per flow is made with certtool in a temporary directory\n"
      "turn:   --turn HOST:PORT (UDP) --user NAME --password SECRET\n"
      "The last line reads: result mode=.. flows=.. offered=.. sent=.. echoed=.. received=.. loss_pct=..\n"
      "offered_pps=.. delivered_pps=.. p50_us=.. p99_us=.. relay_cpu_s=.. relay_cores=.. delivered_per_core=..\n"
      "client_cpu_s=.. relay_wakeups_per_dgram=.. udp_rcvbuf_errors=.. (sent: handed to the relay; echoed: reached the echo;\n"
      "loss against offered; udp_rcvbuf_errors: datagrams the kernel dropped at full socket buffers, machine-wide).");
}

struct Args {
  std::string mode;
  std::size_t flows = 4;
  double rate = 20000;
  double seconds = 3;
  double drain = 0.5;
  std::size_t size = 1200;
  int relay_pid = 0;
  std::string connect, transport = "h2";
  std::string turn, user, password;
};

struct FlowResult {
  uint64_t offered = 0, sent = 0, shed = 0, received = 0;
  std::vector<uint32_t> rtt_us;  // a sample of the round trips
  bool broken = false;
};

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// CPU seconds (user + system) of a process so far; negative when it cannot be read.
double process_cpu_seconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return -1;
  // The command name may hold spaces: fields are counted after its closing parenthesis.
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Times the process's threads have blocked so far (voluntary context switches, summed over its
// threads): the relay's wake-ups, which cost more than its work at low rates. Negative when they
// cannot be read.
long long process_wakeups(int pid) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  long long total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      constexpr std::string_view kKey = "voluntary_ctxt_switches:";
      if (line.starts_with(kKey)) {
        total += std::atoll(line.c_str() + kKey.size());
        any = true;
        break;
      }
    }
  }
  return any && !ec ? total : -1;
}

// UDP datagrams the kernel dropped so far for want of room in a socket's receive buffer, over the
// whole machine (/proc/net/snmp, Udp RcvbufErrors); negative when it cannot be read. Loss the
// sender's and relay's counts do not explain shows here when a socket on the way overflowed.
long long udp_rcvbuf_errors() {
  std::ifstream f("/proc/net/snmp");
  std::string names, values;
  while (std::getline(f, names)) {
    if (!names.starts_with("Udp:") || !std::getline(f, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::atoll(value.c_str());
    return -1;
  }
  return -1;
}

double own_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// One flow's sending and receiving, paced on a 1 ms tick: every tick sends what the rate says
// is due since the start, then waits for what comes back until the next tick.
void run_flow(Flow& flow, uint32_t id, double rate, std::size_t size, Clock::time_point start, Clock::time_point send_end,
              Clock::time_point drain_end, FlowResult& r) {
  std::vector<uint8_t> payload(size, static_cast<uint8_t>('a' + id % 26));
  const uint64_t expected = static_cast<uint64_t>(rate * std::chrono::duration<double>(send_end - start).count());
  const uint64_t stride = std::max<uint64_t>(1, expected / kMaxLatencySamples + 1);
  r.rtt_us.reserve(std::min<uint64_t>(expected / stride + 16, kMaxLatencySamples + 16));
  auto sink = [&](std::span<const uint8_t> p) {
    auto s = read_stamp(p);
    if (!s || s->flow != id) return;
    ++r.received;
    if (s->seq % stride == 0 && r.rtt_us.size() < r.rtt_us.capacity())
      r.rtt_us.push_back(static_cast<uint32_t>(std::clamp<int64_t>((now_ns() - s->sent_ns) / 1000, 0, UINT32_MAX)));
  };
  // Offers the datagrams up to number `due`, all stamped now, and hands them to the relay.
  auto offer_until = [&](uint64_t due) {
    const int64_t stamp_ns = now_ns();
    for (; r.offered < due; ++r.offered) {
      write_stamp(payload, Stamp{id, r.offered, stamp_ns});
      if (flow.send(payload)) {
        ++r.sent;
      } else {
        ++r.shed;
      }
    }
    flow.flush();
  };
  std::this_thread::sleep_until(start);
  for (;;) {
    const auto now = Clock::now();
    if (now >= send_end) break;
    offer_until(static_cast<uint64_t>(rate * std::chrono::duration<double>(now - start).count()));
    if (!flow.receive(std::chrono::milliseconds(1), sink)) {
      r.broken = true;
      return;
    }
  }
  // The rest of the schedule (the last tick may have come early).
  offer_until(expected);
  while (Clock::now() < drain_end && r.received < r.sent) {
    if (!flow.receive(std::chrono::milliseconds(2), sink)) {
      r.broken = true;
      return;
    }
  }
}

uint32_t percentile(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& k = args[i];
      if (k == "--help" || k == "-h") return std::nullopt;
      if (i + 1 >= args.size()) return std::nullopt;
      const std::string& v = args[++i];
      if (k == "--mode") a.mode = v;
      else if (k == "--flows") a.flows = std::stoul(v);
      else if (k == "--rate") a.rate = std::stod(v);
      else if (k == "--seconds") a.seconds = std::stod(v);
      else if (k == "--drain") a.drain = std::stod(v);
      else if (k == "--size") a.size = std::stoul(v);
      else if (k == "--relay-pid") a.relay_pid = std::stoi(v);
      else if (k == "--connect") a.connect = v;
      else if (k == "--transport") a.transport = v;
      else if (k == "--turn") a.turn = v;
      else if (k == "--user") a.user = v;
      else if (k == "--password") a.password = v;
      else return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (a.mode != "direct" && a.mode != "masque" && a.mode != "turn") return std::nullopt;
  if (a.flows < 1 || a.flows > kMaxFlows || !(a.rate >= 1 && a.rate <= kMaxRate)) return std::nullopt;
  if (!(a.seconds > 0 && a.seconds <= kMaxSeconds) || !(a.drain >= 0 && a.drain <= 10)) return std::nullopt;
  if (a.size < kStampLen || a.size > 1400) return std::nullopt;
  if (a.mode == "masque" && (a.connect.empty() || (a.transport != "h2" && a.transport != "h3"))) return std::nullopt;
  if (a.mode == "turn" && (a.turn.empty() || a.user.empty())) return std::nullopt;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_args(argc, argv);
  if (!parsed) {
    usage();
    return 2;
  }
  const Args& a = *parsed;

  UdpEcho echo(a.flows, AF_INET);
  if (!echo.ok()) {
    std::fprintf(stderr, "error: no echo sockets on loopback\n");
    return 1;
  }
  std::string key_dir;
  std::vector<std::unique_ptr<Flow>> flows;
  auto cleanup = [&] {
    for (auto& f : flows) f->close();
    flows.clear();
    if (!key_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(key_dir, ec);
    }
  };
  for (std::size_t i = 0; i < a.flows; ++i) {
    std::expected<std::unique_ptr<Flow>, std::string> f = std::unexpected(std::string("no flow"));
    if (a.mode == "direct") {
      auto d = open_direct_flow(echo.endpoint(i));
      if (d) f = std::move(d);
    } else if (a.mode == "masque") {
      if (key_dir.empty())
        key_dir = (std::filesystem::temp_directory_path() / ("relay-load-" + std::to_string(::getpid()))).string();
      auto keys = h2_test_peer::make_ed25519_key(key_dir, "flow" + std::to_string(i));
      auto colon = a.connect.rfind(':');
      if (!keys || colon == std::string::npos) {
        f = std::unexpected(std::string(keys ? "--connect HOST:PORT" : "no key (certtool)"));
      } else {
        MasqueOptions o;
        o.host = a.connect.substr(0, colon);
        if (o.host.size() > 2 && o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
        o.port = static_cast<uint16_t>(std::stoul(a.connect.substr(colon + 1)));
        o.key_file = keys->key;
        o.pub_file = keys->pub;
        if (a.transport == "h3") o.transport = MasqueTransport::Http3;
        f = open_masque_flow(o, echo.endpoint(i));
      }
    } else {
      auto server = Endpoint::parse(a.turn);
      if (!server) {
        f = std::unexpected(std::string("--turn HOST:PORT"));
      } else {
        f = open_turn_flow(TurnOptions{*server, a.user, a.password}, echo.endpoint(i));
      }
    }
    if (!f) {
      std::fprintf(stderr, "error: flow %zu: %s\n", i, f.error().c_str());
      cleanup();
      return 1;
    }
    flows.push_back(std::move(*f));
  }

  const double per_flow = a.rate / static_cast<double>(a.flows);
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  const auto send_end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.seconds));
  const auto drain_end = send_end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.drain));
  std::vector<FlowResult> results(a.flows);
  const double relay_cpu_before = a.relay_pid ? process_cpu_seconds(a.relay_pid) : -1;
  const long long relay_wakeups_before = a.relay_pid ? process_wakeups(a.relay_pid) : -1;
  const double own_cpu_before = own_cpu_seconds();
  const uint64_t echoed_before = echo.echoed();
  const long long rcvbuf_errors_before = udp_rcvbuf_errors();
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < a.flows; ++i)
      threads.emplace_back([&, i] {
        run_flow(*flows[i], static_cast<uint32_t>(i), per_flow, a.size, start, send_end, drain_end, results[i]);
      });
    for (auto& t : threads) t.join();
  }
  const auto end = Clock::now();
  const double relay_cpu_after = a.relay_pid ? process_cpu_seconds(a.relay_pid) : -1;
  const long long relay_wakeups_after = a.relay_pid ? process_wakeups(a.relay_pid) : -1;
  const double own_cpu = own_cpu_seconds() - own_cpu_before;
  const uint64_t echoed = echo.echoed() - echoed_before;
  const long long rcvbuf_errors_after = udp_rcvbuf_errors();
  const long long rcvbuf_errors =
      rcvbuf_errors_before >= 0 && rcvbuf_errors_after >= rcvbuf_errors_before ? rcvbuf_errors_after - rcvbuf_errors_before : -1;
  cleanup();

  FlowResult total;
  bool broken = false;
  for (auto& r : results) {
    total.offered += r.offered;
    total.sent += r.sent;
    total.shed += r.shed;
    total.received += r.received;
    total.rtt_us.insert(total.rtt_us.end(), r.rtt_us.begin(), r.rtt_us.end());
    broken = broken || r.broken;
  }
  const double wall = std::chrono::duration<double>(end - start).count();
  const double loss = total.offered ? 100.0 * (1.0 - static_cast<double>(total.received) / static_cast<double>(total.offered)) : 0;
  const double offered_pps = static_cast<double>(total.offered) / a.seconds;
  // Delivered over the sending time: what came back of the offered load, per second.
  const double delivered_pps = static_cast<double>(total.received) / a.seconds;
  const uint32_t p50 = percentile(total.rtt_us, 0.5), p99 = percentile(total.rtt_us, 0.99);
  double relay_cpu = -1, relay_cores = -1, per_core = -1;
  if (relay_cpu_before >= 0 && relay_cpu_after >= 0) {
    relay_cpu = relay_cpu_after - relay_cpu_before;
    relay_cores = relay_cpu / wall;
    per_core = relay_cpu > 0 ? static_cast<double>(total.received) / relay_cpu : 0;
  }
  double wakeups_per_dgram = -1;
  if (relay_wakeups_before >= 0 && relay_wakeups_after >= relay_wakeups_before && total.received > 0) {
    wakeups_per_dgram =
        static_cast<double>(relay_wakeups_after - relay_wakeups_before) / static_cast<double>(total.received);
  }
  std::printf("%s: %zu flows, %zu-byte payloads, %.0f datagrams/s offered for %.2f s\n", a.mode.c_str(), a.flows, a.size,
              a.rate, a.seconds);
  std::printf("  offered %llu, handed to the relay %llu (shed by the client %llu), reached the echo %llu, back %llu\n",
              static_cast<unsigned long long>(total.offered), static_cast<unsigned long long>(total.sent),
              static_cast<unsigned long long>(total.shed), static_cast<unsigned long long>(echoed),
              static_cast<unsigned long long>(total.received));
  std::printf("  delivered %.0f datagrams/s (%.1f Mbit/s of payload), loss %.2f %%, round trip p50 %u us, p99 %u us\n",
              delivered_pps, delivered_pps * static_cast<double>(a.size) * 8 / 1e6, loss, p50, p99);
  if (relay_cpu >= 0)
    std::printf("  relay CPU %.2f s (%.2f cores), %.0f delivered datagrams per relay CPU-second\n", relay_cpu, relay_cores,
                per_core);
  if (wakeups_per_dgram >= 0) std::printf("  relay threads blocked %.3f times per delivered datagram\n", wakeups_per_dgram);
  std::printf("  client CPU %.2f s%s\n", own_cpu, broken ? "; a flow broke off" : "");
  if (rcvbuf_errors > 0)
    std::printf("  the kernel dropped %lld UDP datagrams for full socket receive buffers meanwhile (whole machine)\n",
                rcvbuf_errors);
  std::printf(
      "result mode=%s flows=%zu offered=%llu sent=%llu echoed=%llu received=%llu loss_pct=%.3f offered_pps=%.0f "
      "delivered_pps=%.0f p50_us=%u p99_us=%u relay_cpu_s=%.3f relay_cores=%.3f delivered_per_core=%.0f client_cpu_s=%.3f "
      "relay_wakeups_per_dgram=%.3f udp_rcvbuf_errors=%lld broken=%d\n",
      a.mode.c_str(), a.flows, static_cast<unsigned long long>(total.offered), static_cast<unsigned long long>(total.sent),
      static_cast<unsigned long long>(echoed), static_cast<unsigned long long>(total.received), loss, offered_pps,
      delivered_pps, p50, p99, relay_cpu, relay_cores, per_core, own_cpu, wakeups_per_dgram, rcvbuf_errors, broken ? 1 : 0);
  std::fflush(stdout);
  return broken ? 1 : 0;
}
