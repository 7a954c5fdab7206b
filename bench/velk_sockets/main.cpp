// Bulk download over loopback sockets: the independent test peer fetches N bytes from velk (the
// velk-echo "bulk" server) and from an ngtcp2 server in the same process, then makes K handshakes
// with each. Prints throughput, server CPU per GB and handshakes per second of server CPU, and the
// ratios velk/ngtcp2. A benchmark: it prints figures and never fails.
//   velk-socket-bench [bytes] [handshakes]
#include <pthread.h>
#include <time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "client.hpp"
#include "echo_server.hpp"
#include "ngtcp2_bulk_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the CPU time a thread has used so far, from the thread's own clock. The thread must not be
// joined yet. Zero means the clock could not be had; measure then sees no difference between two
// readings and reports a failure.
uint64_t thread_cpu_ns(std::thread& t) {
  clockid_t id;
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  timespec ts;
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// The numbers count only when ok is set; otherwise note says which step failed.
struct Figures {
  bool ok = false;
  std::string note;
  double gbit_per_s = 0;
  double cpu_s_per_gb = 0;
  double handshakes_per_cpu_s = 0;
};

// One fetch of `bytes`; the wall time in seconds, or none.
std::optional<double> fetch(const std::string& addr, uint64_t bytes) {
  quic_test_peer::ClientConfig cfg;
  cfg.server = *quic_test_peer::Address::parse(addr);
  cfg.alpn = "bulk";
  // The content is not looked at; the check at the end uses the received byte count.
  cfg.keep_stream_data = false;
  // Wide windows, 16 MiB per stream and 64 MiB per connection, keep the client's flow control from
  // holding the server back.
  cfg.max_stream_data = 16u << 20;
  cfg.max_data = 64u << 20;
  auto c = quic_test_peer::QuicClient::connect(cfg);
  if (!c) return std::nullopt;
  auto& client = **c;
  if (!client.run_until([&] { return client.handshake_confirmed(); }, std::chrono::seconds(5))) return std::nullopt;
  const int64_t id = client.open_bidi();
  uint8_t req[8];
  // The request is the length as 8 big-endian bytes: 4 MiB becomes 00 00 00 00 00 40 00 00.
  for (int i = 0; i < 8; ++i) req[i] = uint8_t(bytes >> (56 - 8 * i));
  // Starts after the handshake is confirmed, so the wall time covers the request and the answer
  // alone.
  const auto start = Clock::now();
  client.send(id, req, true);
  if (!client.run_until([&] { return client.streams()[id].fin; }, std::chrono::seconds(120))) return std::nullopt;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  client.close(0, "");
  // A stream that ended early or ran over does not count as a result.
  if (client.streams()[id].received != bytes) return std::nullopt;
  return secs;
}

bool handshake(const std::string& addr) {
  quic_test_peer::ClientConfig cfg;
  cfg.server = *quic_test_peer::Address::parse(addr);
  cfg.alpn = "bulk";
  auto c = quic_test_peer::QuicClient::connect(cfg);
  if (!c) return false;
  const bool ok = (*c)->run_until([&] { return (*c)->handshake_confirmed(); }, std::chrono::seconds(5));
  (*c)->close(0, "");
  return ok;
}

// Runs a warm-up, one timed fetch and then the handshakes against one server. CPU time comes
// through a callback because each server runs on a thread of its own kind.
Figures measure(const std::string& addr, const std::function<uint64_t()>& server_cpu, uint64_t bytes, int handshakes) {
  Figures f;
  if (!fetch(addr, 4u << 20)) {  // warm-up
    f.note = "warm-up fetch failed";
    return f;
  }
  // Read after the warm-up, so its cost stays out. The difference does include the handshake of
  // the measured fetch, which the wall time leaves out.
  uint64_t cpu0 = server_cpu();
  auto secs = fetch(addr, bytes);
  uint64_t cpu1 = server_cpu();
  if (!secs) {
    f.note = "fetch failed";
    return f;
  }
  const double gb = double(bytes) / 1e9;
  // 268435456 bytes in 0.5 s give 4.29 Gbit/s; units are decimal.
  f.gbit_per_s = double(bytes) * 8 / *secs / 1e9;
  f.cpu_s_per_gb = double(cpu1 - cpu0) / 1e9 / gb;
  int done = 0;
  cpu0 = server_cpu();
  // A failed handshake adds nothing to the count, though the CPU time it cost the server stays in
  // the figure.
  for (int i = 0; i < handshakes; ++i) done += handshake(addr);
  // Let the server finish with the last close before reading its clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cpu1 = server_cpu();
  // Also keeps the division below from having a zero divisor.
  if (done == 0 || cpu1 == cpu0) {
    f.note = "handshakes failed";
    return f;
  }
  f.handshakes_per_cpu_s = double(done) / (double(cpu1 - cpu0) / 1e9);
  f.ok = true;
  return f;
}

void print(const char* name, const Figures& f) {
  if (!f.ok) {
    std::printf("%-8s  %s\n", name, f.note.c_str());
    return;
  }
  std::printf("%-8s  %8.2f Gbit/s  %8.3f server CPU s/GB  %10.0f handshakes/server CPU s\n", name, f.gbit_per_s,
              f.cpu_s_per_gb, f.handshakes_per_cpu_s);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (256u << 20);
  const int handshakes = argc > 2 ? std::atoi(argv[2]) : 200;
  std::printf("bulk download of %llu bytes and %d handshakes over loopback, one server thread each\n",
              (unsigned long long)bytes, handshakes);

  Figures velk;
  {
    boost::asio::io_context io;
    // Keeps io.run() from returning while the server has nothing pending.
    auto work = boost::asio::make_work_guard(io);
    velk_echo::EchoOptions opts;
    // Port 0 lets the kernel choose; the clients get the real one from local_addr.
    auto server = velk_echo::EchoServer::start(io, *common::SocketAddr::parse("[::1]:0"),
                                               velk_echo::server_config_self_signed(opts), opts);
    if (!server) {
      velk.note = "velk server: " + server.error();
    } else {
      std::thread t([&] { io.run(); });
      velk = measure((*server)->local_addr().to_string(), [&] { return thread_cpu_ns(t); }, bytes, handshakes);
      (*server)->endpoint().close(wire::VarInt(), {});
      (*server)->release();
      server->reset();
      work.reset();
      io.stop();
      // The thread runs on io, so it must end before this scope destroys io.
      t.join();
    }
  }
  Figures ngtcp2;
  {
    // Created once the velk server's thread is gone, so the two do not compete for CPU time.
    velk_bench::Ngtcp2BulkServer server;
    const uint16_t port = server.start();
    if (port == 0) ngtcp2.note = "ngtcp2 server: cannot bind";
    else ngtcp2 = measure("[::1]:" + std::to_string(port), [&] { return server.cpu_ns(); }, bytes, handshakes);
    server.stop();
  }
  print("velk", velk);
  print("ngtcp2", ngtcp2);
  // Above 1 is better for velk in throughput and handshakes, below 1 in CPU per GB.
  if (velk.ok && ngtcp2.ok) {
    std::printf("velk/ngtcp2: throughput %.2f, CPU per GB %.2f, handshakes per CPU second %.2f\n",
                velk.gbit_per_s / ngtcp2.gbit_per_s, velk.cpu_s_per_gb / ngtcp2.cpu_s_per_gb,
                velk.handshakes_per_cpu_s / ngtcp2.handshakes_per_cpu_s);
  }
  // _exit skips the destructors of statics and the flush of stdio buffers, so output to a pipe
  // would be lost without this.
  std::fflush(stdout);
  _exit(0);
}
