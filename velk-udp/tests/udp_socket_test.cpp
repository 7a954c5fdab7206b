/*
 * Exercises the UDP socket state and its Asio adapter over real loopback sockets, with `SysOps`
 * subclasses standing in where a system call has to fail. A typical test binds two sockets,
 * configures both through `make_state`, sends from one and checks the `ReceiveMeta` of the other.
 * The receiver is configured before the send, because that is what turns on the control messages
 * and coalescing the checks read. Adapter tests hand the descriptor to `adopt_socket` and run the
 * `io_context` by hand until a waker has counted a wake. Log checks start their capture just
 * before the steps they count.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "velk-udp/asio_socket.hpp"
#include "velk-udp/receive_backlog.hpp"
#include "velk-udp/udp_socket_state.hpp"

namespace udp_socket_test_file {

using common::IpAddr;
using common::SocketAddr;
using namespace velk_udp;

namespace {

#ifndef UDP_SEGMENT
// Takes effect only where the system headers lack the constant; a definition already there is
// kept.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

// V6Only and DualStack are both AF_INET6 sockets and differ in IPV6_V6ONLY, which `create` reads
// back to decide whether IPv4 packets can arrive.
enum class Kind { V4, V6Only, DualStack };

// Sole owner of a descriptor. Moving leaves -1 behind, and the adapter tests do the same by hand
// with `std::exchange(x.fd, -1)`, so that the destructor does not close a descriptor that now
// belongs to the adopted socket.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() { if (fd >= 0) ::close(fd); }
};

// Binds to port 0 so that the kernel picks a free port and tests do not collide; `port_of` reads
// the choice back. It uses EXPECT because gtest's ASSERT macros need a function returning void.
Fd bound_socket(Kind k) {
  int fd = ::socket(k == Kind::V4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  SocketAddr a;
  if (k == Kind::V4) {
    a = SocketAddr(IpAddr::v4(127, 0, 0, 1), 0);
  } else {
    // Set before the bind, as Linux refuses to change this option on a bound socket.
    int v6only = k == Kind::V6Only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    // The dual-stack socket binds the unspecified address: bound to ::1 it could not be reached
    // through 127.0.0.1.
    a = SocketAddr(k == Kind::V6Only ? *IpAddr::parse("::1") : IpAddr::unspecified_v6(), 0);
  }
  sockaddr_storage ss{};
  unsigned len = a.to_sockaddr(ss);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
  return Fd(fd);
}

// Needs an open, bound descriptor, so tests call it before they give the descriptor away. The port
// comes back in host byte order, which is what `SocketAddr` and `loopback_v4` take.
uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len)->port;
}

// Leaves the descriptor non-blocking with UDP_GRO requested, so a test that wants datagrams one by
// one has to switch coalescing off after this call, not before it.
UdpSocketState make_state(int fd, const SysOps& ops = SysOps::libc()) {
  auto s = UdpSocketState::create(fd, ops);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  return std::move(*s);
}

// Receives until `want` messages arrived or a second passed (the socket is non-blocking).
std::size_t recv_some(const UdpSocketState& st, int fd, std::vector<std::vector<uint8_t>>& store, std::vector<ReceiveMeta>& meta,
                      std::size_t want) {
  std::vector<std::span<uint8_t>> bufs;
  for (auto& b : store) bufs.emplace_back(b);
  std::size_t got = 0;
  // A lost datagram ends the loop after two seconds with a short count, which the callers'
  // ASSERT_EQ reports, instead of hanging the run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (got < want && std::chrono::steady_clock::now() < deadline) {
    // Each pass starts behind the entries already filled, so `meta[i]` keeps describing `store[i]`
    // when the datagrams arrive over several calls.
    auto r = st.recv(fd, std::span(bufs).subspan(got), std::span(meta).subspan(got));
    if (r) {
      got += *r;
    } else {
      // An empty queue is the one error expected here. Another error is recorded as a failure, yet
      // the loop goes on until the count or the deadline is reached.
      EXPECT_TRUE(is_would_block(r.error())) << r.error().display();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return got;
}

using common::testing::LogCapture;

// Builds the address for raw `sendto` and `bind` calls that go around `UdpSocketState`; port and
// address are converted to network byte order.
sockaddr_in loopback_v4(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

}  // namespace

// ---- receive metadata on loopback --------------------------------------------------------------

struct EcnCase {
  Kind rx;
  Kind tx;
  const char* dest_ip;       // where the sender aims
  const char* expect_src;    // the source the receiver reports (without port)
  const char* expect_dst;    // destination IP from packet information
};

// Every address case is combined with no mark and with each of the three codepoints, which makes 4
// x 4 = 16 tests.
class EcnRoundTrip : public ::testing::TestWithParam<std::tuple<EcnCase, std::optional<EcnCodepoint>>> {};

// Sends five bytes between two configured sockets and checks what `recv` drew from the kernel's
// headers and control messages: source, destination, interface, timestamp and ECN bits.
TEST_P(EcnRoundTrip, ReceiverSeesCodepointSourceAndDestination) {
  auto [c, ecn] = GetParam();
  Fd rx = bound_socket(c.rx), tx = bound_socket(c.tx);
  auto rs = make_state(rx.fd);
  auto ts = make_state(tx.fd);
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  // `Transmit` is filled by position throughout: destination, ECN mark, contents, segment size,
  // source address and, in one test, separate parts.
  Transmit t{SocketAddr(*IpAddr::parse(c.dest_ip), port_of(rx.fd)), ecn, payload, std::nullopt, std::nullopt};
  ASSERT_TRUE(ts.send(tx.fd, t).has_value());

  std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(2048));
  std::vector<ReceiveMeta> meta(4);
  ASSERT_EQ(recv_some(rs, rx.fd, store, meta, 1), 1u);
  EXPECT_EQ(meta[0].len, 5u);
  // `recv` starts the stride at the datagram's length, and only a coalescing message changes it.
  EXPECT_EQ(meta[0].stride, 5u);
  EXPECT_FALSE(meta[0].truncated);
  // Without a mark the sender writes a zero TOS or traffic class, and the receiver has to report
  // that as no codepoint.
  EXPECT_EQ(meta[0].ecn, ecn);
  EXPECT_EQ(meta[0].addr.ip, *IpAddr::parse(c.expect_src));
  EXPECT_EQ(meta[0].addr.port, port_of(tx.fd));
  ASSERT_TRUE(meta[0].dst_ip.has_value());
  EXPECT_EQ(*meta[0].dst_ip, *IpAddr::parse(c.expect_dst));
  EXPECT_TRUE(meta[0].interface_index.has_value());
  EXPECT_TRUE(meta[0].timestamp.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, EcnRoundTrip,
    ::testing::Combine(::testing::Values(EcnCase{Kind::V4, Kind::V4, "127.0.0.1", "127.0.0.1", "127.0.0.1"},
                                         EcnCase{Kind::V6Only, Kind::V6Only, "::1", "::1", "::1"},
                                         // An IPv4 peer of a dual-stack socket shows up in mapped form.
                                         EcnCase{Kind::DualStack, Kind::V4, "127.0.0.1", "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
                                         // A dual-stack sender reaching an IPv4 socket through a plain IPv4 address.
                                         EcnCase{Kind::V4, Kind::DualStack, "127.0.0.1", "127.0.0.1", "127.0.0.1"}),
                       ::testing::Values(std::optional<EcnCodepoint>{}, std::optional{EcnCodepoint::Ect0},
                                         std::optional{EcnCodepoint::Ect1}, std::optional{EcnCodepoint::Ce})));

// ---- segmentation offload and receive coalescing -----------------------------------------------

TEST(UdpSocketState, GsoSendArrivesCoalescedOnGroSocketWithEcnIntact) {
  for (Kind k : {Kind::V4, Kind::V6Only, Kind::DualStack}) {
    // The dual-stack receiver gets an IPv4 sender, so its mark arrives as an IPv4 TOS message on
    // an IPv6 socket.
    Fd rx = bound_socket(k), tx = bound_socket(k == Kind::DualStack ? Kind::V4 : k);
    auto rs = make_state(rx.fd);
    auto ts = make_state(tx.fd);
    // The test needs a kernel that grants both offloads; without them the single coalesced receive
    // below cannot happen.
    ASSERT_EQ(rs.gro_segments(), GRO_SEGMENTS);
    ASSERT_EQ(ts.max_gso_segments(), GSO_MAX_SEGMENTS);
    std::vector<uint8_t> data(3000);
    // Each byte holds the number of its segment: 0 for the first 1200 bytes, 1 for the next 1200,
    // 2 for the last 600. Segments joined in the wrong order would show in the final comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 1200);
    const char* dest = k == Kind::V6Only ? "::1" : "127.0.0.1";
    Transmit t{SocketAddr(*IpAddr::parse(dest), port_of(rx.fd)), EcnCodepoint::Ce, data, 1200, std::nullopt};
    ASSERT_TRUE(ts.send(tx.fd, t).has_value());

    // Room for 64 segments of 1500 bytes, so a coalesced batch is not cut short.
    std::vector<std::vector<uint8_t>> store(2, std::vector<uint8_t>(64 * 1500));
    std::vector<ReceiveMeta> meta(2);
    ASSERT_EQ(recv_some(rs, rx.fd, store, meta, 1), 1u);
    EXPECT_EQ(meta[0].len, 3000u);
    // Length 3000 with stride 1200 tells the receiver to split the buffer into 1200, 1200 and 600
    // bytes.
    EXPECT_EQ(meta[0].stride, 1200u);
    // Every control message fits beside the coalescing one: the mark of the batch is not lost.
    EXPECT_EQ(meta[0].ecn, EcnCodepoint::Ce);
    EXPECT_TRUE(meta[0].dst_ip.has_value());
    EXPECT_TRUE(meta[0].timestamp.has_value());
    EXPECT_EQ(std::vector<uint8_t>(store[0].begin(), store[0].begin() + 3000), data);
  }
}

TEST(UdpSocketState, GsoSendArrivesAsSegmentsWithoutGro) {
  Fd rx = bound_socket(Kind::V4), tx = bound_socket(Kind::V4);
  auto rs = make_state(rx.fd);
  int off = 0;
  // Has to follow `make_state`, which turns UDP_GRO on. With it off, the kernel hands out the
  // segments of one send as separate datagrams.
  ASSERT_EQ(::setsockopt(rx.fd, SOL_UDP, UDP_GRO, &off, sizeof(off)), 0);
  auto ts = make_state(tx.fd);
  std::vector<uint8_t> data(3000, 7);
  Transmit t{SocketAddr(IpAddr::v4(127, 0, 0, 1), port_of(rx.fd)), std::nullopt, data, 1200, std::nullopt};
  ASSERT_TRUE(ts.send(tx.fd, t).has_value());
  std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(1500));
  std::vector<ReceiveMeta> meta(8);
  // 3000 bytes at a segment size of 1200 make three datagrams, the last holding the remaining 600.
  ASSERT_EQ(recv_some(rs, rx.fd, store, meta, 3), 3u);
  EXPECT_EQ(meta[0].len, 1200u);
  EXPECT_EQ(meta[1].len, 1200u);
  EXPECT_EQ(meta[2].len, 600u);
  EXPECT_EQ(meta[2].stride, 600u);
}

// The parts become one `iovec` each in a single `sendmsg`, and the kernel cuts the joined 2300
// bytes every 1000. The part borders fall on the cuts, so each datagram carries exactly one part.
TEST(UdpSocketState, SegmentedSendFromSeparateBuffers) {
  Fd rx = bound_socket(Kind::V4), tx = bound_socket(Kind::V4);
  auto rs = make_state(rx.fd);
  int off = 0;
  ASSERT_EQ(::setsockopt(rx.fd, SOL_UDP, UDP_GRO, &off, sizeof(off)), 0);
  auto ts = make_state(tx.fd);
  std::vector<common::Bytes> parts{common::Bytes::copy_from(std::vector<uint8_t>(1000, 1)), common::Bytes::copy_from(std::vector<uint8_t>(1000, 2)),
                                   common::Bytes::copy_from(std::vector<uint8_t>(300, 3))};
  // The contents stay empty: `send` ignores them once there are parts, and `size()` counts the
  // parts, 1000 + 1000 + 300.
  Transmit t{SocketAddr(IpAddr::v4(127, 0, 0, 1), port_of(rx.fd)), std::nullopt, {}, 1000, std::nullopt, parts};
  EXPECT_EQ(t.size(), 2300u);
  ASSERT_TRUE(ts.send(tx.fd, t).has_value());
  std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(1500));
  std::vector<ReceiveMeta> meta(4);
  ASSERT_EQ(recv_some(rs, rx.fd, store, meta, 3), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(meta[i].len, i == 2 ? 300u : 1000u);
    // Part i was filled with i + 1, so the first byte tells which part the datagram came from.
    EXPECT_EQ(store[i][0], i + 1);
  }
}

// A 2000-byte datagram meets a 1500-byte buffer. The kernel drops the excess and sets MSG_TRUNC on
// that header alone, so the short datagram behind it must come out whole and unflagged.
TEST(UdpSocketState, TruncatedDatagramIsFlagged) {
  Fd rx = bound_socket(Kind::V4), tx = bound_socket(Kind::V4);
  auto rs = make_state(rx.fd);
  int off = 0;
  ::setsockopt(rx.fd, SOL_UDP, UDP_GRO, &off, sizeof(off));
  auto ts = make_state(tx.fd);
  std::vector<uint8_t> big(2000, 1), small(100, 2);
  SocketAddr dst(IpAddr::v4(127, 0, 0, 1), port_of(rx.fd));
  ASSERT_TRUE(ts.send(tx.fd, Transmit{dst, std::nullopt, big, std::nullopt, std::nullopt}).has_value());
  ASSERT_TRUE(ts.send(tx.fd, Transmit{dst, std::nullopt, small, std::nullopt, std::nullopt}).has_value());
  std::vector<std::vector<uint8_t>> store(2, std::vector<uint8_t>(1500));
  std::vector<ReceiveMeta> meta(2);
  ASSERT_EQ(recv_some(rs, rx.fd, store, meta, 2), 2u);
  EXPECT_TRUE(meta[0].truncated);
  // The reported length is what was stored, not the 2000 bytes sent.
  EXPECT_EQ(meta[0].len, 1500u);
  EXPECT_FALSE(meta[1].truncated);
  EXPECT_EQ(meta[1].len, 100u);
}

// 70000 bytes exceed what one UDP datagram can carry.
TEST(UdpSocketState, OversizedDatagramFailsWithEmsgsize) {
  Fd rx = bound_socket(Kind::V4), tx = bound_socket(Kind::V4);
  auto ts = make_state(tx.fd);
  std::vector<uint8_t> data(70000);
  auto r = ts.send(tx.fd, Transmit{SocketAddr(IpAddr::v4(127, 0, 0, 1), port_of(rx.fd)), std::nullopt, data, std::nullopt, std::nullopt});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, EMSGSIZE);
  // EMSGSIZE concerns this one datagram. Only EIO and EINVAL switch offload off, so the limit has
  // to stay where it was.
  EXPECT_EQ(ts.max_gso_segments(), GSO_MAX_SEGMENTS);
}

// Offers 40 buffers for 40 queued datagrams. `recv` caps a call at BATCH_SIZE, so the first call
// takes 32 and the second the remaining 8.
TEST(UdpSocketState, ReceiveUsesAtMost32Buffers) {
  Fd rx = bound_socket(Kind::V4), tx = bound_socket(Kind::V4);
  auto rs = make_state(rx.fd);
  int off = 0;
  ::setsockopt(rx.fd, SOL_UDP, UDP_GRO, &off, sizeof(off));
  auto ts = make_state(tx.fd);
  const uint8_t one[] = {9};
  SocketAddr dst(IpAddr::v4(127, 0, 0, 1), port_of(rx.fd));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(ts.send(tx.fd, Transmit{dst, std::nullopt, one, std::nullopt, std::nullopt}).has_value());
  std::vector<std::vector<uint8_t>> store(40, std::vector<uint8_t>(64));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& b : store) bufs.emplace_back(b);
  std::vector<ReceiveMeta> meta(40);
  // Calls `recv` directly, since `recv_some` loops and would hide how many datagrams a single call
  // took.
  auto r = rs.recv(rx.fd, bufs, meta);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 32u);
  auto rest = rs.recv(rx.fd, bufs, meta);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, 8u);
}

// Receives into one set of buffers, another, then the first again: each datagram lands whole in
// the buffers of its call, with its own source, length and truncation, whatever the calls before
// left in the batch's headers.
TEST(UdpSocketState, ReceiveFollowsTheBuffersOfEachCall) {
  // Two senders, so that a source address left over from an earlier call shows up as the wrong
  // port.
  Fd rx = bound_socket(Kind::V4), tx1 = bound_socket(Kind::V4), tx2 = bound_socket(Kind::V4);
  auto rs = make_state(rx.fd);
  int off = 0;
  ::setsockopt(rx.fd, SOL_UDP, UDP_GRO, &off, sizeof(off));
  auto ts1 = make_state(tx1.fd), ts2 = make_state(tx2.fd);
  SocketAddr dst(IpAddr::v4(127, 0, 0, 1), port_of(rx.fd));
  // `recv` keeps its headers per thread and rebuilds a slot when the buffer's address or size
  // differs from last time. Switching between the 4-byte and 64-byte sets forces that rebuild at
  // every step.
  std::vector<std::vector<uint8_t>> small(2, std::vector<uint8_t>(4)), large(2, std::vector<uint8_t>(64));
  struct Step {
    const char* name;
    const UdpSocketState* from;
    int from_fd;
    std::vector<std::vector<uint8_t>>* into;
    // `sent` is the payload size and `len` the length expected back: 10 bytes into a 4-byte buffer
    // give 4 and the truncation flag.
    std::size_t sent, len;
    bool truncated;
  };
  const Step steps[] = {
      {"small buffers", &ts1, tx1.fd, &small, 10, 4, true},
      {"large buffers", &ts2, tx2.fd, &large, 10, 10, false},
      {"small again", &ts2, tx2.fd, &small, 3, 3, false},
      {"large again", &ts1, tx1.fd, &large, 40, 40, false},
  };
  // Each step has its own fill byte, so bytes left in a reused buffer by an earlier step are not
  // counted as its payload.
  uint8_t fill = 1;
  for (const Step& c : steps) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload(c.sent, fill);
    ASSERT_TRUE(c.from->send(c.from_fd, Transmit{dst, std::nullopt, payload, std::nullopt, std::nullopt}).has_value());
    std::vector<ReceiveMeta> meta(2);
    ASSERT_EQ(recv_some(rs, rx.fd, *c.into, meta, 1), 1u);
    EXPECT_EQ(meta[0].truncated, c.truncated);
    EXPECT_EQ(meta[0].len, c.len);
    EXPECT_EQ(meta[0].addr.port, port_of(c.from_fd));
    const auto& got = (*c.into)[0];
    EXPECT_EQ(std::count(got.begin(), got.begin() + std::ptrdiff_t(c.len), fill), std::ptrdiff_t(c.len));
    ++fill;
  }
}

// ---- set-up ------------------------------------------------------------------------------------

TEST(UdpSocketState, DualStackSetupSetsAllOptions) {
  // A dual-stack socket takes both the IPv4 and the IPv6 branches of `create`, and no option may
  // be refused here.
  Fd fd = bound_socket(Kind::DualStack);
  auto s = make_state(fd.fd);
  EXPECT_FALSE(s.is_ipv4());
  EXPECT_EQ(s.gro_segments(), GRO_SEGMENTS);
  EXPECT_EQ(s.max_gso_segments(), GSO_MAX_SEGMENTS);
  // Stays false only if the kernel accepted every path-MTU and don't-fragment option that `create`
  // set.
  EXPECT_FALSE(s.may_fragment());
  int v = 0;
  socklen_t len = sizeof(v);
  // Reads the IPv4 option back from an AF_INET6 socket: IPv4 packets reach it too, and their mark
  // comes in the TOS byte.
  ASSERT_EQ(::getsockopt(fd.fd, IPPROTO_IP, IP_RECVTOS, &v, &len), 0);
  EXPECT_EQ(v, 1);
  // `bound_socket` opens the descriptor in blocking mode, so the flag can only come from `create`.
  EXPECT_NE(::fcntl(fd.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(s.debug().find("max_gso_segments: 64"), std::string::npos);
}

// No IPv4 packet can reach this socket, so `create` leaves IP_RECVTOS alone.
TEST(UdpSocketState, V6OnlySetupSkipsIpv4Tos) {
  Fd fd = bound_socket(Kind::V6Only);
  auto s = make_state(fd.fd);
  // Starts at 1, so that the check for 0 proves `getsockopt` really wrote the value.
  int v = 1;
  socklen_t len = sizeof(v);
  ASSERT_EQ(::getsockopt(fd.fd, IPPROTO_IP, IP_RECVTOS, &v, &len), 0);
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(s.may_fragment());
}

namespace {

// Forwards to libc, failing chosen setsockopt calls and scripting sendmsg and uname.
struct FakeOps : SysOps {
  // Names the one option to refuse and the error to give; the defaults of -1 match none of the
  // options these tests set, so everything is forwarded.
  int fail_level = -1, fail_name = -1, fail_errno = 0;
  std::vector<int> send_errnos;  // consumed in order; 0 = success
  // Doubles as the index into `send_errnos`, so a test that installs a new script sets it back to
  // 0. It is mutable because the overridden methods are const.
  mutable std::size_t send_calls = 0;
  // One entry per `sendmsg`, holding the level and type of its control messages in the order they
  // were pushed.
  mutable std::vector<std::vector<std::pair<int, int>>> sent_cmsgs;
  // New enough to pass the version check, so that the GSO probe goes on to its `setsockopt`.
  std::string release = "6.1.0-13-amd64";
  // A non-zero value is returned as it stands, without filling the structure.
  int uname_ret = 0;

  int setsockopt(int fd, int level, int name, const void* v, socklen_t l) const override {
    if (level == fail_level && name == fail_name) {
      errno = fail_errno;
      return -1;
    }
    return SysOps::setsockopt(fd, level, name, v, l);
  }
  // Sends nothing: it records the control messages and plays the next scripted result. That lets
  // tests aim at any port without a receiver.
  long sendmsg(int, const msghdr* m, int) const override {
    std::vector<std::pair<int, int>> cm;
    if (m->msg_control) {
      for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(m), c)) cm.emplace_back(c->cmsg_level, c->cmsg_type);
    }
    sent_cmsgs.push_back(cm);
    // Past the end of the script each send succeeds, so an empty script means no failures.
    int e = send_calls < send_errnos.size() ? send_errnos[send_calls] : 0;
    ++send_calls;
    if (e) {
      errno = e;
      return -1;
    }
    // `send` looks only at the sign of the result, so 1 stands for success whatever the payload
    // size.
    return 1;
  }
  int uname(utsname* u) const override {
    if (uname_ret) return uname_ret;
    std::memset(u, 0, sizeof(*u));
    // The structure was zeroed and the copy stops one byte short, so the release is terminated
    // even if it is cut.
    std::strncpy(u->release, release.c_str(), sizeof(u->release) - 1);
    return 0;
  }
};

}  // namespace

// One refused socket option and the outcome expected of `create`; `may_fragment` is compared only
// when set-up succeeds.
struct SetupFailCase {
  Kind kind;
  int level, name, err;
  bool ok;
  bool may_fragment;
};

// Options fall into three groups. Refused path-MTU and don't-fragment options are tolerated for
// ENOPROTOOPT and EOPNOTSUPP and set `may_fragment`, while EPERM fails set-up. Packet information
// and the IPv6 traffic class are required, so even ENOPROTOOPT fails. IPv4 TOS and timestamps are
// optional: any error is logged at debug level and ignored.
TEST(UdpSocketState, SetupToleratesOnlyTheNamedErrors) {
  const SetupFailCase cases[] = {
      {Kind::V4, IPPROTO_IP, IP_MTU_DISCOVER, ENOPROTOOPT, true, true},
      {Kind::V4, IPPROTO_IP, IP_MTU_DISCOVER, EOPNOTSUPP, true, true},
      {Kind::V4, IPPROTO_IP, IP_MTU_DISCOVER, EPERM, false, false},
      {Kind::DualStack, IPPROTO_IPV6, IPV6_MTU_DISCOVER, ENOPROTOOPT, true, true},
      {Kind::DualStack, IPPROTO_IPV6, IPV6_MTU_DISCOVER, EPERM, false, false},
      {Kind::DualStack, IPPROTO_IPV6, IPV6_DONTFRAG, EOPNOTSUPP, true, true},
      {Kind::DualStack, IPPROTO_IPV6, IPV6_DONTFRAG, EPERM, false, false},
      {Kind::V4, IPPROTO_IP, IP_PKTINFO, ENOPROTOOPT, false, false},
      {Kind::DualStack, IPPROTO_IPV6, IPV6_RECVPKTINFO, ENOPROTOOPT, false, false},
      {Kind::DualStack, IPPROTO_IPV6, IPV6_RECVTCLASS, ENOPROTOOPT, false, false},
      {Kind::DualStack, IPPROTO_IP, IP_RECVTOS, EPERM, true, false},
      {Kind::V4, SOL_SOCKET, SO_TIMESTAMPNS, EPERM, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " name " << c.name << " errno " << c.err);
    // A fresh socket for each case, because `create` changes options on the descriptor and would
    // carry them into the next one.
    Fd fd = bound_socket(c.kind);
    FakeOps ops;
    ops.fail_level = c.level;
    ops.fail_name = c.name;
    ops.fail_errno = c.err;
    auto s = UdpSocketState::create(fd.fd, ops);
    ASSERT_EQ(s.has_value(), c.ok);
    if (s) {
      EXPECT_EQ(s->may_fragment(), c.may_fragment);
    } else {
      // The caller must see the error of the refused option itself, not one from a later call.
      EXPECT_EQ(s.error().os_code, c.err);
    }
  }
}

// Neither refusal is an error. A refused UDP_GRO leaves set-up successful with one segment per
// receive, and a refused UDP_SEGMENT makes the probe return 1, its value for no offload.
TEST(UdpSocketState, GroRefusedGivesOneSegmentAndGsoRefusedGivesOne) {
  Fd fd = bound_socket(Kind::V4);
  FakeOps gro;
  gro.fail_level = SOL_UDP;
  gro.fail_name = UDP_GRO;
  gro.fail_errno = ENOPROTOOPT;
  auto s = UdpSocketState::create(fd.fd, gro);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->gro_segments(), 1u);
  FakeOps gso;
  gso.fail_level = SOL_UDP;
  gso.fail_name = UDP_SEGMENT;
  gso.fail_errno = ENOPROTOOPT;
  // The default release passes the version check, so the 1 comes from the refused option.
  EXPECT_EQ(UdpSocketState::probe_gso(fd.fd, gso), 1u);
}

TEST(UdpSocketState, KernelReleaseDecidesOffload) {
  // A null `log` means that the check must write no line at all. "+5.10" passes because one plus
  // is dropped, "6" fails for want of a minor number, and "300.1.0" fails because 300 does not fit
  // in eight bits.
  struct Case {
    const char* release;
    bool ok;
    const char* log;
  } cases[] = {
      {"4.17.0-1-amd64", false, "GSO disabled: kernel too old (4.17.0-1-amd64); need 4.18+"},
      {"4.18.0", true, nullptr},
      {"6.1.0-13-amd64", true, nullptr},
      {"+5.10", true, nullptr},
      {"3.99.1", false, "kernel too old"},
      {"abc", false, "GSO disabled: failed to parse kernel version (abc)"},
      {"6", false, "failed to parse kernel version"},
      {"300.1.0", false, "failed to parse kernel version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    // Capture starts again for each case, since the counts below are per case.
    auto& logs = LogCapture::start();
    FakeOps ops;
    ops.release = c.release;
    // Asks the uncached check: `kernel_supports_gso` would keep its first answer for the whole
    // process.
    EXPECT_EQ(UdpSocketState::kernel_supports_gso_with(ops), c.ok);
    if (c.log) {
      EXPECT_EQ(logs.count(c.log), 1u);
    } else {
      EXPECT_EQ(logs.lines().size(), 0u);
    }
  }
  auto& logs = LogCapture::start();
  FakeOps failing;
  // With `uname` failing there is no release to parse, so the only line expected is the one
  // carrying its result.
  failing.uname_ret = -1;
  EXPECT_FALSE(UdpSocketState::kernel_supports_gso_with(failing));
  EXPECT_EQ(logs.count("GSO disabled: uname returned -1"), 1u);
}

// ---- send degradation --------------------------------------------------------------------------

TEST(UdpSocketState, EioAndEinvalDegradeForGood) {
  // A dual-stack socket can send to both a mapped IPv4 and a native IPv6 destination, so one state
  // shows that the lost ECN mark concerns IPv4 alone.
  Fd fd = bound_socket(Kind::DualStack);
  FakeOps ops;
  auto s = UdpSocketState::create(fd.fd, ops);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->max_gso_segments(), GSO_MAX_SEGMENTS);
  auto& logs = LogCapture::start();
  std::vector<uint8_t> data(2400);
  // The port must not be 0, which `send` refuses before it reaches `sendmsg`. Nothing leaves the
  // host, as `FakeOps` answers the call.
  Transmit mapped{SocketAddr(*IpAddr::parse("::ffff:127.0.0.1"), 9), EcnCodepoint::Ect0, data, 1200, std::nullopt};
  Transmit native{SocketAddr(*IpAddr::parse("::1"), 9), EcnCodepoint::Ect0, data, 1200, std::nullopt};

  // EIO: offload off, error returned, no retry.
  ops.send_errnos = {EIO};
  auto r = s->send(fd.fd, mapped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EIO);
  // The limit drops to 1 and is not raised again. EIO does not touch the ECN mark, which only
  // EINVAL takes away.
  EXPECT_EQ(s->max_gso_segments(), 1u);
  EXPECT_EQ(logs.count("halting segmentation offload"), 1u);
  EXPECT_FALSE(s->sendmsg_einval());

  // First EINVAL: the IPv4 ECN message is dropped and the send retried once (which succeeds).
  ops.send_calls = 0;
  ops.sent_cmsgs.clear();
  ops.send_errnos = {EINVAL, 0};
  // The retry builds its control messages anew. By then `sendmsg_einval_` is set, so the IP_TOS
  // message is left out of the second attempt.
  ASSERT_TRUE(s->send(fd.fd, mapped));
  EXPECT_TRUE(s->sendmsg_einval());
  ASSERT_EQ(ops.sent_cmsgs.size(), 2u);
  // `send` pushes the ECN message first, so it is at the front whenever it is present.
  EXPECT_EQ(ops.sent_cmsgs[0].front(), std::make_pair(int(IPPROTO_IP), int(IP_TOS)));
  for (auto& cm : ops.sent_cmsgs[1]) EXPECT_NE(cm, std::make_pair(int(IPPROTO_IP), int(IP_TOS)));
  // The limit was already 1, so this EINVAL halts nothing and logs no second line.
  EXPECT_EQ(logs.count("halting segmentation offload"), 1u);

  // A second EINVAL is returned as it is.
  ops.send_calls = 0;
  ops.sent_cmsgs.clear();
  ops.send_errnos = {EINVAL};
  r = s->send(fd.fd, mapped);
  ASSERT_FALSE(r);
  // The flag was already set, so `send` returns the error after a single attempt instead of
  // looping.
  EXPECT_EQ(ops.sent_cmsgs.size(), 1u);

  // Native IPv6 keeps its traffic class message.
  ops.send_calls = 0;
  ops.sent_cmsgs.clear();
  ops.send_errnos = {};
  // The IPv6 branch does not consult the flag, so the mark survives the earlier EINVAL.
  ASSERT_TRUE(s->send(fd.fd, native));
  ASSERT_FALSE(ops.sent_cmsgs[0].empty());
  EXPECT_EQ(ops.sent_cmsgs[0].front(), std::make_pair(int(IPPROTO_IPV6), int(IPV6_TCLASS)));
}

// Port 0 names no socket, and the kernel refuses it with EINVAL: the one error that otherwise
// turns offload and the IPv4 ECN mark off for every later send on the socket. A peer picks such a
// destination (a tunnel target, the source port of a datagram the endpoint answers).
TEST(UdpSocketState, PortZeroFailsAloneAndLeavesOffloadAndEcnOn) {
  struct Case {
    Kind socket;
    const char* dest;
  };
  const Case cases[] = {{Kind::V4, "127.0.0.1"}, {Kind::V6Only, "::1"}, {Kind::DualStack, "::ffff:127.0.0.1"},
                        {Kind::DualStack, "127.0.0.1"}, {Kind::DualStack, "::1"}};
  // Sixteen segments of 1200 bytes, 19200 in all: enough to show a batch still going out in one
  // piece.
  std::vector<uint8_t> data(16 * 1200, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    Fd tx = bound_socket(c.socket);
    // The receiver follows the destination's family: ::1 needs an IPv6 socket, while plain and
    // mapped IPv4 addresses both arrive at an IPv4 one.
    Fd rx = bound_socket(c.socket == Kind::V6Only || std::string_view(c.dest) == "::1" ? Kind::V6Only : Kind::V4);
    auto rs = make_state(rx.fd);
    auto ts = make_state(tx.fd);
    ASSERT_EQ(ts.max_gso_segments(), GSO_MAX_SEGMENTS);
    auto& logs = LogCapture::start();
    const IpAddr ip = *IpAddr::parse(c.dest);
    // Tries port 0 once as a segmented batch and once as a single 1200-byte datagram, the two
    // shapes a send can take.
    for (std::optional<std::size_t> seg : {std::optional<std::size_t>(1200), std::optional<std::size_t>()}) {
      std::span<const uint8_t> contents(data.data(), seg ? data.size() : 1200);
      auto r = ts.send(tx.fd, Transmit{SocketAddr(ip, 0), EcnCodepoint::Ect0, contents, seg, std::nullopt});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().os_code, EINVAL);
    }
    // Had the refusal passed through the normal error path, the limit would now be 1 and, for IPv4
    // destinations, the ECN mark gone.
    EXPECT_EQ(ts.max_gso_segments(), GSO_MAX_SEGMENTS);
    EXPECT_FALSE(ts.sendmsg_einval());
    EXPECT_EQ(logs.count("halting segmentation offload"), 0u);

    // The next batch to a real port still goes out whole, in one send, with its mark.
    ASSERT_TRUE(ts.send(tx.fd, Transmit{SocketAddr(ip, port_of(rx.fd)), EcnCodepoint::Ect0, data, 1200, std::nullopt}));
    std::vector<std::vector<uint8_t>> store(16, std::vector<uint8_t>(64 * 1500));
    std::vector<ReceiveMeta> meta(16);
    // One receive for the whole batch proves both halves: the sender still segments and the
    // receiver coalesces.
    ASSERT_EQ(recv_some(rs, rx.fd, store, meta, 1), 1u);
    EXPECT_EQ(meta[0].len, data.size());
    EXPECT_EQ(meta[0].stride, 1200u);
    EXPECT_EQ(meta[0].ecn, EcnCodepoint::Ect0);
  }
}

// The segment message goes out only for a size above 0 and below the total of 1200 bytes. 1200,
// 2000, 0 and no size leave it out; 500 keeps it, for segments of 500, 500 and 200.
TEST(UdpSocketState, SegmentSizeOnlyWhenItSplits) {
  Fd fd = bound_socket(Kind::V4);
  FakeOps ops;
  auto s = UdpSocketState::create(fd.fd, ops);
  ASSERT_TRUE(s);
  std::vector<uint8_t> data(1200);
  const std::optional<std::size_t> sizes[] = {1200, 2000, 0, std::nullopt, 500};
  const bool has_segment[] = {false, false, false, false, true};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    ops.sent_cmsgs.clear();
    // The source address is given every time, so the packet information message must appear
    // whether or not the segment one does.
    ASSERT_TRUE(s->send(fd.fd, Transmit{SocketAddr(IpAddr::v4(127, 0, 0, 1), 9), std::nullopt, data, sizes[i], IpAddr::v4(127, 0, 0, 1)}));
    bool seg = false, pktinfo = false;
    for (auto& cm : ops.sent_cmsgs[0]) {
      seg |= cm == std::make_pair(int(SOL_UDP), int(UDP_SEGMENT));
      pktinfo |= cm == std::make_pair(int(IPPROTO_IP), int(IP_PKTINFO));
    }
    EXPECT_EQ(seg, has_segment[i]) << i;
    EXPECT_TRUE(pktinfo);
  }
}

TEST(UdpSocketState, SendErrorsAreLoggedAtMostOncePerMinute) {
  Fd fd = bound_socket(Kind::V4);
  // 1000 s on the clock is more than the 120 s that `create` goes back, so the last logged error
  // starts at 880 s and the first real one is not held back.
  const auto t0 = common::Instant::from_nanos(int64_t{1000} * 1000000000);
  auto s = UdpSocketState::create(fd.fd, SysOps::libc(), t0);
  ASSERT_TRUE(s);
  auto& logs = LogCapture::start();
  const uint8_t d[] = {1};
  Transmit t{SocketAddr(IpAddr::v4(192, 0, 2, 1), 53), std::nullopt, d, std::nullopt, std::nullopt};
  auto e = IoError::from_errno(ENETUNREACH);
  // Logged: 120 s have passed since 880 s. The next two come 30 s and 60 s later and are dropped,
  // since the gap must exceed 60 s; the one at 61 s is logged.
  s->log_send_error(e, t, t0);
  s->log_send_error(e, t, t0 + std::chrono::seconds(30));
  s->log_send_error(e, t, t0 + std::chrono::seconds(60));
  s->log_send_error(e, t, t0 + std::chrono::seconds(61));
  // Earlier than the last logged error, so it is dropped and that time stays as it is. This leaves
  // two lines in all.
  s->log_send_error(e, t, t0 + std::chrono::seconds(10));  // clock went backwards
  EXPECT_EQ(logs.count("sendmsg error: "), 2u);
  EXPECT_EQ(logs.count("sendmsg error: Network is unreachable (os error 101), Transmit: { destination: 192.0.2.1:53, "
                       "src_ip: <none>, ecn: <none>, len: 1, segment_size: <none> }"),
            2u);
}

// ---- Asio adapter ------------------------------------------------------------------------------

namespace {
// Counts wakes and does nothing else; the test decides when to poll again.
struct FlagWaker : common::async::Wakeable {
  std::atomic<int> wakes{0};
  void wake() override { wakes.fetch_add(1); }
};
}  // namespace

TEST(AsioUdpSocket, PendingReceiveIsWokenAndThenReceives) {
  boost::asio::io_context io;
  Fd rx = bound_socket(Kind::DualStack);
  uint16_t port = port_of(rx.fd);
  // The port was read beforehand, because `rx.fd` is -1 from here on.
  auto sock = adopt_socket(io, std::exchange(rx.fd, -1));
  ASSERT_TRUE(sock) << sock.error().display();
  Fd tx = bound_socket(Kind::V4);
  auto txs = adopt_socket(io, std::exchange(tx.fd, -1));
  ASSERT_TRUE(txs);
  auto sender = (*txs)->create_sender();
  EXPECT_EQ(sender->max_transmit_segments(), GSO_MAX_SEGMENTS);
  EXPECT_EQ((*sock)->max_receive_segments(), GRO_SEGMENTS);

  auto flag = std::make_shared<FlagWaker>();
  common::async::Waker waker(flag);
  std::vector<uint8_t> buf(2048);
  std::span<uint8_t> bufs[1] = {buf};
  ReceiveMeta meta[1];
  // The outer optional is empty while the call is pending; once filled it holds either a count or
  // an error. Polling with nothing queued also registers the waker for the next datagram.
  auto first = (*sock)->poll_recv(bufs, meta, waker);
  EXPECT_FALSE(first.has_value());  // nothing yet: pending

  const uint8_t hello[] = {'h', 'i'};
  auto sent = sender->poll_send(Transmit{SocketAddr(IpAddr::v4(127, 0, 0, 1), port), std::nullopt, hello, std::nullopt, std::nullopt}, waker);
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->has_value());
  // Sending something the kernel refuses still counts as sent.
  std::vector<uint8_t> huge(70000);
  auto refused = sender->poll_send(Transmit{SocketAddr(IpAddr::v4(127, 0, 0, 1), port), std::nullopt, huge, std::nullopt, std::nullopt}, waker);
  ASSERT_TRUE(refused.has_value() && refused->has_value());

  // Wakes come from handlers run by the `io_context`, so the loop has to be driven. 200 rounds of
  // 10 ms bound the wait to about two seconds.
  for (int i = 0; i < 200 && flag->wakes.load() == 0; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(flag->wakes.load(), 1);
  auto got = (*sock)->poll_recv(bufs, meta, waker);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, 1u);
  EXPECT_EQ(meta[0].len, 2u);
  // The IPv4 sender shows up in mapped form on a dual-stack receiver.
  EXPECT_EQ(meta[0].addr.ip, *IpAddr::parse("::ffff:127.0.0.1"));
  auto local = (*sock)->local_addr();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->port, port);
}

// The owner's pass may run inside the wake of a receive wait, and may drop the socket there: its
// port is free at once, so that a bind of the same port in that very pass (a port handed out
// again) succeeds.
namespace {
// Owns the socket whose receive wait wakes it, so the wake can destroy that socket from inside its
// own handler.
struct DropAndRebind : common::async::Wakeable {
  std::unique_ptr<DatagramSocket> sock;
  uint16_t port = 0;
  int wakes = 0;
  // -1 means that the bind was never tried, 0 that it succeeded; otherwise it holds the error.
  int rebind_errno = -1;
  void wake() override { ++wakes; }
  void wake_from_handler() override {
    ++wakes;
    // Has to come before the bind: while the old descriptor is open, the port is taken and the
    // bind fails with EADDRINUSE.
    sock.reset();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = loopback_v4(port);
    rebind_errno = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 ? 0 : errno;
    ::close(fd);
  }
};
}  // namespace

TEST(AsioUdpSocket, ASocketDroppedInThePassItsReceiveWokeFreesItsPortThere) {
  boost::asio::io_context io;
  Fd rx = bound_socket(Kind::V4);
  auto owner = std::make_shared<DropAndRebind>();
  // Read while the test still holds the descriptor; the wake needs the number after the socket is
  // gone.
  owner->port = port_of(rx.fd);
  auto sock = adopt_socket(io, std::exchange(rx.fd, -1));
  ASSERT_TRUE(sock) << sock.error().display();
  owner->sock = std::move(*sock);
  common::async::Waker waker(owner);
  std::vector<uint8_t> buf(2048);
  std::span<uint8_t> bufs[1] = {buf};
  ReceiveMeta meta[1];
  // This pending poll starts the wait whose handler later calls `wake_from_handler`.
  ASSERT_FALSE(owner->sock->poll_recv(bufs, meta, waker).has_value());  // pending

  Fd tx = bound_socket(Kind::V4);
  const sockaddr_in to = loopback_v4(owner->port);
  ASSERT_EQ(::sendto(tx.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
  for (int i = 0; i < 200 && owner->wakes == 0; ++i) io.run_for(std::chrono::milliseconds(10));
  // Exactly one wake: dropping the socket in the handler must not bring a second one.
  ASSERT_EQ(owner->wakes, 1);
  EXPECT_EQ(owner->rebind_errno, 0) << strerror(owner->rebind_errno);
}

// A send that finds the socket full waits for it to take more, without a wake-up for every poll
// meanwhile, and goes out once woken; the next full socket is waited for afresh in the same way.
struct SendFull final : SysOps {
  // How many of the next sends are answered with EAGAIN; at 0 they go to the real socket.
  mutable std::atomic<int> full_left{0};
  long sendmsg(int fd, const msghdr* msg, int flags) const override {
    if (full_left.load() > 0) {
      --full_left;
      errno = EAGAIN;
      return -1;
    }
    return SysOps::sendmsg(fd, msg, flags);
  }
};

TEST(AsioUdpSocket, ASendThatFindsTheSocketFullWaitsUntilItIsWritableEachTime) {
  boost::asio::io_context io;
  SendFull ops;
  Fd rx = bound_socket(Kind::V4);
  const uint16_t port = port_of(rx.fd);
  Fd tx = bound_socket(Kind::V4);
  auto txs = adopt_socket(io, std::exchange(tx.fd, -1), ops);
  ASSERT_TRUE(txs) << txs.error().display();
  auto sender = (*txs)->create_sender();
  auto flag = std::make_shared<FlagWaker>();
  common::async::Waker waker(flag);
  const uint8_t hello[] = {'h', 'i'};
  const Transmit t{SocketAddr(IpAddr::v4(127, 0, 0, 1), port), std::nullopt, hello, std::nullopt, std::nullopt};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Only the first `sendmsg` of the round is refused.
    ops.full_left = 1;
    const int before = flag->wakes.load();
    EXPECT_FALSE(sender->poll_send(t, waker).has_value()) << "full: the send waits";
    // The refusal is used up, so a second `sendmsg` would succeed here. Staying pending shows that
    // the adapter keeps to its wait and does not try the socket on each poll.
    EXPECT_FALSE(sender->poll_send(t, waker).has_value()) << "the same wait goes on";
    for (int i = 0; i < 200 && flag->wakes.load() == before; ++i) io.run_for(std::chrono::milliseconds(10));
    io.restart();  // the wait was its only work: the loop stopped after it
    // Two pending polls share one wait and bring one wake.
    ASSERT_EQ(flag->wakes.load(), before + 1);
    auto sent = sender->poll_send(t, waker);
    ASSERT_TRUE(sent.has_value() && sent->has_value());
    // Takes the datagram out in each round, so that the receive below cannot pick up one from an
    // earlier round.
    pollfd p{rx.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    char got[8];
    EXPECT_EQ(::recv(rx.fd, got, sizeof got, 0), 2);
  }
  // A send after the waits goes out at once.
  auto sent = sender->poll_send(t, waker);
  ASSERT_TRUE(sent.has_value() && sent->has_value());
}

// Receive errors never reach the caller: a passing one is swallowed and the next datagram arrives,
// and one that persists (the socket staying readable) is retried on a growing back-off instead of
// in a tight loop.
struct RecvFailures final : SysOps {
  int fail_with = 0;
  int failures_left = 0;  // -1: for ever
  // Counts failed and forwarded calls alike, which lets a test tell a back-off from a tight loop.
  mutable std::atomic<int> calls{0};
  // Receives still to fail: a positive number is counted down, a negative one fails for ever, and
  // 0 forwards to the real call.
  mutable std::atomic<int> left{0};
  int recvmmsg(int fd, mmsghdr* msgs, unsigned n, int flags, timespec* timeout) const override {
    ++calls;
    if (left.load() != 0) {
      if (left.load() > 0) --left;
      errno = fail_with;
      return -1;
    }
    return SysOps::recvmmsg(fd, msgs, n, flags, timeout);
  }
};

TEST(AsioUdpSocket, ReceiveErrorsAreSwallowedWithoutSpinning) {
  struct Case {
    const char* name;
    int error;
    int failures;  // -1: persistent
  };
  for (const Case& c : {Case{"refused once", ECONNREFUSED, 1}, Case{"no buffers for ever", ENOBUFS, -1}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    RecvFailures ops;
    ops.fail_with = c.error;
    ops.left = c.failures;
    Fd rx = bound_socket(Kind::V4);
    const uint16_t port = port_of(rx.fd);
    auto sock = adopt_socket(io, std::exchange(rx.fd, -1), ops);
    ASSERT_TRUE(sock);
    Fd tx = bound_socket(Kind::V4);
    sockaddr_in to = loopback_v4(port);
    // Queued before the first poll. A failing fake call does not take it out, so the socket stays
    // readable and would invite a tight loop.
    ASSERT_EQ(::sendto(tx.fd, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);

    // A receiver that polls again whenever it is woken, as a driver does.
    auto flag = std::make_shared<FlagWaker>();
    common::async::Waker waker(flag);
    std::vector<uint8_t> buf(2048);
    std::span<uint8_t> bufs[1] = {buf};
    ReceiveMeta meta[1];
    std::size_t received = 0;
    bool errored = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Differs from the wake count of 0, so the first round polls without waiting for a wake.
    int seen = -1;
    while (std::chrono::steady_clock::now() < until && received == 0) {
      if (flag->wakes.load() != seen) {
        seen = flag->wakes.load();
        auto r = (*sock)->poll_recv(bufs, meta, waker);
        if (r && *r) received = **r;
        // An outer value holding an error would mean that the failure had reached the caller.
        if (r && !*r) errored = true;
      }
      io.run_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(errored);
    if (c.failures > 0) {
      EXPECT_EQ(received, 1u);
      EXPECT_EQ(meta[0].len, 2u);
    } else {
      EXPECT_EQ(received, 0u);
      // A tight loop makes millions of calls in 300 ms; the back-off a few dozen.
      EXPECT_LT(ops.calls.load(), 200);
      // The lower bound shows that the adapter keeps retrying and has not given up on the socket.
      EXPECT_GT(ops.calls.load(), 4);
    }
  }
}

// A batch with room to spare emptied the queue, so the next poll of a socket set up for it waits
// without another receive;
// a datagram that arrives before or after that wait begins is still reported. One receive call
// per datagram is all it takes.
TEST(AsioUdpSocket, ShortBatchWaitsWithoutAnotherReceive) {
  for (const bool before_wait : {true, false}) {
    SCOPED_TRACE(before_wait ? "second datagram before the wait" : "second datagram during the wait");
    boost::asio::io_context io;
    RecvFailures ops;  // fails nothing: counts the receive calls
    Fd rx = bound_socket(Kind::V4);
    // Kept for `poll`, which only looks at the queue; the adopted socket owns the descriptor.
    const int fd = rx.fd;
    const uint16_t port = port_of(rx.fd);
    auto sock = adopt_socket(io, std::exchange(rx.fd, -1), ops, AfterShortBatch::wait);
    ASSERT_TRUE(sock);
    Fd tx = bound_socket(Kind::V4);
    sockaddr_in to = loopback_v4(port);
    // Returns once the datagram is readable, so it is certainly queued before the next step.
    auto send_one = [&] {
      ASSERT_EQ(::sendto(tx.fd, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 2000), 1);  // queued, nothing taken
    };

    auto flag = std::make_shared<FlagWaker>();
    common::async::Waker waker(flag);
    // Four slots for a single datagram, which makes the first receive a short batch.
    std::vector<uint8_t> storage(4 * 2048);
    std::span<uint8_t> bufs[4];
    for (std::size_t i = 0; i < 4; ++i) bufs[i] = std::span<uint8_t>(storage.data() + i * 2048, 2048);
    ReceiveMeta meta[4];

    send_one();
    auto first = (*sock)->poll_recv(bufs, meta, waker);
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(**first, 1u);

    if (before_wait) send_one();
    std::size_t received = 0;
    int seen = -1;
    for (int i = 0; i < 200 && received == 0; ++i) {
      if (flag->wakes.load() != seen) {
        seen = flag->wakes.load();
        auto r = (*sock)->poll_recv(bufs, meta, waker);
        // A pending poll is fine here, an error is not.
        ASSERT_FALSE(r && !*r);
        if (r) received = **r;
      }
      // The first round has just polled and so begun the wait; this datagram arrives during it.
      if (i == 0 && !before_wait) send_one();
      if (received == 0) io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(meta[0].len, 2u);
    // One call took the first datagram and one the second. A third would be a receive that found
    // the queue empty.
    EXPECT_EQ(ops.calls.load(), 2);
  }
}

// A receive that fills a batch of kBacklogBatch or more slots counts as finding a backlog; a
// shorter one, or a full one of a few slots, counts only as a receive.
TEST(AsioUdpSocket, FullReceiveBatchesCountAsBacklog) {
  boost::asio::io_context io;
  Fd rx = bound_socket(Kind::V4);
  const int fd = rx.fd;
  const uint16_t port = port_of(rx.fd);
  auto sock = adopt_socket(io, std::exchange(rx.fd, -1));
  ASSERT_TRUE(sock);
  Fd tx = bound_socket(Kind::V4);
  sockaddr_in to = loopback_v4(port);
  auto send = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(::sendto(tx.fd, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
  };
  // The smallest room at which `fills_batch` can report a backlog.
  constexpr std::size_t kRoom = kBacklogBatch;
  std::vector<uint8_t> storage(kRoom * 2048);
  std::vector<std::span<uint8_t>> bufs(kRoom);
  for (std::size_t i = 0; i < kRoom; ++i) bufs[i] = std::span<uint8_t>(storage.data() + i * 2048, 2048);
  std::vector<ReceiveMeta> meta(kRoom);
  auto flag = std::make_shared<FlagWaker>();
  common::async::Waker waker(flag);
  // Offers only the first `room` slots, so that a case can fill a batch smaller than the buffers.
  auto receive = [&](std::size_t room) -> std::size_t {
    auto r = (*sock)->poll_recv(std::span(bufs).first(room), std::span(meta).first(room), waker);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : 0;
  };
  // The kernel stamps arriving datagrams only once a moment after the first socket of the system
  // asked for stamps (it turns them on from a work queue); until then a datagram reads as stamped
  // at its receive, however long it waited. Wait for the stamps to be live.
  for (int i = 0; i < 500; ++i) {
    send(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Empties the queue again, so the trial datagrams do not count towards the cases below.
    ASSERT_EQ(receive(1), 1u);
    const auto at = [](const RecvTimestamp& t) { return std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos); };
    // The datagram lay queued for 2 ms; an age of at least 1 ms shows it was stamped on arrival
    // and not when it was read.
    if (meta[0].timestamp && at(realtime_now()) - at(*meta[0].timestamp) >= std::chrono::milliseconds(1)) break;
  }
  struct Case {
    const char* name;
    std::size_t queued;
    std::size_t room;
    uint64_t full;  // counted as a backlog
    bool waited = false;  // the datagrams wait twice kDeepQueueAge before the receive
  };
  // The first case queues three datagrams more than fit and drains them at the end of its round,
  // so each case starts with an empty queue. Four datagrams in four slots fill the batch but stay
  // below kBacklogBatch, so they count only as a receive.
  for (const Case& c : {Case{"a full batch", kRoom + 3, kRoom, 1}, Case{"the rest, short", 3, kRoom, 0},
                        Case{"a full batch of few slots", 4, 4, 0}, Case{"a full batch that waited", kRoom, kRoom, 1, true},
                        Case{"a short batch that waited", 3, kRoom, 0, true}}) {
    SCOPED_TRACE(c.name);
    send(c.queued);
    if (c.waited) std::this_thread::sleep_for(2 * kDeepQueueAge);
    // The counters belong to the process and are not reset, so only differences around the one
    // receive say anything.
    const ReceiveBacklog before = receive_backlog();
    EXPECT_EQ(receive(c.room), std::min(c.queued, c.room));
    const ReceiveBacklog after = receive_backlog();
    EXPECT_EQ(after.receives - before.receives, 1u);
    EXPECT_EQ(after.full - before.full, c.full);
    // Only a full batch is asked how long it waited (a fresh one may still read as waiting long
    // on a slow machine).
    if (c.waited || c.full == 0) EXPECT_EQ(after.deep - before.deep, c.full);
    else EXPECT_LE(after.deep - before.deep, c.full);
    if (c.queued > kRoom) {
      ASSERT_EQ(receive(kRoom), c.queued - kRoom);
      // Three datagrams in a full-sized room are a short batch, so the backlog count stands still.
      EXPECT_EQ(receive_backlog().full, after.full);
    }
  }
}

// How long a datagram waited, from its receive timestamp and the clock.
TEST(ReceiveBacklog, DatagramsQueuedLongAgoAreTheOnesThatWaitedTheDeepAge) {
  // 1 ms past a second, so that a wait of the deep age reaches back across it.
  const RecvTimestamp now{1000, 1'000'000};
  // Steps back from `now` by `d` and splits the result into seconds and nanoseconds again. Going
  // back 5 ms from 1000.001 s, for example, gives 999 s and 996000000 ns.
  const auto before = [&](std::chrono::nanoseconds d) {
    const auto t = std::chrono::seconds(now.seconds) + std::chrono::nanoseconds(now.nanos) - d;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t);
    return RecvTimestamp{uint64_t(secs.count()), uint32_t((t - secs).count())};
  };
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    std::optional<RecvTimestamp> queued;
    bool long_ago;
  };
  // The limit itself counts as long ago and one nanosecond less does not. A stamp ahead of the
  // clock is no wait, while a missing stamp is taken as a long one.
  for (const Case& c : {
           Case{"no timestamp counts as waiting long", std::nullopt, true},
           Case{"just queued", now, false},
           Case{"a moment short of the age", before(kDeepQueueAge - nanoseconds(1)), false},
           Case{"the age exactly", before(kDeepQueueAge), true},
           Case{"long ago", RecvTimestamp{990, 0}, true},
           Case{"ahead of the clock", RecvTimestamp{1001, 0}, false},
       }) {
    EXPECT_EQ(queued_long_ago(c.queued, now), c.long_ago) << c.name;
  }
}

}  // namespace udp_socket_test_file
