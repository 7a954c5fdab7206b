// The proxy relay's hot paths on loopback: batched receive of 1200-byte datagrams through the UDP
// layer (recvmmsg with coalescing), the same through a tunnel into its client queue, and the
// bound-payload encode and decode. Reports datagrams per second.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "masque-proto/proxy/payload.hpp"
#include "masque-proto/proxy/tunnel.hpp"
#include "velk-udp/udp_socket_state.hpp"

using common::IpAddr;
using common::SocketAddr;
using namespace velk_udp;
using namespace masque_proto::proxy;

namespace {

constexpr std::size_t kPayload = 1200;
constexpr std::size_t kBurst = 64;  // datagrams per segmented send

struct Pair {
  int rx, tx;
  SocketAddr rx_addr;
  std::optional<UdpSocketState> rs, ts;
  Pair() {
    rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // 8 MiB leaves room for a whole burst of 64 x 1200 = 76800 bytes, which is sent in full before
    // the same thread starts to receive.
    int big = 8 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero, so the kernel picks one for each socket. Both binds must come before
    // getsockname, which overwrites this address with the receiver's port.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::bind(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    rx_addr = SocketAddr(IpAddr::v4(127, 0, 0, 1), ntohs(a.sin_port));
    rs.emplace(std::move(*UdpSocketState::create(rx)));
    ts.emplace(std::move(*UdpSocketState::create(tx)));
  }
  ~Pair() {
    ::close(rx);
    ::close(tx);
  }
  // One segmented send of kBurst datagrams (split in two: 54 x 1200 is the most one send carries).
  void send_burst(const std::vector<uint8_t>& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      // A burst of 76800 bytes goes out as 64800 (54 datagrams) and then 12000 (10 datagrams).
      std::size_t n = std::min<std::size_t>(data.size() - off, 54 * kPayload);
      Transmit t{rx_addr, std::nullopt, std::span(data).subspan(off, n), kPayload, std::nullopt};
      (void)ts->send(tx, t);
      off += n;
    }
  }
};

// One receive slot per message of a batch, each large enough for GRO_SEGMENTS coalesced datagrams
// of 1500 bytes. The slices point into buf, so buf must not be resized, and the slices of a copy
// would still point into the original.
struct RecvBuffers {
  std::vector<uint8_t> buf = std::vector<uint8_t>(BATCH_SIZE * GRO_SEGMENTS * 1500);
  std::vector<std::span<uint8_t>> slices;
  std::vector<ReceiveMeta> meta = std::vector<ReceiveMeta>(BATCH_SIZE);
  RecvBuffers() {
    for (std::size_t i = 0; i < BATCH_SIZE; ++i) slices.emplace_back(std::span(buf).subspan(i * GRO_SEGMENTS * 1500, GRO_SEGMENTS * 1500));
  }
};

// Receives until `want` datagrams were seen, calling `each` per datagram.
template <typename F>
std::size_t drain(Pair& p, RecvBuffers& b, std::size_t want, F&& each) {
  std::size_t got = 0;
  // Counts failed receives in a row. A thousand of them end the loop, so a lost datagram cannot
  // hang the benchmark; the result is then below `want`.
  int idle = 0;
  while (got < want && idle < 1000) {
    auto r = p.rs->recv(p.rx, b.slices, b.meta);
    if (!r) {
      ++idle;
      continue;
    }
    idle = 0;
    for (std::size_t i = 0; i < *r; ++i) {
      const auto& m = b.meta[i];
      // A stride of zero means the message is a single datagram; using its length instead also
      // keeps the loop below moving. With a length of 3000 and a stride of 1200 the pieces are
      // 1200, 1200 and 600 bytes.
      const std::size_t stride = m.stride ? m.stride : m.len;
      for (std::size_t off = 0; off < m.len; off += stride) {
        each(m.addr, std::span<const uint8_t>(b.slices[i].data() + off, std::min(stride, m.len - off)));
        ++got;
      }
    }
  }
  return got;
}

// The send is inside the timed loop too, so the figure covers both directions of the loopback
// trip.
void BM_UdpReceiveBatch(benchmark::State& state) {
  Pair p;
  RecvBuffers b;
  std::vector<uint8_t> data(kBurst * kPayload, 0x5a);
  std::size_t total = 0;
  for (auto _ : state) {
    p.send_burst(data);
    total += drain(p, b, kBurst, [](const SocketAddr&, std::span<const uint8_t> d) { benchmark::DoNotOptimize(d.data()); });
  }
  state.SetItemsProcessed(int64_t(total));
  state.SetBytesProcessed(int64_t(total * kPayload));
}
BENCHMARK(BM_UdpReceiveBatch);

void BM_UdpReceiveIntoTunnel(benchmark::State& state) {
  Pair p;
  RecvBuffers b;
  // The sender is on loopback, which the proxy relays from only through an allow rule for it.
  Tunnel tunnel(std::make_shared<const TargetPolicy>(TargetPolicy::create("127.0.0.1", std::nullopt).policy), true,
                TunnelTransport::Http2);
  // The tunnel is made active by hand, with a context and a budget, in place of a client's
  // request.
  tunnel.state = TunnelState::Active;
  tunnel.context = 2;
  // 2^40 bytes cover about 916 million datagrams of 1200 bytes, so the budget does not limit the
  // run.
  tunnel.client_byte_budget = uint64_t(1) << 40;
  std::vector<uint8_t> data(kBurst * kPayload, 0x5a);
  std::vector<common::Bytes> chunks;
  std::size_t total = 0;
  for (auto _ : state) {
    p.send_burst(data);
    total += drain(p, b, kBurst, [&](const SocketAddr& from, std::span<const uint8_t> d) { tunnel.relay_to_client(from, d); });
    chunks.clear();
    // Empties the client queue in each iteration, as it would otherwise grow with every burst.
    // Zero means nothing more was taken.
    while (tunnel.take_client_chunks(262144, chunks) > 0) {
    }
  }
  state.SetItemsProcessed(int64_t(total));
  state.SetBytesProcessed(int64_t(total * kPayload));
}
BENCHMARK(BM_UdpReceiveIntoTunnel);

void BM_BoundPayloadEncode(benchmark::State& state) {
  std::vector<uint8_t> payload(kPayload, 1);
  const SocketAddr src(IpAddr::v4(192, 0, 2, 1), 4433);
  for (auto _ : state) benchmark::DoNotOptimize(BoundPayload::encode(2, src, payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoundPayloadEncode);

void BM_BoundPayloadDecode(benchmark::State& state) {
  std::vector<uint8_t> payload(kPayload, 1);
  // Encoded once, outside the timed loop, with the same context 2 that decode is given.
  auto wire = *BoundPayload::encode(2, SocketAddr(IpAddr::v4(192, 0, 2, 1), 4433), payload);
  for (auto _ : state) benchmark::DoNotOptimize(BoundPayload::decode(wire, 2));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoundPayloadDecode);

}  // namespace

BENCHMARK_MAIN();
